// A small certificate authority for the browser test, made with the openssl command: a root whose
// commonName is the production CA name, an intermediate, and an issuer that turns the host's PKCS#10
// request into a certificate and a certs-only PKCS#7 chain (end entity, intermediate, root). It also
// verifies the host's CMS signatures independently of the host.
import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function openssl(args, input) {
    return execFileSync("openssl", args, { input, stdio: ["pipe", "pipe", "pipe"] });
}

export class TestPki {
    constructor() {
        this.dir = mkdtempSync(join(tmpdir(), "qappki-"));
        this.serial = 1000;
        const f = (name) => join(this.dir, name);
        writeFileSync(f("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        writeFileSync(f("ee.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n");
        openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("root.key"), "-out", f("root.pem"),
                 "-days", "30", "-subj", "/C=AU/O=QAPDUN Test/CN=Fennwick Root CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
        openssl(["req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f("inter.key"), "-out", f("inter.csr"),
                 "-subj", "/C=AU/O=QAPDUN Test/CN=Fennwick Test Issuing CA"]);
        openssl(["x509", "-req", "-in", f("inter.csr"), "-CA", f("root.pem"), "-CAkey", f("root.key"),
                 "-set_serial", "2", "-days", "30", "-extfile", f("ca.ext"), "-out", f("inter.pem")]);
        this.rootPem = f("root.pem");
        this.interPem = f("inter.pem");
    }

    // Issues a certificate for a Base64 PKCS#10 request. Returns the certificate's SHA-1
    // fingerprint (40 hex digits) and the Base64 DER PKCS#7 chain the issuing service would send.
    issue(p10base64) {
        const f = (name) => join(this.dir, name);
        writeFileSync(f("req.der"), Buffer.from(p10base64, "base64"));
        openssl(["x509", "-req", "-inform", "DER", "-in", f("req.der"), "-CA", this.interPem, "-CAkey", f("inter.key"),
                 "-set_serial", String(this.serial++), "-days", "30", "-extfile", f("ee.ext"), "-out", f("ee.pem")]);
        // The chain's order is the order of the certificates in the input file.
        writeFileSync(f("chain.pem"), Buffer.concat([readFileSync(f("ee.pem")), readFileSync(this.interPem),
                                                      readFileSync(this.rootPem)]));
        const p7 = openssl(["crl2pkcs7", "-nocrl", "-certfile", f("chain.pem"), "-outform", "DER"]);
        const cert = new X509Certificate(readFileSync(f("ee.pem")));
        return {
            subject: cert.subject,
            sha1: createHash("sha1").update(cert.raw).digest("hex"),
            p7cbase64: p7.toString("base64"),
        };
    }

    // Verifies a Base64 DER CMS SignedData with embedded content and chain against the test root. Returns the
    // signed content and the signer certificate's SHA-1 fingerprint; throws when it does not verify.
    verify(cmsBase64) {
        const f = (name) => join(this.dir, name);
        writeFileSync(f("sig.der"), Buffer.from(cmsBase64, "base64"));
        // Only the root is given: the intermediate must come from the signature itself.
        const content = openssl(["cms", "-verify", "-inform", "DER", "-in", f("sig.der"), "-CAfile", this.rootPem,
                                 "-purpose", "any", "-signer", f("signer.pem")]);
        const signer = new X509Certificate(readFileSync(f("signer.pem")));
        return { content: content.toString("latin1"), signerSha1: createHash("sha1").update(signer.raw).digest("hex") };
    }

    dispose() {
        rmSync(this.dir, { recursive: true, force: true });
    }
}
