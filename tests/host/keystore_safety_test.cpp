// The keystore under real use, with the real host: two host processes (two browser tabs) changing
// one keystore at once, texts the document cannot hold, very large and hostile documents, special
// files and planted links where the host reads or writes, exports that cannot be written, and the
// leftovers of interrupted saves. A person's credentials must neither be lost nor written where
// they do not belong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "tests/host/host_session.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/platform_faults.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* password = "Correct-Horse-7";
constexpr const char* cuv = "51824753556";

std::string create_params(const std::string& name1, const std::string& pwd = password) {
    return R"({"name1":)" + json_quoted(name1) + R"(,"cuv":")" + cuv + R"(","password":)" +
           json_quoted(pwd) + "}";
}

// `legal_name` is JSON text of its own (quotes included), so that a test can write escapes.
std::string insert_params(const std::string& request_id, const Issued& issued,
                          const std::string& legal_name = R"("Fennwick Trading Pty Ltd")",
                          const std::string& extra = "") {
    return R"({"requestId":)" + json_quoted(request_id) + R"(,"p7cbase64":)" +
           json_quoted(issued.p7_b64) + R"(,"legalName":)" + legal_name + R"(,"sha1FingerPrint":)" +
           json_quoted(issued.fingerprint_hex) + extra + "}";
}

// One browser tab's pair: its own host process, with the request made and the certificate issued,
// waiting for the insert.
struct Tab {
    std::unique_ptr<HostProcess> host;
    std::string request_id;
    Issued issued;
    std::string alias;
    std::string request_file;
};

Tab request_in_new_tab(const HostSession& session, const std::string& name1,
                       const std::string& pwd = password) {
    Tab tab;
    tab.host = session.spawn();
    const std::string reply =
        tab.host->request(op_request("createRequest", "7", create_params(name1, pwd)));
    tab.request_id = reply_field(reply, "requestId");
    tab.issued = issue_for(reply_field(reply, "p10base64"));
    tab.alias = std::string("KRND:") + cuv + "_" + name1;
    tab.request_file = reply_field(reply, "Crypto_Request");
    return tab;
}

std::string insert(const Tab& tab, const std::string& extra = "") {
    return tab.host->request(op_request(
        "insertCredential", "8",
        insert_params(tab.request_id, tab.issued, R"("Fennwick Trading Pty Ltd")", extra)));
}

std::string alias_reply(const std::string& alias) {
    return R"({"Crypto_Alias":")" + alias + R"("})";
}

// The aliases a new host process lists for the default keystore.
std::set<std::string> listed_aliases(const HostSession& session) {
    return qap::test::listed_aliases(*session.spawn());
}

// Whether a new host process signs with `alias` so that the signature verifies against the test
// root.
bool signs_with(const HostSession& session, const std::string& alias) {
    const auto host = session.spawn();
    const std::string reply = host->request(
        op_request("signData", "10",
                   R"({"data":"order 7","doNotInsertHeaders":"1","password":")" +
                       std::string(password) + R"(","alias":)" + json_quoted(alias) + "}"));
    try {
        return verified_content(reply_field(reply, "result")) ==
               std::optional<std::string>("order 7");
    } catch (const std::exception&) {
        ADD_FAILURE() << reply;
        return false;
    }
}

unsigned mode_of(const std::string& path) {
    const unsigned mode = file_mode(path);
    EXPECT_NE(mode, 0u) << path;
    return mode;
}

// Two tabs each make a request on the same keystore before either inserts. Without a shared lock
// the second insert saved the keystore as that tab had loaded it, and the first credential was
// gone; both request files had one name, and the first insert deleted the second's.
TEST(HostKeystoreSafety, TwoTabsRequestingAtOnceKeepBothCredentials) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a keystore with one credential" : "no keystore yet");
        HostSession session;
        std::set<std::string> expected;
        if (existing) {
            session.start();
            expected.insert(enrol(session).alias);
            session.expect_clean_exit();
        }
        const Tab a = request_in_new_tab(session, "tab-a");
        const Tab b = request_in_new_tab(session, "tab-b");
        EXPECT_EQ(a.request_file, session.default_dir() + "/request.req");
        EXPECT_EQ(b.request_file, session.default_dir() + "/request-2.req");

        EXPECT_EQ(insert(a), alias_reply(a.alias));
        EXPECT_FALSE(fs::exists(a.request_file));
        EXPECT_TRUE(fs::exists(b.request_file)) << "the other tab's request file was deleted";
        EXPECT_EQ(insert(b), alias_reply(b.alias));
        EXPECT_FALSE(fs::exists(b.request_file));

        expected.insert({a.alias, b.alias});
        EXPECT_EQ(listed_aliases(session), expected);
        for (const std::string& alias : expected) EXPECT_TRUE(signs_with(session, alias)) << alias;
        for (const Tab* tab : {&a, &b}) EXPECT_EQ(tab->host->finish().exit_status, 0);
    }
}

// A tab that began on an empty keystore with another password than the tab that saved first: its
// credential cannot join a keystore its password does not open. It is refused with nothing written,
// and its request file (the copy of its key) stays.
TEST(HostKeystoreSafety, ATabWhosePasswordNoLongerOpensTheKeystoreIsRefused) {
    HostSession session;
    const Tab a = request_in_new_tab(session, "tab-a");
    const Tab b = request_in_new_tab(session, "tab-b", "Other-Horse-8");
    EXPECT_EQ(insert(a), alias_reply(a.alias));
    const std::string saved = read_file(session.default_keystore());
    EXPECT_EQ(without_detail(insert(b)),
              R"({"errorCode":4400,"errorMessage":"The keystore was changed by another process )"
              R"(and the password does not open it"})");
    EXPECT_EQ(read_file(session.default_keystore()), saved);
    EXPECT_TRUE(fs::exists(b.request_file));
    EXPECT_EQ(listed_aliases(session), std::set<std::string>{a.alias});
}

// Saves replace the file whole, so a tab that reads while another saves always finds a keystore.
TEST(HostKeystoreSafety, ATabReadingWhileAnotherInsertsAlwaysFindsAWholeKeystore) {
    HostSession session;
    session.start();
    enrol(session);
    session.expect_clean_exit();

    std::atomic<bool> writing{true};
    std::vector<std::string> odd;
    int reads = 0;
    std::thread reader([&] {
        const auto host = session.spawn();
        const std::regex count(R"(\{"count":"[1-4]"\})");
        while (writing) {
            const std::string reply = host->request(op_request("getCredentialCount", "5"));
            if (!std::regex_match(reply, count)) odd.push_back(reply);
            ++reads;
        }
    });
    for (const char* name : {"till-02", "till-03", "till-04"}) {
        const Tab tab = request_in_new_tab(session, name);
        EXPECT_EQ(insert(tab), alias_reply(tab.alias));
    }
    writing = false;
    reader.join();
    EXPECT_EQ(odd, std::vector<std::string>{});
    EXPECT_GT(reads, 0);
    EXPECT_EQ(listed_aliases(session).size(), 4u);
}

// Another process that holds the keystore's lock for longer than the host waits: the insert gives
// up with a clear error, writes nothing and keeps the request file.
TEST(HostKeystoreSafety, AKeystoreLockedForTooLongFailsTheInsertAndWritesNothing) {
    HostSession session;
    session.start();
    enrol(session);
    session.expect_clean_exit();
    const std::string before = read_file(session.default_keystore());
    const Tab tab = request_in_new_tab(session, "till-02");

    const std::string lock_file = session.default_keystore() + ".lock";
    ASSERT_TRUE(fs::is_regular_file(lock_file)) << "the lock file beside the keystore";
    qap::platform::FileLock lock;
    ASSERT_EQ(qap::platform::lock_file(lock_file.c_str(), 0ms, lock),
              qap::platform::LockResult::ok);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(without_detail(insert(tab)),
              R"({"errorCode":4015,"errorMessage":"Keystore is locked by another process: )" +
                  session.default_keystore() + R"("})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    lock.release();
    EXPECT_EQ(read_file(session.default_keystore()), before);
    EXPECT_TRUE(fs::exists(tab.request_file));
}

// A character that JSON carries as an escape in a printable request but that the document cannot
// hold: saved, it was dropped, the stored integrity value no longer matched, and every later
// request on the keystore failed. Now it is refused before anything is written.
TEST(HostKeystoreSafety, TextsTheKeystoreCannotHoldAreRefusedBeforeAnythingIsWritten) {
    HostSession session;
    session.start();
    enrol(session);
    const std::string before = read_file(session.default_keystore());
    const char* escapes[] = {R"(\u0001)", R"(\u001f)", R"(\ufffe)", R"(\uffff)"};
    for (const char* escape : escapes) {
        SCOPED_TRACE(escape);
        EXPECT_EQ(
            without_detail(session.call("createRequest", "7",
                                        R"({"name1":"till)" + std::string(escape) + R"(","cuv":")" +
                                            cuv + R"(","password":")" + password + R"("})")),
            R"({"errorCode":4000,"errorMessage":"name1 contains characters that cannot )"
            R"(be stored"})");
        const std::string create = session.call("createRequest", "7", create_params("till-02"));
        const Issued issued = issue_for(reply_field(create, "p10base64"));
        EXPECT_EQ(without_detail(
                      session.call("insertCredential", "8",
                                   insert_params(reply_field(create, "requestId"), issued,
                                                 R"("Fennwick)" + std::string(escape) + R"(")"))),
                  R"({"errorCode":4000,"errorMessage":"legalName contains characters that )"
                  R"(cannot be stored"})");
        EXPECT_EQ(read_file(session.default_keystore()), before);
    }
    // A lone surrogate is not even JSON text.
    EXPECT_EQ(
        session.call("createRequest", "7", R"({"name1":"till\ud800","cuv":"1","password":"p"})")
            .rfind(R"({"errorCode":4446,)", 0),
        0u);
    session.expect_clean_exit();
    EXPECT_EQ(listed_aliases(session).size(), 1u);

    // Bytes that are not UTF-8 can only come from a crafted file: such a keystore is refused, and
    // stays as it is.
    HostSession crafted;
    fs::create_directories(crafted.default_dir());
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::legacy, password));
    doc.credentials.back().legalName = "Fennwick \xff\xfe Trading";
    write_file(crafted.default_keystore(), keystore_text(doc));
    const std::string text = read_file(crafted.default_keystore());
    crafted.start();
    EXPECT_EQ(without_detail(crafted.call("getCredentialCount", "5")),
              R"({"errorCode":4015,"errorMessage":""})");
    EXPECT_EQ(without_detail(crafted.call("createRequest", "7", create_params("till-02"))),
              R"({"errorCode":4015,"errorMessage":""})");
    crafted.expect_clean_exit();
    EXPECT_EQ(read_file(crafted.default_keystore()), text);
}

std::string keystore_with_extra(const std::string& extra) {
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::legacy, password));
    doc.extra = extra;
    return keystore_text(doc);
}

// Past libxml2's size limit for a text node (10,000,000 characters) the parser silently stopped
// taking content, and the next save cut an unknown element of 11 MB to under 10 MB. Such content
// now comes back whole through a save; a keystore file over 256 MiB is refused unread, and stays
// as it was.
TEST(HostKeystoreSafety, LargeUnknownContentIsKeptWholeOrTheKeystoreIsRefused) {
    {
        HostSession session;
        fs::create_directories(session.default_dir());
        // Past libxml2's own limit of 10,000,000 characters.
        std::string note = "<note>";
        note.append(11'000'000, 'n').append("</note>");
        write_file(session.default_keystore(), keystore_with_extra(note));
        session.start();
        enrol(session);
        EXPECT_NE(read_file(session.default_keystore()).find(note), std::string::npos);
        EXPECT_EQ(listed_aliases(session).size(), 2u);
        session.expect_clean_exit();
    }
    HostSession session;
    fs::create_directories(session.default_dir());
    const std::uintmax_t size = std::uintmax_t{256} * 1024 * 1024 + 1;
    write_file(session.default_keystore(), keystore_with_extra(""));
    // Sparse: the host must refuse it by its size, without reading it.
    fs::resize_file(fs_path(session.default_keystore()), size);
    const auto written = fs::last_write_time(fs_path(session.default_keystore()));
    session.start();
    const std::string refused =
        R"({"errorCode":4402,"errorMessage":"Document exceeds the size limit of 268435456 bytes"})";
    EXPECT_EQ(without_detail(session.call("getCredentialCount", "5")), refused);
    EXPECT_EQ(without_detail(session.call("createRequest", "7", create_params("till-02"))),
              refused);
    session.expect_clean_exit();
    EXPECT_EQ(fs::file_size(fs_path(session.default_keystore())), size);
    EXPECT_EQ(fs::last_write_time(fs_path(session.default_keystore())), written);
}

// A keystore that declares one entity of 100,000 characters and uses it thousands of times: a
// 112 KB file took 584 MB and 10 s before it was refused, and 20,000 uses did not finish. It is now
// refused as soon as the declaration is read. Memory is judged against the same host loading a
// plain keystore, so that the sanitizer build's own overhead does not count.
TEST(HostKeystoreSafety, ADocumentDeclaringEntitiesIsRefusedAtOnce) {
    const auto peak_kib = [](const std::string& text, std::string& reply) {
        HostSession session;
        fs::create_directories(session.default_dir());
        write_file(session.default_keystore(), text);
        HostProcess& host = session.start();
        reply = host.request(op_request("getCredentialCount", "5"), 10s);
        return host.finish().peak_kib;
    };
    std::string reply;
    const long plain = peak_kib(keystore_with_extra(""), reply);
    EXPECT_EQ(reply, R"({"count":"1"})");
    for (const int uses : {3'000, 20'000}) {
        SCOPED_TRACE(uses);
        std::string note = "<note>";
        for (int i = 0; i < uses; ++i) note += "&e;";
        std::string text = keystore_with_extra(note + "</note>");
        const std::size_t root = text.find("<credentialStore");
        ASSERT_NE(root, std::string::npos);
        text.insert(
            root, "<!DOCTYPE credentialStore [<!ENTITY e \"" + std::string(100'000, 'b') + "\">]>");
        const long peak = peak_kib(text, reply);
        EXPECT_EQ(without_detail(reply),
                  R"({"errorCode":4402,"errorMessage":"Document declares entities, which are not )"
                  R"(accepted"})");
        const long allowed = 4 * static_cast<long>(text.size()) / 1024 + 16L * 1024;
        EXPECT_LE(peak - plain, allowed) << "peak " << peak << " KiB, plain " << plain << " KiB";
        ::testing::Test::RecordProperty("peak_kib_over_plain_" + std::to_string(uses),
                                        std::to_string(peak - plain));
    }
}

// A FIFO where the host reads a file blocked it for ever: the browser waited for a reply that never
// came. Each is now refused at once, as a file that cannot be opened.
TEST(HostKeystoreSafety, AFifoWhereAFileIsReadNeverBlocksTheHost) {
    QAP_SKIP_ON_WINDOWS("a FIFO in a folder (the Windows platform layer's own test refuses pipes)");
    HostSession session;
    fs::create_directories(session.default_dir());
    const std::string fifo = path_text(session.root()) + "/fifo.xml";
    ASSERT_TRUE(make_fifo(fifo));

    // As the keystore.
    session.start();
    EXPECT_EQ(
        without_detail(session.host().request(
            op_request("getCredentialCount", "5", R"({"keystoreFilePath":")" + fifo + R"("})"),
            10s)),
        R"({"errorCode":4402,"errorMessage":"Failed to load keystore file ')" + fifo + R"('"})");
    session.expect_clean_exit();

    // As the preference file, and as the trace marker in the working folder.
    const std::string config = session.default_dir() + "/config.json";
    const std::string marker = path_text(session.workdir()) + "/wq.txt";
    for (const std::string& path : {config, marker}) ASSERT_TRUE(make_fifo(path));
    session.start({"--test"});
    const std::string init = session.host().request(op_request("init", "0"), 10s);
    EXPECT_NE(init.find(R"("config":"")"), std::string::npos) << init;
    session.expect_clean_exit();
    EXPECT_FALSE(fs::exists(session.workdir() / "wq-0.log"));
    fs::remove(config);

    // As the log file the preference file names.
    write_file(config, R"({"log_path":")" + fifo + R"("})");
    session.start();
    EXPECT_EQ(without_detail(session.host().request(op_request("init", "0"), 10s)),
              R"({"errorCode":"4447","errorMessage":"Failed to initialise library"})");
    session.expect_clean_exit();
}

// Links planted under the names of the request file and the exports sent the protected key into
// the file they pointed at, which kept its rights; an older export kept its 0644. Files with key
// material are now always new, owner-only files of their own, and the link's target is untouched.
TEST(HostKeystoreSafety, PlantedLinksAndWiderRightsNeverReachKeyMaterial) {
    QAP_SKIP_ON_WINDOWS("symbolic links need a privilege there, and permission bits");
    HostSession session;
    const std::string dir = session.default_dir();
    fs::create_directories(dir);
    const std::string base = dir + "/KRND_" + cuv + "_till-01";
    const std::string elsewhere = path_text(session.root()) + "/elsewhere-";
    for (const char* name : {"request", "p12"}) {
        write_file(elsewhere + name, "someone else's file");
        set_mode(elsewhere + name, 0644);
    }
    fs::create_symlink(elsewhere + "request", dir + "/request.req");
    fs::create_symlink(elsewhere + "p12", base + ".p12");
    write_file(base + ".p7b", "an older export");
    set_mode(base + ".p7b", 0644);

    session.start();
    const std::string create = session.call("createRequest", "7", create_params("till-01"));
    EXPECT_EQ(reply_field(create, "Crypto_Request"), dir + "/request.req");
    EXPECT_EQ(mode_of(dir + "/request.req") & (S_IFMT | 07777), S_IFREG | 0600);
    const Issued issued = issue_for(reply_field(create, "p10base64"));
    const std::string inserted = session.call(
        "insertCredential", "8",
        insert_params(reply_field(create, "requestId"), issued, R"("Fennwick Trading Pty Ltd")",
                      R"(,"password":")" + std::string(password) + R"(")"));
    EXPECT_EQ(reply_field(inserted, "Crypto_P12"), base + ".p12");
    EXPECT_EQ(reply_field(inserted, "Crypto_P7"), base + ".p7b");
    session.expect_clean_exit();

    for (const char* name : {"request", "p12"}) {
        EXPECT_EQ(read_file(elsewhere + name), "someone else's file") << name;
    }
    for (const char* ext : {".p12", ".p7b"}) {
        EXPECT_EQ(mode_of(base + ext) & (S_IFMT | 07777), S_IFREG | 0600) << ext;
    }
    EXPECT_TRUE(open_p12(read_file(base + ".p12"), password).has_value());
    EXPECT_FALSE(fs::exists(dir + "/request.req"));
}

// A folder standing under an export's name: the reply named the export though nothing was written.
// It now names only what was written; the credential is stored all the same.
TEST(HostKeystoreSafety, AnExportThatCannotBeWrittenIsNotReported) {
    HostSession session;
    const std::string base = session.default_dir() + "/KRND_" + cuv + "_till-01";
    fs::create_directories(base + ".p12");
    session.start();
    const Enrolment e = enrol(session, EnrolOptions().exporting());
    EXPECT_EQ(e.insert_reply,
              R"({"Crypto_Alias":")" + e.alias + R"(","Crypto_P7":")" + base + R"(.p7b"})");
    EXPECT_TRUE(fs::is_directory(base + ".p12"));
    session.expect_clean_exit();
    EXPECT_EQ(listed_aliases(session), std::set<std::string>{e.alias});
}

// A process killed in the middle of a save leaves its temporary file, a full copy of the keystore,
// beside it. The next save removes such leftovers of this keystore, and nothing else.
TEST(HostKeystoreSafety, ASaveRemovesWhatInterruptedSavesOfTheSameKeystoreLeft) {
    HostSession session;
    session.start();
    enrol(session);
    const std::string dir = session.default_dir();
    const std::string copy = read_file(session.default_keystore());
    const std::vector<std::string> leftovers = {"keystore.xml.tmp-a1B2c3",
                                                "keystore.xml.tmp-ZZZZZZ"};
    const std::vector<std::string> others = {"keystore.xml.tmp-a1B2c", "keystore.xml.tmp-a1B2c34",
                                             "other.xml.tmp-a1B2c3", "keystore.xml.tmp-a1B2.3"};
    for (const auto& name : leftovers) write_file(dir + "/" + name, copy);
    for (const auto& name : others) write_file(dir + "/" + name, copy);
    fs::create_directory(dir + "/keystore.xml.tmp-folder");

    const std::string create = session.call("createRequest", "7", create_params("till-02"));
    const Issued issued = issue_for(reply_field(create, "p10base64"));
    EXPECT_EQ(session.call("insertCredential", "8",
                           insert_params(reply_field(create, "requestId"), issued)),
              alias_reply(std::string("KRND:") + cuv + "_till-02"));
    session.expect_clean_exit();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(dir + "/keystore.xml.tmp-folder"));
}

}  // namespace
}  // namespace qap::test
