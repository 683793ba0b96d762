// Password guessing through the real host: after 5 wrong passwords in a row every further verdict
// on the keystore waits its turn, in every host process at once, whichever operation judges the
// password and however the path is spelt; a right password ends the series; and a state file that
// cannot be used leaves each process slowing guesses by itself, never stopping a right password.
// Waits are judged by their lower bounds only (a loaded machine makes them longer, never shorter);
// where a test needs to see that no wait was imposed, its bound is far below what the wait would
// be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_session.h"
#include "tests/support/platform_faults.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* password = "Correct-Horse-7";
const std::string wrong_check = R"({"password":"Wrong-Horse-7"})";
const std::string right_check = R"({"password":"Correct-Horse-7"})";

std::string with_path(const std::string& path, const std::string& params) {
    return R"({"keystoreFilePath":)" + json_quoted(path) + "," + params.substr(1);
}

// How long `call` takes, and its reply.
std::pair<Clock::duration, std::string> timed(const std::function<std::string()>& call) {
    const auto start = Clock::now();
    std::string reply = call();
    return {Clock::now() - start, reply};
}

std::string state_file(const HostSession& s) {
    return s.default_dir() + "/password-guesses";
}

TEST(PasswordGuesses, FourProcessesGetFewVerdictsOnceFiveWrongOnesCameBefore) {
    HostSession session;
    session.start();
    const Enrolment e = enrol(session);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(without_detail(session.call("checkPassword", "6", wrong_check)),
                  R"({"errorCode":4400,"errorMessage":""})");
    }
    session.expect_clean_exit();

    // Four tabs guess as fast as the host answers, two by checkPassword and two by signData.
    const std::string sign =
        R"({"data":"d","alias":)" + json_quoted(e.alias) + R"(,"password":"Wrong-Horse-7"})";
    constexpr int tab_count = 4;
    std::vector<std::unique_ptr<HostProcess>> tabs;
    tabs.reserve(tab_count);
    for (int i = 0; i < tab_count; ++i) tabs.push_back(session.spawn());
    std::atomic<int> verdicts{0};
    std::atomic<int> other{0};
    const auto end = Clock::now() + 10s;
    std::vector<std::thread> guessing;
    guessing.reserve(tab_count);
    for (int i = 0; i < tab_count; ++i) {
        guessing.emplace_back([&, i] {
            const std::string request = i % 2 == 0 ? op_request("checkPassword", "6", wrong_check)
                                                   : op_request("signData", "10", sign);
            while (Clock::now() < end) {
                tabs[i]->send(request);
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                const std::optional<std::string> reply = tabs[i]->receive(std::max(left, 1ms));
                if (!reply) return;  // still waiting for its turn when the time is up
                (reply->rfind(R"({"errorCode":4400,)", 0) == 0 ? verdicts : other)++;
            }
        });
    }
    for (std::thread& t : guessing) t.join();
    for (auto& tab : tabs) tab->kill();
    EXPECT_LE(verdicts.load(), 16);
    // Slowed, not stopped: the first turns come within the 10 s.
    EXPECT_GE(verdicts.load(), 2);
    EXPECT_EQ(other.load(), 0);
}

// The pair, the export password and signing share the count across two processes: one makes a
// request, the other guesses meanwhile, and the insert's export password then waits its turn.
TEST(PasswordGuesses, EveryOperationThatJudgesAPasswordCountsAndWaits) {
    HostSession session;
    session.start();
    const Enrolment e = enrol(session);
    const std::string created = session.call(
        "createRequest", "7",
        R"({"name1":"till-02","cuv":"51824753556","password":")" + std::string(password) + R"("})");
    const std::unique_ptr<HostProcess> other = session.spawn();
    for (int i = 0; i < 5; ++i) other->request(op_request("checkPassword", "6", wrong_check));

    const Issued issued = issue_for(reply_field(created, "p10base64"));
    const auto [insert_took, inserted] = timed([&] {
        return session.call("insertCredential", "8",
                            R"({"requestId":)" + json_quoted(reply_field(created, "requestId")) +
                                R"(,"p7cbase64":)" + json_quoted(issued.p7_b64) +
                                R"(,"legalName":"Fennwick Trading Pty Ltd","sha1FingerPrint":)" +
                                json_quoted(issued.fingerprint_hex) +
                                R"(,"password":"Wrong-Horse-7"})");
    });
    EXPECT_GE(insert_took, 1s);
    EXPECT_EQ(without_detail(inserted),
              R"({"errorCode":4400,"errorMessage":"KRND:51824753556_till-02"})");
    EXPECT_NE(inserted.find("This verdict waited 1.0 s"), std::string::npos) << inserted;

    const auto [sign_took, signed_reply] = timed([&] {
        return other->request(op_request(
            "signData", "10",
            R"({"data":"d","alias":)" + json_quoted(e.alias) + R"(,"password":"Wrong-Horse-7"})"));
    });
    EXPECT_GE(sign_took, 2s);
    EXPECT_NE(signed_reply.find("This verdict waited 2.0 s"), std::string::npos) << signed_reply;

    const auto [create_took, refused] = timed([&] {
        return session.call(
            "createRequest", "7",
            R"({"name1":"till-03","cuv":"51824753556","password":"Wrong-Horse-7"})");
    });
    EXPECT_GE(create_took, 4s);
    EXPECT_EQ(without_detail(refused), R"({"errorCode":4400,"errorMessage":""})");
    other->finish();
    session.expect_clean_exit();
}

// One keystore however it is named: its path absolute, relative, with "." in it and through a link
// all count alike; a right password waits its turn too, then ends the series for every spelling.
TEST(PasswordGuesses, EverySpellingOfAKeystoreSharesOneSeriesThatTheRightPasswordEnds) {
    HostSession session;
    const std::string store = path_text(session.root()) + "/stores";
    fs::create_directories(fs_path(store));
    const std::string file = store + "/shop.xml";
    session.start();
    enrol(session, EnrolOptions().in(file));
    std::vector<std::string> spellings = {file, "../stores/shop.xml", store + "/./shop.xml",
                                          store + "/../stores/shop.xml"};
    if constexpr (!qap::platform::is_windows) {
        fs::create_symlink(fs_path(file), fs_path(store + "/link.xml"));
        spellings.push_back(store + "/link.xml");
    } else {
        spellings.push_back(file);
    }
    for (const std::string& path : spellings) {
        SCOPED_TRACE(path);
        EXPECT_EQ(without_detail(session.call("checkPassword", "6", with_path(path, wrong_check))),
                  R"({"errorCode":4400,"errorMessage":""})");
    }
    const auto [sixth, reply] = timed(
        [&] { return session.call("checkPassword", "6", with_path(spellings[1], wrong_check)); });
    EXPECT_GE(sixth, 1s) << reply;
    const auto [right, accepted] = timed(
        [&] { return session.call("checkPassword", "6", with_path(spellings[2], right_check)); });
    EXPECT_GE(right, 2s);
    EXPECT_EQ(accepted, "{}");

    // What the host shares about the series: counts and times per file identity, owner-only.
    const auto [five, last] = timed([&] {
        std::string r;
        for (int i = 0; i < 5; ++i) {
            r = session.call("checkPassword", "6",
                             with_path(spellings[i % spellings.size()], wrong_check));
        }
        return r;
    });
    // Without the end of the series these would wait 4, 8, 16, 30 and 30 s.
    EXPECT_LT(five, 30s) << last;
    const std::string state = read_file(state_file(session));
    EXPECT_TRUE(std::regex_match(state, std::regex(R"(([0-9a-f:]+ 5 [0-9]+\n))"))) << state;
    if constexpr (!qap::platform::is_windows) {
        EXPECT_EQ(file_mode(state_file(session)) & 0777, 0600u);
    }
    session.expect_clean_exit();
}

struct StateFault {
    const char* what;
    std::function<void(const std::string& file)> make;
    const char* logged;
    const char* posix_only = "";
};

void PrintTo(const StateFault& f, std::ostream* out) {
    *out << f.what;
}

class UnusableStateFile : public ::testing::TestWithParam<StateFault> {};

TEST_P(UnusableStateFile, LeavesEachProcessSlowingGuessesAndTheRightPasswordWorking) {
    const StateFault& fault = GetParam();
    if constexpr (qap::platform::is_windows) {
        if (*fault.posix_only != '\0') GTEST_SKIP() << "POSIX only: " << fault.posix_only;
    }
    HostSession session;
    session.start();
    enrol(session);
    session.expect_clean_exit();
    fault.make(state_file(session));
    session.start();
    for (int i = 0; i < 5; ++i) session.call("checkPassword", "6", wrong_check);
    const auto [sixth, reply] =
        timed([&] { return session.call("checkPassword", "6", wrong_check); });
    EXPECT_GE(sixth, 1s);
    EXPECT_EQ(without_detail(reply), R"({"errorCode":4400,"errorMessage":""})");
    EXPECT_EQ(session.call("checkPassword", "6", right_check), "{}");
    session.expect_clean_exit();
    const std::string log = read_file(session.default_dir() + "/logs/messages.log");
    EXPECT_NE(log.find(fault.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnusableStateFile,
    ::testing::Values(
        StateFault{"a folder",
                   [](const std::string& file) { fs::create_directories(fs_path(file)); },
                   "cannot be opened as a regular file; password guesses are slowed within this "
                   "process only"},
        StateFault{"a FIFO", [](const std::string& file) { make_fifo(file); },
                   "cannot be opened as a regular file; password guesses are slowed within this "
                   "process only",
                   "a FIFO"},
        StateFault{"damaged", [](const std::string& file) { write_file(file, "\x01garbage 1\n"); },
                   "is damaged; it is started afresh from this process's own count"}),
    [](const ::testing::TestParamInfo<StateFault>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

}  // namespace
}  // namespace qap::test
