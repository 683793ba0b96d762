// Secrets never leave the host in the clear: a whole session at the most verbose logging of every
// module, with the trace file on and passwords "allowed" in the log, after which no file the host
// could have written and neither of its output streams holds the typed password, the passphrase
// derived from it or any form of a private key it opened. And a password a request carried does
// not stay in the host's memory once the request is answered.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/ossl.h"
#include "tests/host/host_session.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/process_memory.h"
#include "tests/support/test_pki.h"

namespace qap::test {
namespace {

constexpr const char* password = "Correct-Horse-7";
constexpr const char* wrong_password = "Stale-Battery-42";

// A named byte string: a secret, or a place that must not hold one.
using Named = std::pair<std::string, std::string>;

std::string pem_of(EVP_PKEY* key, bool pkcs8) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    const int ok =
        pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
              : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                     nullptr);
    char* text = nullptr;
    const long n = ok == 1 ? BIO_get_mem_data(bio.get(), &text) : 0;
    if (n <= 0) throw std::runtime_error("cannot write the key as PEM");
    return std::string(text, static_cast<std::size_t>(n));
}

// Every form in which a private key could be written: its DER (PKCS#1 and PKCS#8), each as raw
// bytes, as Base64 on one line and as PEM, and the raw bytes of one of its primes, which any
// encoding of the whole key contains.
std::vector<Named> key_forms(const std::string& label, EVP_PKEY* key) {
    const std::string pkcs1 = der(key, i2d_PrivateKey);
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
    const std::string pkcs8 = der(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
    BIGNUM* p = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) != 1) {
        throw std::runtime_error("no prime in the key");
    }
    const BignumPtr prime(p);
    std::string prime_bytes(static_cast<std::size_t>(BN_num_bytes(p)), '\0');
    BN_bn2bin(p, reinterpret_cast<unsigned char*>(prime_bytes.data()));
    return {{label + " PKCS#1 DER", pkcs1},
            {label + " PKCS#1 Base64", b64(pkcs1)},
            {label + " PKCS#1 PEM", pem_of(key, false)},
            {label + " PKCS#8 DER", pkcs8},
            {label + " PKCS#8 Base64", b64(pkcs8)},
            {label + " PKCS#8 PEM", pem_of(key, true)},
            {label + " prime", prime_bytes}};
}

// The regular files under `dir`, by path.
std::vector<Named> files_under(const std::filesystem::path& dir) {
    std::vector<Named> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.emplace_back(path_text(entry.path()), read_file(path_text(entry.path())));
        }
    }
    return files;
}

TEST(HostSecretHygiene, NoSecretReachesAFileOrAStreamAtTheMostVerboseLogging) {
    HostSession session;
    // The stored credential's key is protected with the passphrase derived from the password, so
    // the session derives it; the new credential gets its key protected the same way.
    KeystoreDoc doc;
    doc.v2 = true;
    doc.pbe = "256/256";
    doc.credentials.push_back(issue_credential(Scheme::pbes2, password));
    const DocCredential& stored = doc.credentials.front();
    std::filesystem::create_directories(session.default_dir());
    write_file(session.default_keystore(), keystore_text(doc));
    write_file(session.default_dir() + "/config.json",
               R"({"log_level":8,"log_sdklevel":8,"log_passwords":1})");
    write_file(path_text(session.workdir() / "wq.txt"), "");
    HostProcess& host = session.start({"--test"});

    std::string out;  // every reply, as the host wrote it to its standard output
    auto call = [&](const std::string& name, const std::string& id, const std::string& params) {
        std::string reply = session.call(name, id, params);
        out += reply;
        return reply;
    };
    const std::string pwd = json_quoted(password);
    call("init", "0", "{}");
    EXPECT_EQ(call("checkPassword", "6", R"({"password":)" + pwd + "}"), "{}");
    // The same member name spelled with an escape, which the parser reads as "password".
    EXPECT_EQ(call("checkPassword", "6", R"({"pass\u0077ord":)" + pwd + "}"), "{}");
    const Enrolment device = enrol(session, EnrolOptions().exporting());
    out += device.create_reply + device.insert_reply;
    for (const std::string& alias : {device.alias, stored.id}) {
        const std::string signed_data = call(
            "signData", "10",
            R"({"data":"Invoice 7","alias":)" + json_quoted(alias) + R"(,"password":)" + pwd + "}");
        EXPECT_NE(signed_data.find(R"({"result":")"), std::string::npos) << signed_data;
    }
    EXPECT_EQ(without_detail(call("signData", "10",
                                  R"({"data":"d","alias":)" + json_quoted(stored.id) +
                                      R"(,"password":)" + json_quoted(wrong_password) + "}")),
              R"({"errorCode":4400,"errorMessage":)" + json_quoted(stored.id) + "}");
    EXPECT_EQ(without_detail(call("checkPassword", "6",
                                  R"({"password":)" + json_quoted(wrong_password) + "}")),
              R"({"errorCode":4400,"errorMessage":""})");
    // Requests that do not parse, with the password where the parser stops or just before.
    const std::string head = R"({"operation":{"name":"checkPassword","id":"6"},"params":{)";
    for (const std::string& malformed :
         {head + R"("password" )" + pwd + "}}", head + R"("password":)" + pwd,
          head + R"("password":)" + std::string(password) + "}}",
          head + R"("password":)" + pwd + "}} trailing",
          head + R"("password":")" + password + "\t\"}}"}) {
        SCOPED_TRACE(malformed);
        const std::string reply = host.request(malformed);
        out += reply;
        EXPECT_EQ(reply.rfind(R"({"errorCode":4446,"errorMessage":")", 0), 0u) << reply;
    }
    session.expect_clean_exit();

    // The session was logged and traced at full detail: requests (masked) and replies are there.
    const std::string log = read_file(session.default_dir() + "/logs/messages.log");
    EXPECT_NE(log.find("log_passwords=1"), std::string::npos);
    EXPECT_NE(log.find(R"(password":"***"}})"), std::string::npos);
    EXPECT_NE(log.find("+T qaplyx.cr.qap__cr_create"), std::string::npos) << "library modules";
    const std::string trace = read_file(path_text(session.workdir() / "wq-0.log"));
    EXPECT_NE(trace.find(R"(password":"***"}}])"), std::string::npos);

    // The secrets, each derived here from the key material and the files, not from the host.
    const std::string keystore = read_file(session.default_keystore());
    std::smatch salt;
    ASSERT_TRUE(std::regex_search(keystore, salt, std::regex("<salt>([A-Za-z0-9+/=]+)</salt>")));
    const std::string passphrase = derived_passphrase(password, salt[1]);
    const EvpPkeyPtr stored_key = open_protected(stored.p8, passphrase);
    ASSERT_NE(stored_key, nullptr);
    // In a keystore whose keys are protected with the derived passphrase, so is the export.
    const std::optional<P12Contents> exported =
        open_p12(read_file(reply_field(device.insert_reply, "Crypto_P12")), passphrase);
    ASSERT_TRUE(exported.has_value());
    std::vector<Named> secrets = {{"password", password},
                                  {"wrong password", wrong_password},
                                  {"derived passphrase", passphrase},
                                  {"passphrase derived from the wrong password",
                                   derived_passphrase(wrong_password, salt[1])}};
    for (Named& form : key_forms("stored credential's key", stored_key.get())) {
        secrets.push_back(std::move(form));
    }
    for (Named& form : key_forms("new credential's key", exported->key.get())) {
        secrets.push_back(std::move(form));
    }

    std::vector<Named> places = files_under(session.root());
    places.emplace_back("standard output", out);
    places.emplace_back("standard error", session.host().error_text());
    for (const auto& [what, secret] : secrets) {
        for (const auto& [where, bytes] : places) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << what << " found in " << where;
        }
    }
}

// Where in `memory` a piece of `secret` long enough to stand for it (16 bytes) lies; npos when
// none does. A piece, because the allocator writes its own bookkeeping over the start of a block
// it takes back.
std::size_t secret_piece_at(const std::string& memory, const std::string& secret) {
    constexpr std::size_t piece = 16;
    for (std::size_t at = 0; at + piece <= secret.size(); ++at) {
        const std::size_t found = memory.find(secret.substr(at, piece));
        if (found != std::string::npos) return found;
    }
    return std::string::npos;
}

// The bytes around `at`, unprintable ones as '.'.
std::string around(const std::string& memory, std::size_t at) {
    if (at == std::string::npos) return "";
    std::string text = memory.substr(at > 32 ? at - 32 : 0, 96);
    for (char& c : text) {
        if (c < ' ' || c > '~') c = '.';
    }
    return text;
}

// After each request that carried a password, while the host waits for the next one, no piece of
// the password is left in its memory: not in its input buffers, not in what the JSON parser
// allocated for the request, not in the texts made from it. The client name the session gave is
// still there, which shows that the memory read is the memory that held the request.
TEST(HostSecretHygiene, NoPasswordStaysInMemoryOnceARequestIsAnswered) {
    const std::string secret = "Wipe-Probe-7f3Kq9Zx-Lm2Vb8Nc-Tr5Hy1Jd";
    const std::string client = "memory-probe-client-Qx81Zr0Tm4Vw7Ly2";
    const std::string pwd = json_quoted(secret);
    const std::string head = R"({"operation":{"name":"checkPassword","id":"6"},"params":{)";
    struct Case {
        const char* what;
        std::string request;
        std::string reply;  // its start
    };
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::pbes2, secret));
    const DocCredential& stored = doc.credentials.front();
    const Case cases[] = {
        {"a password the keystore accepts",
         op_request("checkPassword", "6", R"({"password":)" + pwd + "}"), "{}"},
        {"a request refused before the keystore is read",
         op_request("checkPassword", "6",
                    R"({"password":)" + pwd + R"(,"keystoreFilePath":"a//b"})"),
         R"({"errorCode":4447,)"},
        {"a request that does not parse where the password stands",
         head + R"("password":)" + secret + "}}", R"({"errorCode":4446,)"},
        {"a request that ends inside the password", head + R"("password":")" + secret,
         R"({"errorCode":4446,)"},
        {"a signature made with the password",
         op_request(
             "signData", "10",
             R"({"data":"d","alias":)" + json_quoted(stored.id) + R"(,"password":)" + pwd + "}"),
         R"({"result":")"},
        {"a password in a signing request",
         op_request("signData", "10", R"({"data":"d","alias":"none","password":)" + pwd + "}"),
         R"({"errorCode":4404,)"},
    };
    HostSession session;
    std::filesystem::create_directories(session.default_dir());
    write_file(session.default_keystore(), keystore_text(doc));
    HostProcess& host = session.start();
    EXPECT_NE(
        session.call("init", "0", R"({"client":)" + json_quoted(client) + "}").find(R"("version")"),
        std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = host.request(c.request);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
        const std::string memory = memory_once_waiting(host.pid(), [&](const std::string& m) {
            return secret_piece_at(m, secret) == std::string::npos;
        });
        ASSERT_NE(memory.find(client), std::string::npos) << "the client name is not in memory";
        const std::size_t at = secret_piece_at(memory, secret);
        EXPECT_EQ(at, std::string::npos) << "password found: " << around(memory, at);
    }
    session.expect_clean_exit();
}

}  // namespace
}  // namespace qap::test
