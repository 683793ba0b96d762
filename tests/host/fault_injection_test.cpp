// Faults around the keystore file, with the real host: a folder it may not write to, a file size
// limit reached in the middle of a save, the host killed while it saves, and a keystore replaced by
// another program between two requests. Whatever happens, the file on disk is a whole keystore.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_session.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/platform_faults.h"
#include "tests/support/unprivileged.h"

namespace qap::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A device credential requested through the host, with the certificate the test PKI issued for it,
// waiting for its insert.
struct Pending {
    std::string request_id;
    Issued issued;
    std::string alias;
};

Pending request_device(HostSession& session, const std::string& name1) {
    const std::string reply =
        session.call("createRequest", "7",
                     R"({"name1":)" + json_quoted(name1) +
                         R"(,"cuv":"51824753556","password":"Correct-Horse-7"})");
    return {reply_field(reply, "requestId"), issue_for(reply_field(reply, "p10base64")),
            "KRND:51824753556_" + name1};
}

std::string insert_request(const Pending& p) {
    return op_request("insertCredential", "8",
                      R"({"requestId":)" + json_quoted(p.request_id) + R"(,"p7cbase64":)" +
                          json_quoted(p.issued.p7_b64) +
                          R"(,"legalName":"Fennwick Trading Pty Ltd","sha1FingerPrint":)" +
                          json_quoted(p.issued.fingerprint_hex) + "}");
}

std::set<std::string> listed_aliases(HostSession& session) {
    return qap::test::listed_aliases(session.host());
}

// Files a save abandoned beside the keystore.
std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            found.push_back(path_text(entry.path()));
        }
    }
    return found;
}

constexpr const char* save_failed = R"({"errorCode":4015,"errorMessage":"saveks"})";

TEST(HostFaults, AReadOnlyKeystoreFolderFailsTheInsertAndKeepsTheOldFile) {
    QAP_SKIP_ON_WINDOWS("a folder made read-only by its permission bits, and another user");
    HostSession session;
    session.start();
    enrol(session);
    session.expect_clean_exit();
    const std::string before = read_file(session.default_keystore());
    ASSERT_FALSE(before.empty());

    // Root writes into read-only folders; as root the host runs as an unprivileged user.
    const int failed = run_unprivileged(session.root(), [&] {
        session.start();
        const Pending second = request_device(session, "till-02");
        fs::permissions(session.default_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(without_detail(session.host().request(insert_request(second))), save_failed);
        EXPECT_EQ(read_file(session.default_keystore()), before);
        // The failed insert used up the request; the next request reads the unchanged file.
        EXPECT_EQ(without_detail(session.host().request(insert_request(second))),
                  R"({"errorCode":4015,"errorMessage":"Expected previous operation createRequest )"
                  R"(but got insertCredential"})");
        EXPECT_EQ(listed_aliases(session), std::set<std::string>{"KRND:51824753556_till-01"});
        // With the folder writable again, a new request completes.
        fs::permissions(session.default_dir(), fs::perms::owner_all);
        const Pending third = request_device(session, "till-02");
        EXPECT_EQ(session.host().request(insert_request(third)),
                  R"({"Crypto_Alias":"KRND:51824753556_till-02"})");
        EXPECT_EQ(listed_aliases(session).size(), 2u);
        session.expect_clean_exit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(temporary_files(session.default_dir()), std::vector<std::string>{});
}

TEST(HostFaults, AFileSizeLimitReachedWhileSavingKeepsTheOldFile) {
    QAP_SKIP_ON_WINDOWS("a file size limit");
    HostSession session;
    HostProcess& host = session.start();
    enrol(session);
    const std::string before = read_file(session.default_keystore());
    const Pending second = request_device(session, "till-02");
    // Room for the keystore as it is and a little more, not for one with a second credential: the
    // save stops part-way through the new file.
    ASSERT_TRUE(limit_file_size(host.pid(), before.size() + 1024));
    EXPECT_EQ(without_detail(host.request(insert_request(second))), save_failed);
    EXPECT_EQ(read_file(session.default_keystore()), before);
    EXPECT_EQ(temporary_files(session.default_dir()), std::vector<std::string>{});
    session.expect_clean_exit();
}

TEST(HostFaults, AHostKilledWhileSavingLeavesAKeystoreThatLoads) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    HostSession session;
    std::string last;             // the file as the last insert that replied left it
    std::set<std::string> saved;  // the credentials in it
    int kept = 0;                 // kills after which the file was still `last`
    int abandoned = 0;            // kills that left a half-written temporary file
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HostProcess& host = session.start();
        // One insert that completes, timed; then one killed at a random point of that time.
        const Pending done = request_device(session, "till-" + std::to_string(round) + "a");
        const auto start = Clock::now();
        ASSERT_EQ(host.request(insert_request(done)),
                  R"({"Crypto_Alias":")" + done.alias + R"("})");
        const auto took = Clock::now() - start;
        last = read_file(session.default_keystore());
        saved.insert(done.alias);

        const Pending killed = request_device(session, "till-" + std::to_string(round) + "b");
        const std::size_t temporaries = temporary_files(session.default_dir()).size();
        host.send(insert_request(killed));
        std::this_thread::sleep_for(
            std::uniform_int_distribution<long long>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(took).count())(random) *
            std::chrono::microseconds(1));
        ASSERT_TRUE(host.kill());
        host.finish();
        abandoned += temporary_files(session.default_dir()).size() > temporaries ? 1 : 0;

        // The file loads, every integrity value checked, and holds either the last version or
        // that version with the credential whose insert was killed.
        const std::string now = read_file(session.default_keystore());
        session.start();
        const std::set<std::string> listed = listed_aliases(session);
        if (now == last) {
            ++kept;
            EXPECT_EQ(listed, saved);
        } else {
            saved.insert(killed.alias);
            EXPECT_EQ(listed, saved);
            last = now;
        }
        session.expect_clean_exit();
    }
    ::testing::Test::RecordProperty("kills_before_the_rename", kept);
    ::testing::Test::RecordProperty("kills_during_the_write", abandoned);
}

// Two keystores of the same size, each with one credential of its own.
std::pair<std::string, std::string> two_keystores() {
    KeystoreDoc a;
    KeystoreDoc b;
    for (auto [doc, name] : {std::pair(&a, "Desk A"), std::pair(&b, "Desk B")}) {
        Holder holder;
        holder.name1 = name;
        doc->credentials.push_back(issue_credential(Scheme::legacy, "Correct-Horse-7", holder));
    }
    const std::size_t size = std::max(keystore_text(a).size(), keystore_text(b).size()) + 16;
    for (KeystoreDoc* doc : {&a, &b}) {
        doc->extra = "<!--" + std::string(size - keystore_text(*doc).size() - 7, 'x') + "-->";
    }
    return {keystore_text(a), keystore_text(b)};
}

TEST(HostFaults, AKeystoreReplacedBetweenTwoRequestsIsSeenByTheNextOne) {
    const auto [first, second] = two_keystores();
    ASSERT_EQ(first.size(), second.size());
    const struct {
        const char* how;
        bool in_place;  // the same file rewritten, its size and modification time kept; else
                        // renamed over
    } cases[] = {{"renamed over", false}, {"rewritten in place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        HostSession session;
        fs::create_directories(session.default_dir());
        const std::string path = session.default_keystore();
        write_file(path, first);
        session.start();
        EXPECT_EQ(listed_aliases(session), std::set<std::string>{"KRND:12345678901_Desk A"});

        const fs::file_time_type old = fs::last_write_time(fs_path(path));
        if (c.in_place) {
            std::FILE* f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::fwrite(second.data(), 1, second.size(), f), second.size());
            std::fclose(f);
            fs::last_write_time(fs_path(path), old);
        } else {
            write_file(path + ".new", second);
            fs::rename(path + ".new", path);
        }

        EXPECT_EQ(listed_aliases(session), std::set<std::string>{"KRND:12345678901_Desk B"});
        const std::string sign = R"({"data":"d","password":"Correct-Horse-7","alias":)";
        EXPECT_NE(session.call("signData", "10", sign + R"("KRND:12345678901_Desk B"})")
                      .find(R"({"result":")"),
                  std::string::npos);
        EXPECT_EQ(
            without_detail(session.call("signData", "10", sign + R"("KRND:12345678901_Desk A"})")),
            R"({"errorCode":4404,"errorMessage":"KRND:12345678901_Desk A"})");
        session.expect_clean_exit();
    }
}

}  // namespace
}  // namespace qap::test
