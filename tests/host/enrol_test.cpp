// Obtaining a device credential: "createRequest" with its request file, "insertCredential" with
// the saved keystore and the export files (opened by OpenSSL), the link between the two through
// the previous operation, and their errors.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/ossl.h"
#include "tests/host/host_session.h"
#include "tests/support/platform_faults.h"
#include "tests/support/test_pki.h"

namespace qap::test {
namespace {

constexpr const char* password = "Correct-Horse-7";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string create_params(const std::string& name1, const std::string& cuv,
                          const std::string& pwd = password, const std::string& extra = "") {
    return R"({"name1":)" + json_quoted(name1) + R"(,"cuv":)" + json_quoted(cuv) +
           R"(,"password":)" + json_quoted(pwd) + extra + "}";
}

std::string insert_params(const std::string& request_id, const Issued& issued,
                          const std::string& extra = "") {
    return R"({"requestId":)" + json_quoted(request_id) + R"(,"p7cbase64":)" +
           json_quoted(issued.p7_b64) +
           R"(,"legalName":"Fennwick Trading Pty Ltd","sha1FingerPrint":)" +
           json_quoted(issued.fingerprint_hex) + extra + "}";
}

TEST(HostEnrolment, RequestThenInsertWithExportFiles) {
    HostSession session;
    write_file(path_text(session.workdir() / "wq.txt"), "");
    HostProcess& host = session.start({"--test"});
    const std::string dir = session.default_dir();

    const std::string create =
        session.call("createRequest", "7", create_params("till-01", "51824753556"));
    ASSERT_TRUE(std::regex_match(
        create,
        std::regex(
            R"(\{"requestId":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",)"
            R"("p10base64":"[A-Za-z0-9+/]+=*","Crypto_Request":")" +
            dir + R"(/request\.req"\})")))
        << create;
    const std::string request_id = reply_field(create, "requestId");
    EXPECT_FALSE(std::filesystem::exists(session.default_keystore()))
        << "written before the insert";

    // The request file: id, alias, salt and the new protected key, one per line.
    const std::string request_file = read_file(dir + "/request.req");
    const std::vector<std::string> lines = lines_of(request_file);
    ASSERT_EQ(lines.size(), 4u) << request_file;
    EXPECT_EQ(request_file.back(), '\n');
    EXPECT_EQ(lines[0], request_id);
    EXPECT_EQ(lines[1], "KRND:51824753556_till-01");
    EXPECT_EQ(lines[2].size(), 28u);
    EXPECT_EQ(unb64(lines[2]).size(), 20u);
    EXPECT_NE(open_protected(lines[3], password), nullptr) << "the key opens with the password";

    // A text refused before parsing does not come between the two.
    host.request("\t");
    const Issued issued = issue_for(reply_field(create, "p10base64"));
    EXPECT_EQ(session.call("insertCredential", "8",
                           insert_params(request_id, issued,
                                         R"(,"password":")" + std::string(password) + "\"")),
              R"({"Crypto_Alias":"KRND:51824753556_till-01","Crypto_P12":")" + dir +
                  R"(/KRND_51824753556_till-01.p12","Crypto_P7":")" + dir +
                  R"(/KRND_51824753556_till-01.p7b"})");
    EXPECT_FALSE(std::filesystem::exists(dir + "/request.req"));
    session.expect_clean_exit();

    // The PKCS#12 file opens with the password and holds the key of the issued certificate.
    const std::string p12_der = read_file(dir + "/KRND_51824753556_till-01.p12");
    const std::optional<P12Contents> p12 = open_p12(p12_der, password);
    ASSERT_TRUE(p12.has_value());
    EXPECT_EQ(fingerprint_hex(p12->cert.get()), issued.fingerprint_hex);
    EXPECT_EQ(X509_check_private_key(p12->cert.get(), p12->key.get()), 1);
    EXPECT_EQ(sk_X509_num(p12->ca.get()), 2);
    EXPECT_FALSE(open_p12(p12_der, "Wrong-Horse-7").has_value());

    // The PKCS#7 file holds the chain, the issued certificate first.
    const std::string p7_der = read_file(dir + "/KRND_51824753556_till-01.p7b");
    const auto* p = reinterpret_cast<const unsigned char*>(p7_der.data());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(p7_der.size())));
    ASSERT_NE(p7, nullptr);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    STACK_OF(X509)* certs = p7->d.sign->cert;
    ASSERT_EQ(sk_X509_num(certs), 3);
    EXPECT_EQ(fingerprint_hex(sk_X509_value(certs, 0)), issued.fingerprint_hex);

    // Saved: another host process finds the credential in the keystore file.
    session.start();
    const std::string listing = session.call("getCredentials", "9");
    EXPECT_NE(listing.find(R"("legalName":"Fennwick Trading Pty Ltd")"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find(R"("sha1FingerPrint":")" + issued.fingerprint_hex +
                           R"(","alias":"KRND:51824753556_till-01"})"),
              std::string::npos)
        << listing;
    session.expect_clean_exit();

    // Neither the log, the trace nor any other file holds the password.
    EXPECT_TRUE(std::filesystem::exists(session.workdir() / "wq-0.log"));
    EXPECT_EQ(files_containing(session.root(), password), std::vector<std::string>{});
}

// Whether the host process has the cryptographic library's legacy provider module mapped; absent
// where the process's mappings cannot be read (the provider is then built into the program).
std::optional<bool> legacy_module_loaded(const HostProcess& host) {
    std::ifstream maps("/proc/" + std::to_string(host.pid()) + "/maps");
    if (!maps) return std::nullopt;
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with("/legacy.so")) return true;
    }
    return false;
}

// The legacy provider costs every cold session a share of its start, and only the PKCS#12 export's
// RC2 certificate protection needs it: it is loaded by the first export of a process, which then
// works, and by nothing before.
TEST(HostEnrolment, TheLegacyProviderLoadsForTheFirstExportAndNothingElse) {
    QAP_SKIP_ON_WINDOWS("a loadable provider module; the Windows program has it built in");
    HostSession session;
    HostProcess& host = session.start();
    const Enrolment stored = enrol(session);
    const std::string sign = R"({"data":"d","password":")" + std::string(password) +
                             R"(","alias":)" + json_quoted(stored.alias) + "}";
    EXPECT_EQ(session.call("signData", "10", sign).rfind(R"({"result":")", 0), 0u);
    const std::optional<bool> before = legacy_module_loaded(host);
    if (!before) GTEST_SKIP() << "the host's mappings cannot be read here";
    EXPECT_FALSE(*before) << "loaded for a session that stored and signed";

    const Enrolment exported =
        enrol(session, EnrolOptions().device("51824753556", "till-02").exporting());
    EXPECT_EQ(legacy_module_loaded(host), std::optional<bool>(true));
    const std::string p12 = read_file(session.default_dir() + "/KRND_51824753556_till-02.p12");
    EXPECT_TRUE(open_p12(p12, password).has_value());
    session.expect_clean_exit();
}

TEST(HostEnrolment, WithoutPasswordOnlyTheAliasAndNoExportFiles) {
    HostSession session;
    session.start();
    const Enrolment e = enrol(
        session, EnrolOptions().device("12345678901234567890", std::string(56, 'n') + "-end"));
    // The longest values accepted give the longest alias.
    EXPECT_EQ(e.insert_reply, R"({"Crypto_Alias":"KRND:12345678901234567890_)" +
                                  std::string(56, 'n') + R"(-end"})");
    EXPECT_EQ(e.alias.size(), 86u);
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"1"})");
    session.expect_clean_exit();
    for (const auto& entry : std::filesystem::directory_iterator(session.default_dir())) {
        const std::string ext = entry.path().extension().string();
        EXPECT_TRUE(ext != ".p12" && ext != ".p7b" && ext != ".req") << entry.path();
    }
}

// A user named outside ASCII has such a profile folder, and APPDATA names it: the host keeps its
// log, keystore and exports there and reports the folder in UTF-8 with "/" (escaped in the JSON).
TEST(HostEnrolment, AnApplicationDataFolderNamedOutsideAsciiHoldsEverything) {
    HostSession session;
    const std::string appdata =
        path_text(session.root()) + "/Zo\xc3\xab M\xc3\xbcller \xe2\x82\xac/AppData";
    std::filesystem::create_directories(fs_path(appdata));
    session.start({}, {{"APPDATA", appdata}});
    const std::string dir = appdata + "/QAPDUN";
    const std::string init = session.call("init", "0");
    EXPECT_EQ(reply_field(init, "defaultKeystoreDir"), dir);
    EXPECT_EQ(reply_field(init, "log_path"), dir + "/logs/messages.log");
    const Enrolment e = enrol(session, EnrolOptions().exporting());
    const std::string base = dir + "/KRND_51824753556_till-01";
    EXPECT_EQ(reply_field(e.insert_reply, "Crypto_P12"), base + ".p12");
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"1"})");
    session.expect_clean_exit();
    for (const std::string& file :
         {dir + "/keystore.xml", dir + "/logs/messages.log", base + ".p12", base + ".p7b"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(fs_path(file))) << file;
    }
    EXPECT_TRUE(open_p12(read_file(base + ".p12"), password).has_value());
}

TEST(HostEnrolment, CreateRequestParameterAndPasswordErrors) {
    HostSession session;
    session.start();
    const struct {
        std::string params;
        std::string reply;
    } cases[] = {
        {R"({"cuv":"1","password":"p"})", R"({"errorCode":4000,"errorMessage":"name1"})"},
        {R"({"name1":"n","password":"p"})", R"({"errorCode":4000,"errorMessage":"cuv"})"},
        {R"({"name1":"n","cuv":"1"})", R"({"errorCode":4000,"errorMessage":"password"})"},
        {create_params("", "", ""), R"({"errorCode":4000,"errorMessage":"pwd"})"},
        {create_params("", ""), R"({"errorCode":4000,"errorMessage":"name"})"},
        {create_params("n", ""), R"({"errorCode":4000,"errorMessage":"cuv"})"},
        {create_params(std::string(61, 'n'), std::string(21, '1')),
         R"({"errorCode":4000,"errorMessage":"cuv exceeded maximum length of 20"})"},
        {create_params(std::string(61, 'n'), "1"),
         R"({"errorCode":4000,"errorMessage":"name exceeded maximum length of 60"})"},
        // An empty keystore takes only a password that satisfies the policy.
        {create_params("n", "1", "alllowercase1"), R"({"errorCode":4401,"errorMessage":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(without_detail(session.call("createRequest", "7", c.params)), c.reply);
    }
    enrol(session);
    EXPECT_EQ(without_detail(
                  session.call("createRequest", "7", create_params("n", "1", "Wrong-Horse-7"))),
              R"({"errorCode":4400,"errorMessage":""})");
    session.expect_clean_exit();
}

TEST(HostEnrolment, InsertMustFollowCreateRequestDirectly) {
    HostSession session;
    session.start();
    session.call("init", "0");
    const std::string insert = insert_params("r", {"cA==", "AB"});
    const struct {
        std::string before;  // the request just before insertCredential
        std::string previous;
    } cases[] = {
        {op_request("getCredentialCount", "5"), "getCredentialCount"},
        {op_request("checkPassword", "6", R"({"password":""})"), "checkPassword"},
        {op_request("insertCredential", "8"), "insertCredential"},
        {"{", "none"},
        {op_request("x", "3"), "none"},
        {op_request("x", "99"), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        session.host().request(c.before);
        EXPECT_EQ(
            without_detail(session.call("insertCredential", "8", insert)),
            R"({"errorCode":4015,"errorMessage":"Expected previous operation createRequest but got )" +
                c.previous + R"("})");
    }
    // A createRequest that failed before it made a credential leaves nothing to insert into.
    session.call("createRequest", "7", create_params("n", "1", ""));
    EXPECT_EQ(without_detail(session.call("insertCredential", "8", insert)),
              R"({"errorCode":4015,"errorMessage":"ks or cr not set"})");
    session.expect_clean_exit();
}

// A refused insert writes no keystore and keeps the request file: until the keystore holds the new
// credential, that file is the only copy of the key the certificate may already be issued for.
TEST(HostEnrolment, InsertCredentialErrorsLeaveTheKeystoreFileAlone) {
    const Issued placeholder{"cA==", std::string(40, 'A')};
    const struct {
        const char* what;
        std::string params;  // "{rid}" stands for the request's id
        std::string reply;
    } cases[] = {
        {"no requestId", R"({"p7cbase64":"x","legalName":"l","sha1FingerPrint":"f"})",
         R"({"errorCode":4000,"errorMessage":"requestId"})"},
        {"no legalName", R"({"requestId":"{rid}","p7cbase64":"x","sha1FingerPrint":"f"})",
         R"({"errorCode":4000,"errorMessage":"legalName"})"},
        {"empty requestId",
         R"({"requestId":"","p7cbase64":"","legalName":"","sha1FingerPrint":""})",
         R"({"errorCode":4000,"errorMessage":"rid"})"},
        {"empty p7cbase64",
         R"({"requestId":"{rid}","p7cbase64":"","legalName":"","sha1FingerPrint":""})",
         R"({"errorCode":4000,"errorMessage":"p7c"})"},
        {"empty legalName",
         R"({"requestId":"{rid}","p7cbase64":"x","legalName":"","sha1FingerPrint":""})",
         R"({"errorCode":4000,"errorMessage":"legalname"})"},
        {"empty sha1FingerPrint",
         R"({"requestId":"{rid}","p7cbase64":"x","legalName":"l","sha1FingerPrint":""})",
         R"({"errorCode":4000,"errorMessage":"fingerprint"})"},
        {"a response for another request", insert_params("other-id", placeholder),
         R"({"errorCode":4015,"errorMessage":"Response id does not match request id"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostSession session;
        session.start();
        const std::string create = session.call("createRequest", "7", create_params("pos-2", "77"));
        const std::string rid = reply_field(create, "requestId");
        std::string params = c.params;
        if (const auto at = params.find("{rid}"); at != std::string::npos)
            params.replace(at, 5, rid);
        const std::string request_file = read_file(session.default_dir() + "/request.req");
        EXPECT_EQ(without_detail(session.call("insertCredential", "8", params)), c.reply);
        session.expect_clean_exit();
        EXPECT_EQ(read_file(session.default_dir() + "/request.req"), request_file);
        EXPECT_FALSE(std::filesystem::exists(session.default_keystore()));
    }
}

// A chain issued for another key than the request's is refused with 4425 and the keystore file
// stays as it was: stored, such a credential could never sign.
TEST(HostEnrolment, CertificateForAnotherKeyIsRefused) {
    HostSession session;
    session.start();
    enrol(session);
    const std::string before = read_file(session.default_keystore());
    const std::string rid = reply_field(
        session.call("createRequest", "7", create_params("till-02", "51824753556")), "requestId");
    const Issued foreign = issue_for(b64(make_request(cached_key(1), "till-02", "51824753556")));
    EXPECT_EQ(without_detail(session.call("insertCredential", "8", insert_params(rid, foreign))),
              R"({"errorCode":4425,"errorMessage":"KRND:51824753556_till-02"})");
    EXPECT_EQ(read_file(session.default_keystore()), before);
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"1"})");
    session.expect_clean_exit();
}

TEST(HostEnrolment, ARequestForAnExistingAliasReplacesItOnlyWhenInserted) {
    HostSession session;
    session.start();
    const Enrolment first = enrol(session);
    // A request without its insert leaves the stored credential in the file.
    reply_field(session.call("createRequest", "7", create_params("till-01", "51824753556")),
                "requestId");
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"1"})");
    const Enrolment second = enrol(session);
    EXPECT_EQ(second.alias, first.alias);
    const std::string listing = session.call("getCredentials", "9");
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"1"})");
    EXPECT_NE(listing.find(second.fingerprint_hex), std::string::npos) << listing;
    EXPECT_EQ(listing.find(first.fingerprint_hex), std::string::npos) << listing;
    session.expect_clean_exit();
}

TEST(HostEnrolment, FilesLieBesideTheKeystoreEvenForAPathWithoutFolder) {
    HostSession session;
    session.start();
    const Enrolment e = enrol(session, EnrolOptions().in("ks.xml").exporting());
    EXPECT_EQ(reply_field(e.create_reply, "Crypto_Request"), "request.req");
    EXPECT_EQ(reply_field(e.insert_reply, "Crypto_P12"), "KRND_51824753556_till-01.p12");
    EXPECT_EQ(reply_field(e.insert_reply, "Crypto_P7"), "KRND_51824753556_till-01.p7b");
    session.expect_clean_exit();
    for (const char* name :
         {"ks.xml", "KRND_51824753556_till-01.p12", "KRND_51824753556_till-01.p7b"}) {
        EXPECT_TRUE(std::filesystem::exists(session.workdir() / name)) << name;
    }
}

TEST(HostEnrolment, ExportNamesStayInTheKeystoreFolder) {
    HostSession session;
    const std::string store = path_text(session.root()) + "/store";
    // With the device name taken as a path, this folder would lead the exports out of the store.
    std::filesystem::create_directories(store + "/KRND_51824753556_x");
    session.start();
    const Enrolment e = enrol(
        session,
        EnrolOptions().device("51824753556", "x/../../escape").in(store + "/ks.xml").exporting());
    EXPECT_EQ(e.alias, "KRND:51824753556_x/../../escape");
    const std::string p12 = store + "/KRND_51824753556_x_.._.._escape.p12";
    EXPECT_EQ(reply_field(e.insert_reply, "Crypto_P12"), p12);
    session.expect_clean_exit();
    EXPECT_TRUE(std::filesystem::exists(p12));
    EXPECT_TRUE(std::filesystem::exists(store + "/KRND_51824753556_x_.._.._escape.p7b"));
    EXPECT_FALSE(std::filesystem::exists(session.root() / "escape.p12"));
    EXPECT_FALSE(std::filesystem::exists(session.root() / "escape.p7b"));
}

TEST(HostEnrolment, InsertSavesOnlyToTheKeystoreTheRequestCameFrom) {
    HostSession session;
    session.start();
    const std::string other = path_text(session.root()) + "/other.xml";
    enrol(session, EnrolOptions().in(other));
    const std::string other_before = read_file(other);
    const std::string mine = path_text(session.root()) + "/mine.xml";
    const std::string create = session.call(
        "createRequest", "7",
        create_params("pos-9", "42", password, R"(,"keystoreFilePath":)" + json_quoted(mine)));
    const Issued issued = issue_for(reply_field(create, "p10base64"));
    EXPECT_EQ(
        without_detail(session.call("insertCredential", "8",
                                    insert_params(reply_field(create, "requestId"), issued,
                                                  R"(,"keystoreFilePath":)" + json_quoted(other)))),
        R"({"errorCode":4015,"errorMessage":"Expected keystoreFilePath )" + mine + " but got " +
            other + R"("})");
    session.expect_clean_exit();
    EXPECT_EQ(read_file(other), other_before);
    EXPECT_FALSE(std::filesystem::exists(mine));
}

TEST(HostEnrolment, RequestFileThatCannotBeWrittenFailsTheRequest) {
    HostSession session;
    std::filesystem::create_directories(session.default_dir() + "/request.req");
    session.start();
    EXPECT_EQ(
        without_detail(session.call("createRequest", "7", create_params("till-01", "51824753556"))),
        R"({"errorCode":4015,"errorMessage":"Failed to save request - cannot write to )" +
            session.default_dir() + R"(/request.req"})");
    session.expect_clean_exit();
}

}  // namespace
}  // namespace qap::test
