// Writes the fuzz targets' seed corpora and the sandbox keystore, made with the tests' own helpers
// (the test PKI and the keystore document writer):
//
//   make_seeds <folder>    // <folder>/<target>/<n> for every target, <folder>/sandbox-keystore.xml
//
// Request seeds name the sandbox keystore's credential and password, so that they reach the
// operations' real work; a response seed carries a chain issued by the test PKI.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/sandbox.h"
#include "host/operation_table.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using qap::test::DocCredential;
using qap::test::Holder;
using qap::test::KeystoreDoc;
using qap::test::Scheme;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_all(const fs::path& dir, const std::vector<std::string>& seeds) {
    for (std::size_t i = 0; i < seeds.size(); ++i) write(dir / std::to_string(i), seeds[i]);
}

std::string raw_request(const std::string& name, const std::string& id, const std::string& params) {
    return R"({"operation":{"name":")" + name + R"(","id":")" + id + R"("},"params":)" + params +
           "}";
}

// A request for the operation `name`, under its number in the host's operation table.
std::string request(const std::string& name, const std::string& params) {
    const qap::host::Operation* op = qap::host::operation_named(name);
    if (op == nullptr) throw std::runtime_error("the host has no operation " + name);
    return raw_request(name, std::to_string(op->op_id), params);
}

std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const char word[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    return std::string(word, 4) + body;
}

// The uppercase hexadecimal SHA-1 of a certificate, as the extension hands it to the host.
std::string fingerprint_hex(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha1(), digest, &n);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", digest[i]);
        hex += byte;
    }
    return hex;
}

std::vector<std::string> request_seeds(const DocCredential& cr, const std::string& chain,
                                       const std::string& fingerprint) {
    const std::string pwd = qap::fuzz::keystore_password;
    const std::string alias = cr.id;
    return {
        request("init", R"({"client":"fuzz","echo":"seed"})"),
        request("load", R"({"client":"location"})"),
        request("getCredentialCount", "{}"),
        request("getCredentialCount", R"({"keystoreFilePath":"missing.xml"})"),
        request("getCredentials",
                R"({"filter":{"filter":[["credentialType","D"],["valid","Y"],["alias",")" + alias +
                    R"("]]}})"),
        request("checkPassword", R"({"password":")" + pwd + R"("})"),
        request("signData",
                R"({"data":"hello","alias":")" + alias + R"(","password":")" + pwd + R"("})"),
        request("signData", R"({"data":"hello","alias":")" + alias + R"(","password":")" + pwd +
                                R"(","doNotInsertHeaders":"1"})"),
        request(
            "createRequest",
            R"({"keystoreFilePath":"fresh.xml","name1":"till-01","cuv":"51824753556","password":")" +
                pwd + R"("})"),
        request("insertCredential",
                R"({"keystoreFilePath":"fresh.xml","requestId":"r-1","p7cbase64":")" + chain +
                    R"(","legalName":"Fennwick Trading","sha1FingerPrint":")" + fingerprint +
                    R"(","password":")" + pwd + R"("})"),
        request("chooseFile", "{}"),
        raw_request("init", "99", "{}"),
        raw_request("init", "5", "{}"),
        request("getCredentials", R"({"keystoreFilePath":"a\\b"})"),
        R"({"operation":{"name":"init","id":"0"}})",
    };
}

// Conversations for the framing target. A createRequest generates an RSA-2048 key, which would
// slow every mutation of a conversation holding one; the operation target covers it.
std::vector<std::string> framing_seeds(const std::vector<std::string>& requests) {
    std::string session;
    for (const std::string& r : requests) {
        if (r.find("\"createRequest\"") == std::string::npos) session += frame(r);
    }
    return {
        session,
        frame(requests[0]) + frame(requests[6]) + std::string(4, '\0'),
        frame(requests[9]) + frame(requests[10]),
        frame(requests[2]).substr(0, 20),
        frame(std::string(20000, 'a')),
        frame("{\"operation\":\t{}}") + "\x01\x00",
    };
}

DocCredential device(const std::string& name1, Scheme scheme) {
    Holder holder;
    holder.name1 = name1;
    holder.cuv = qap::fuzz::credential_cuv;
    return qap::test::issue_credential(scheme, qap::fuzz::keystore_password, holder);
}

std::vector<std::string> keystore_seeds(const DocCredential& legacy) {
    Holder person;
    person.type = "U";
    person.name1 = "Jane";
    person.name2 = "Citizen";
    person.personId = "P-100";
    person.legalName = "Smith & <Sons>";
    const DocCredential user = qap::test::issue_credential(Scheme::legacy, "Secret-Pass1", person);
    DocCredential unsalted = device("Back Office", Scheme::legacy);
    unsalted.salt_attr = DocCredential::SaltAttr::absent;
    DocCredential extra = legacy;
    extra.extra = "<note>kept</note><!-- comment -->";

    KeystoreDoc empty;
    KeystoreDoc one;
    one.credentials = {legacy};
    KeystoreDoc mixed;
    mixed.credentials = {user, unsalted, extra};
    mixed.credentials[2].id = "KRND:1_other";
    mixed.extra = "<unknown a=\"1\"/>";
    KeystoreDoc v2;
    v2.v2 = true;
    v2.pbe = "256/256";
    v2.credentials = {device("Till 2", Scheme::pbes2)};
    return {
        qap::test::keystore_text(empty),
        qap::test::keystore_text(one),
        qap::test::keystore_text(mixed),
        qap::test::keystore_text(v2),
    };
}

std::vector<std::string> renewal_seeds(const std::string& chain, const std::string& fingerprint,
                                       const DocCredential& cr) {
    const std::string head = std::string("<response id=\"") + qap::fuzz::request_id + "\"";
    const std::string body = "<fingerprint>" + fingerprint +
                             "</fingerprint><legalName>Fennwick &amp; Co</legalName><p7cB64>" +
                             chain + "\n  </p7cB64>";
    return {
        head + ">" + body + "</response>",
        head + " pbe=\"256/256\">" + body + "<p8>" + cr.p8 + "</p8><salt>" + cr.salt +
            "</salt></response>",
        "<errorId>E42</errorId><errorMessage>not today</errorMessage>",
        head + "><fingerprint>" + cr.fingerprint + "</fingerprint></response>",
    };
}

std::vector<std::string> preference_seeds() {
    return {
        R"({"log_passwords":1,"log_clear":0,"log_level":5,"log_sdklevel":6,"log_path":"logs/x.log"})",
        R"({"log_level":"5","extra":{"a":[1,2.5,null,true]}})",
        R"({"log_level":9,"log_sdklevel":0,"log_clear":-1})",
        "{}",
        "[1]",
        "{\"log_path\":",
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    try {
        qap::test::start_keystore_library();
        const fs::path out = argv[1];
        const DocCredential cr = device(qap::fuzz::credential_name, Scheme::legacy);
        KeystoreDoc sandbox;
        sandbox.credentials = {cr};
        write(out / "sandbox-keystore.xml", qap::test::keystore_text(sandbox));

        const qap::test::Credential issued =
            qap::test::make_credential(Scheme::legacy, qap::fuzz::keystore_password);
        const std::string fingerprint = fingerprint_hex(issued.cert.get());
        const std::vector<std::string> requests = request_seeds(cr, issued.p7, fingerprint);
        write_all(out / "operation", requests);
        write_all(out / "framing", framing_seeds(requests));
        write_all(out / "keystore", keystore_seeds(cr));
        write_all(out / "renewal", renewal_seeds(issued.p7, fingerprint, cr));
        write_all(out / "preferences", preference_seeds());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
