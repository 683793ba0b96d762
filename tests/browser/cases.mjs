// The browser test's cases. Each takes the path of the host program to test; they share one
// browser per program, because a launch costs about two seconds.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { TestPki } from "./pki.mjs";
import { BrowserSession, hostName, isRunning, request } from "./session.mjs";

const PASSWORD = "Browser-Test-42";
const CUV = "51824753556";
const LEGAL_NAME = "Browser Test Pty Ltd";
const SMIME_HEADER =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n" +
    "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=smime.p7m\r\n\r\n";
// The browser kills a host that lingers after its port closed about two seconds later; a host that
// is gone well before that ended by itself.
const SELF_EXIT_LIMIT_MS = 1500;

const sessions = new Map();
export const measurements = {};

export async function sessionFor(hostPath) {
    if (!sessions.has(hostPath)) sessions.set(hostPath, new BrowserSession(hostPath).launch());
    return sessions.get(hostPath);
}

export async function closeSessions(options) {
    for (const pending of sessions.values()) {
        const session = await pending.catch(() => null);
        if (!session) continue;
        measurements.launchToFirstReplyMs = session.firstReplyMs;
        await session.close(options);
    }
    sessions.clear();
}

function replyOf(result, what) {
    assert.equal(result.error, undefined, `${what}: the browser reported ${result.error}`);
    assert.equal(result.reply.errorCode, undefined, `${what}: the host replied ${JSON.stringify(result.reply)}`);
    return result.reply;
}

// The answer of the issuing service to a "createRequest" reply, as the extension passes it on.
function insertRequest(created, issued) {
    return request("insertCredential", 8, {
        requestId: created.requestId,
        p7cbase64: issued.p7cbase64,
        legalName: LEGAL_NAME,
        sha1FingerPrint: issued.sha1,
    });
}

async function waitUntil(condition, limitMs) {
    const start = performance.now();
    while (!condition()) {
        if (performance.now() - start > limitMs) return null;
        await new Promise((r) => setTimeout(r, 10));
    }
    return performance.now() - start;
}

// "init" through sendNativeMessage: the browser finds the installed manifest, starts the host and
// hands it the environment it was started with.
export async function initBySendNativeMessage(hostPath) {
    const session = await sessionFor(hostPath);
    const reply = replyOf(await session.send(request("init", 0, { client: "browser-test", echo: "ping" })), "init");
    assert.equal(reply.version, "3.1.2");
    assert.equal(reply.echo, "ping");
    assert.equal(reply.defaultKeystoreDir, `${session.env.APPDATA}/QAPDUN`);
}

// A whole credential request over one connectNative port: the request, the certificate issued for
// it, the insert, the listing, and a signature checked outside the host.
export async function credentialSessionOverOnePort(hostPath) {
    const session = await sessionFor(hostPath);
    const pki = new TestPki();
    const device = "browser-test-device";
    const alias = `KRND:${CUV}_${device}`;
    const port = await session.open();
    try {
        const post = async (message) => replyOf(await session.post(port, message), message.operation.name);
        await post(request("init", 0, { client: "browser-test" }));
        const created = await post(request("createRequest", 7, { name1: device, cuv: CUV, password: PASSWORD }));
        assert.ok(created.requestId, "createRequest gave no requestId");
        const issued = pki.issue(created.p10base64);
        assert.match(issued.subject, new RegExp(`^CN=${device}$`, "m"));
        assert.match(issued.subject, new RegExp(`^O=${CUV}$`, "m"));

        const inserted = await post(insertRequest(created, issued));
        assert.equal(inserted.Crypto_Alias, alias);

        const listed = await post(request("getCredentials", 9, { filter: { filter: [["alias", alias]] } }));
        assert.equal(listed.credentials.length, 1, JSON.stringify(listed));
        const c = listed.credentials[0];
        assert.deepEqual(
            [c.credentialType, c.name1, c.cuv, c.legalName, c.sha1FingerPrint, c.alias],
            ["D", device, CUV, LEGAL_NAME, issued.sha1.toUpperCase(), alias]);

        const data = `signed through the browser at ${new Date().toISOString()}`;
        const signed = await post(request("signData", 10, { alias, password: PASSWORD, data }));
        assert.ok(signed.result.startsWith(SMIME_HEADER), `no S/MIME headers: ${JSON.stringify(signed.result.slice(0, 80))}`);
        const verified = pki.verify(signed.result.slice(SMIME_HEADER.length));
        assert.equal(verified.content, data);
        assert.equal(verified.signerSha1, issued.sha1);
    } finally {
        await session.disconnect(port);
        pki.dispose();
    }
}

// sendNativeMessage starts a process per message, so an insert sent that way never follows its
// request in the same host and the host refuses it.
export async function requestPairSplitOverTwoProcesses(hostPath) {
    const session = await sessionFor(hostPath);
    const pki = new TestPki();
    try {
        const created = replyOf(await session.send(request("createRequest", 7, {
            name1: "browser-test-split", cuv: CUV, password: PASSWORD,
        })), "createRequest");
        const issued = pki.issue(created.p10base64);
        const result = await session.send(insertRequest(created, issued));
        assert.deepEqual(result, {
            reply: { errorCode: 4015, errorMessage: "Expected previous operation createRequest but got init" },
        });
    } finally {
        pki.dispose();
    }
}

// When the extension disconnects, the host sees the end of its input and ends by itself, well
// before the browser would kill it; its trace file shows the loop's orderly end.
export async function hostEndsOnDisconnect(hostPath) {
    const session = await sessionFor(hostPath);
    // The browser starts the host in the program's own folder, where the trace marker is looked for.
    const hostDir = dirname(session.hostPath);
    const traces = () => readdirSync(hostDir).filter((f) => /^wq-\d+\.log$/.test(f));
    const marker = join(hostDir, "wq.txt");
    const tracesBefore = new Set(traces());
    const pidsBefore = new Set(session.hostPids());
    writeFileSync(marker, "");
    const port = await session.open();
    let pid;
    try {
        replyOf(await session.post(port, request("init", 0)), "init");
        const started = session.hostPids().filter((p) => !pidsBefore.has(p));
        assert.equal(started.length, 1, `host processes for the port: ${started}`);
        pid = started[0];
    } finally {
        rmSync(marker, { force: true });
    }
    await session.disconnect(port);
    const ms = await waitUntil(() => !isRunning(pid), 5000);
    assert.notEqual(ms, null, "the host was still running 5 s after the disconnect");
    measurements.exitAfterDisconnectMs = Math.round(ms);
    assert.ok(ms < SELF_EXIT_LIMIT_MS, `the host ended ${Math.round(ms)} ms after the disconnect`);

    const trace = traces().filter((f) => !tracesBefore.has(f));
    assert.equal(trace.length, 1, `new trace files: ${trace}`);
    const lines = readFileSync(join(hostDir, trace[0]), "latin1").trimEnd().split("\n");
    rmSync(join(hostDir, trace[0]));
    assert.match(lines.at(-1), /^log_msg: {2}stop /);
}

// Without the manifest the browser cannot find the host: the install step is what makes it work.
export async function hostNotFoundAfterUninstall(hostPath) {
    const session = await sessionFor(hostPath);
    const manifest = join(session.userDataDir, "NativeMessagingHosts", `${hostName}.json`);
    assert.ok(existsSync(manifest));
    // Chromium also reads the system-wide folder, which the Debian package fills.
    const systemManifest = `/etc/chromium/native-messaging-hosts/${hostName}.json`;
    assert.ok(!existsSync(systemManifest), `${systemManifest} exists (the package is installed here), so the host stays findable`);
    session.uninstall();
    try {
        assert.ok(!existsSync(manifest), "uninstall left the manifest");
        assert.deepEqual(await session.send(request("init", 0)), { error: "Specified native messaging host not found." });
    } finally {
        session.install();
    }
}

export const allCases = [
    initBySendNativeMessage,
    credentialSessionOverOnePort,
    requestPairSplitOverTwoProcesses,
    hostEndsOnDisconnect,
    hostNotFoundAfterUninstall,
];
