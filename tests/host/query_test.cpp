// The credential queries: counting and listing with filters, password checks, the path check, and
// keystore files that are missing, unreadable or not keystores.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/host/host_session.h"
#include "tests/support/keystore_docs.h"

namespace qap::test {
namespace {

std::string with_path(const std::string& path, const std::string& rest = "") {
    return R"({"keystoreFilePath":)" + json_quoted(path) + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(HostQueries, AMissingKeystoreFileIsAnEmptyKeystore) {
    HostSession session;
    session.start();
    const std::string path = path_text(session.root()) + "/none/keystore.xml";
    EXPECT_EQ(session.call("getCredentialCount", "5", with_path(path)), R"({"count":"0"})");
    EXPECT_EQ(session.call("getCredentials", "9"), R"({"credentials":[]})");
    // An empty keystore accepts any password that satisfies the policy.
    EXPECT_EQ(session.call("checkPassword", "6", R"({"password":"Abcdefghi1"})"), "{}");
    EXPECT_EQ(without_detail(session.call("checkPassword", "6", R"({"password":"Abcdefgh1"})")),
              R"({"errorCode":4401,"errorMessage":""})");
    session.expect_clean_exit();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(session.default_keystore()));
}

TEST(HostQueries, PathsWithBackslashesOrDoubleSlashesAreRefused) {
    const std::vector<std::string> paths = {R"(C:\Users\x\keystore.xml)", "C://Users/keystore.xml",
                                            "/tmp//keystore.xml"};
    const struct {
        const char* name;
        const char* id;
        const char* rest;
    } operations[] = {
        {"getCredentialCount", "5", ""},
        {"getCredentials", "9", ""},
        {"checkPassword", "6", R"("password":"Abcdefghi1")"},
        {"signData", "10", R"("data":"d","alias":"a","password":"p")"},
        {"createRequest", "7", R"("name1":"n","cuv":"1","password":"Abcdefghi1")"},
    };
    HostSession session;
    session.start();
    for (const auto& op : operations) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(op.name) + " " + path);
            EXPECT_EQ(
                without_detail(session.call(op.name, op.id, with_path(path, op.rest))),
                R"({"errorCode":4447,"errorMessage":)" + json_quoted("Invalid path " + path) + "}");
        }
    }
    // Single forward slashes and a drive prefix are fine.
    EXPECT_EQ(session.call("getCredentialCount", "5", with_path("C:/Users/x/keystore.xml")),
              R"({"count":"0"})");
    session.expect_clean_exit();
}

// A keystore of a user, a current device and an expired device, written as a document.
class HostListing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string password = "Correct-Horse-7";
        Holder user;
        user.type = "U";
        user.name1 = "Jane";
        user.name2 = "Citizen";
        user.personId = "P-1001";
        user.cuv = "11111111111";
        Holder device;
        device.name1 = "front-desk";
        device.cuv = "11111111111";
        Holder old = device;
        old.name1 = "old-till";
        old.cuv = "22222222222";
        CredentialOptions expired;
        expired.issue.not_before = "200101000000Z";
        expired.issue.not_after = "210101000000Z";
        KeystoreDoc doc;
        doc.credentials = {issue_credential(Scheme::legacy, password, user),
                           issue_credential(Scheme::legacy, password, device),
                           issue_credential(Scheme::legacy, password, old, expired)};
        credentials_ = doc.credentials;
        session_ = new HostSession;
        std::filesystem::create_directories(session_->default_dir());
        write_file(session_->default_keystore(), keystore_text(doc));
        session_->start();
    }
    static void TearDownTestSuite() {
        session_->expect_clean_exit();
        delete session_;
    }

    // The aliases that getCredentials lists for `params`.
    static std::vector<std::string> listed(const std::string& params) {
        const std::string reply = session_->call("getCredentials", "9", params);
        std::vector<std::string> aliases;
        const std::regex alias(R"~("alias":"([^"]*)")~");
        for (auto it = std::sregex_iterator(reply.begin(), reply.end(), alias);
             it != std::sregex_iterator(); ++it) {
            aliases.push_back((*it)[1].str());
        }
        EXPECT_EQ(reply.rfind(R"({"credentials":[)", 0), 0u) << reply;
        return aliases;
    }

    static std::string hex_fingerprint(const DocCredential& cr) {
        std::string hex;
        char pair[3];
        for (unsigned char byte : unb64(cr.fingerprint)) {
            std::snprintf(pair, sizeof pair, "%02X", byte);
            hex += pair;
        }
        return hex;
    }

    static HostSession* session_;
    static std::vector<DocCredential> credentials_;
};

HostSession* HostListing::session_ = nullptr;
std::vector<DocCredential> HostListing::credentials_;

TEST_F(HostListing, CountAndSummariesOfUsersAndDevices) {
    EXPECT_EQ(session_->call("getCredentialCount", "5"), R"({"count":"3"})");
    // A keystore path that is not a string counts as absent.
    EXPECT_EQ(session_->call("getCredentialCount", "5", R"({"keystoreFilePath":7})"),
              R"({"count":"3"})");
    // Members in their order; only a user has "personId".
    auto summary = [](const DocCredential& c, const std::string& person_id) {
        return R"({"credentialType":")" + c.type + R"(","name1":")" + c.name1 + R"(","name2":")" +
               c.name2 + R"(","cuv":")" + c.cuv + R"(","legalName":")" + c.legalName + "\"" +
               (person_id.empty() ? "" : R"(,"personId":")" + person_id + "\"") + R"(,"serial":")" +
               c.serialNumber + R"(","creationDate":")" + c.creationDate +
               R"(","sha1FingerPrint":")" + hex_fingerprint(c) + R"(","alias":")" + c.id + "\"}";
    };
    EXPECT_EQ(session_->call("getCredentials", "9"),
              R"({"credentials":[)" + summary(credentials_[0], "P-1001") + "," +
                  summary(credentials_[1], "") + "," + summary(credentials_[2], "") + "]}");
}

TEST_F(HostListing, FiltersKeepCredentialsThatMatchEveryPair) {
    const std::string u = "KRNP:11111111111_P-1001";
    const std::string d = "KRND:11111111111_front-desk";
    const std::string x = "KRND:22222222222_old-till";
    const struct {
        const char* filter;  // the value of "filter" in params
        std::vector<std::string> aliases;
    } cases[] = {
        {R"({"filter":[]})", {u, d, x}},
        {R"({"filter":[["cuv","11111111111"]]})", {u, d}},
        {R"({"filter":[["credentialType","D"],["valid","Y"]]})", {d}},
        {R"({"filter":[["credentialType","U"]]})", {u}},
        {R"({"filter":[["valid","N"]]})", {x}},
        {R"({"filter":[["valid","maybe"]]})", {u, d, x}},
        {R"({"filter":[["alias",""]]})", {u, d, x}},
        {R"({"filter":[["alias","KRND:11111111111_front-desk"]]})", {d}},
        {R"({"filter":[["alias","krnd:11111111111_front-desk"]]})", {}},
        {R"({"filter":[["name1","Jane"],["cuv","22222222222"]]})", {}},
        {R"({"filter":[["name1","old-till"]]})", {x}},
        {R"({"filter":[["name2","Citizen"]]})", {u}},
        {R"({"filter":[["name2",""]]})", {u, d, x}},
        {R"({"filter":[["legalName","Example Traders Pty Ltd"]]})", {u, d, x}},
        {R"({"filter":[["legalName","example traders pty ltd"]]})", {}},
        {R"({"filter":[["personId","P-1001"]]})", {u, d, x}},
        {R"({"filter":[["personID","P-1001"]]})", {u}},
        {R"({"filter":[["unknown","x"],[1,2],["cuv"],"pair"]})", {u, d, x}},
        {R"([["cuv","22222222222"]])", {u, d, x}},
        {R"({"filter":"cuv"})", {u, d, x}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(listed(std::string(R"({"filter":)") + c.filter + "}"), c.aliases);
    }
    EXPECT_EQ(listed(R"({"filter":{"filter":[["sha1FingerPrint",")" +
                     hex_fingerprint(credentials_[2]) + R"("]]}})"),
              std::vector<std::string>{x});
}

// The filter picks the matching credentials, then "offset" and "limit" cut the page, and "total"
// counts the matching ones.
TEST_F(HostListing, PagesOfTheMatchingCredentials) {
    const std::string u = "KRNP:11111111111_P-1001";
    const std::string d = "KRND:11111111111_front-desk";
    const std::string x = "KRND:22222222222_old-till";
    const struct {
        const char* paging;
        std::vector<std::string> aliases;
        int total;
    } cases[] = {
        {R"("offset":0)", {u, d, x}, 3},
        {R"("limit":2)", {u, d}, 3},
        {R"("offset":1,"limit":1)", {d}, 3},
        {R"("offset":2,"limit":5)", {x}, 3},
        {R"("offset":3)", {}, 3},
        {R"("offset":9000000000,"limit":9000000000)", {}, 3},
        {R"("offset":1,"filter":{"filter":[["cuv","11111111111"]]})", {d}, 2},
        {R"("limit":1,"filter":{"filter":[["valid","N"]]})", {x}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paging);
        const std::string params = std::string("{") + c.paging + "}";
        EXPECT_EQ(listed(params), c.aliases);
        const std::string reply = session_->call("getCredentials", "9", params);
        EXPECT_EQ(reply.substr(reply.rfind(']')), "],\"total\":" + std::to_string(c.total) + "}");
    }
}

TEST_F(HostListing, PagingParametersOtherThanIntegersInRangeAreRefused) {
    const struct {
        const char* key;
        const char* values[6];
    } cases[] = {
        {"offset", {"-1", "\"0\"", "1.0", "null", "true", "[]"}},
        {"limit", {"0", "-5", "\"10\"", "2.5", "false", "{}"}},
    };
    for (const auto& c : cases) {
        for (const char* value : c.values) {
            const std::string params = std::string(R"({")") + c.key + "\":" + value + "}";
            SCOPED_TRACE(params);
            const std::string reply = session_->call("getCredentials", "9", params);
            EXPECT_EQ(reply.rfind(std::string(R"({"errorCode":4000,"errorMessage":")") + c.key +
                                      R"(","errorDetail":")",
                                  0),
                      0u)
                << reply;
            EXPECT_NE(reply.find("JSON integer"), std::string::npos) << reply;
        }
    }
}

TEST_F(HostListing, CheckPasswordAgainstTheFirstCredential) {
    const struct {
        const char* params;
        const char* reply;
    } cases[] = {
        {R"({"password":"Correct-Horse-7"})", "{}"},
        {R"({"password":"Wrong-Horse-7"})", R"({"errorCode":4400,"errorMessage":""})"},
        {R"({"password":""})", R"({"errorCode":4000,"errorMessage":"pwd"})"},
        {R"({"password":7})", R"({"errorCode":4000,"errorMessage":"password"})"},
        {R"({})", R"({"errorCode":4000,"errorMessage":"password"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(without_detail(session_->call("checkPassword", "6", c.params)), c.reply);
    }
}

TEST(HostQueries, KeystoreFilesThatDoNotLoadAreNeverWritten) {
    HostSession session;
    const std::string folder = path_text(session.root()) + "/a-folder.xml";
    std::filesystem::create_directories(folder);
    const std::string broken = path_text(session.root()) + "/broken.xml";
    write_file(broken, "<credentialStore><salt>");
    session.start();
    EXPECT_EQ(
        without_detail(session.call("getCredentialCount", "5", with_path(folder))),
        R"({"errorCode":4402,"errorMessage":"Failed to load keystore file ')" + folder + R"('"})");
    const std::string reply = session.call("getCredentials", "9", with_path(broken));
    EXPECT_TRUE(std::regex_match(
        reply, std::regex(R"(\{"errorCode":(4015|4402),"errorMessage":".*",.*\})")))
        << reply;

    for (const std::string& path : {folder, broken}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(session
                      .call("createRequest", "7",
                            with_path(path, R"("name1":"n","cuv":"1","password":"Abcdefghi1")"))
                      .rfind(R"({"errorCode":)", 0),
                  0u);
        EXPECT_EQ(without_detail(session.call(
                      "insertCredential", "8",
                      with_path(path, R"("requestId":"r","p7cbase64":"p","legalName":"l",)"
                                      R"("sha1FingerPrint":"f","password":"Abcdefghi1")"))),
                  R"({"errorCode":4015,"errorMessage":"ks or cr not set"})");
    }
    session.expect_clean_exit();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(read_file(broken), "<credentialStore><salt>");
}

}  // namespace
}  // namespace qap::test
