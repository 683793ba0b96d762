// The host settings: the preference file, the log file and its levels, and the start-up failure
// when the log file cannot be opened.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/host_session.h"

namespace qap::test {
namespace {

void write_prefs(const HostSession& session, const std::string& json) {
    std::filesystem::create_directories(session.default_dir());
    write_file(session.default_dir() + "/config.json", json);
}

std::string default_log(const HostSession& session) {
    return session.default_dir() + "/logs/messages.log";
}

TEST(HostSettings, LogFileIsEmptiedUnlessLogClearIsZero) {
    const struct {
        const char* prefs;  // nullptr: no preference file
        bool kept;
    } cases[] = {{nullptr, false}, {R"({"log_clear":1})", false}, {R"({"log_clear":0})", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefs ? c.prefs : "no preference file");
        HostSession session;
        if (c.prefs) write_prefs(session, c.prefs);
        std::filesystem::create_directories(session.default_dir() + "/logs");
        write_file(default_log(session), "earlier entry\n");
        session.start();
        const std::string reply = session.call("init", "0");
        EXPECT_EQ(reply_field(reply, "init_msg"),
                  default_log(session) + (c.kept ? "(at)" : "(wt)"));
        session.expect_clean_exit();
        const std::string log = read_file(default_log(session));
        EXPECT_EQ(log.rfind("earlier entry\n", 0) == 0, c.kept) << log;
        EXPECT_NE(log.find("result="), std::string::npos)
            << "the host logs at level all by default";
    }
}

TEST(HostSettings, LogLevelAcceptsOneToEightOnly) {
    const struct {
        const char* prefs;
        bool debug_logged;
    } cases[] = {
        {R"({"log_level":5})", false},  {R"({"log_level":6})", true},
        {R"({"log_level":0})", true},   {R"({"log_level":9})", true},
        {R"({"log_level":"5"})", true}, {R"({"log_level":-1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefs);
        HostSession session;
        write_prefs(session, c.prefs);
        session.start();
        session.call("chooseFile", "15");
        session.expect_clean_exit();
        const std::string log = read_file(default_log(session));
        EXPECT_EQ(log.find("result=") != std::string::npos, c.debug_logged) << log;
    }
}

TEST(HostSettings, PreferenceFileIsReturnedWholeAndItsLogPathFoldersAreMade) {
    HostSession session;
    // "<" and ">" cannot stand in a Windows file name.
    const std::string log = path_text(session.root()) + "/new/deeper/" +
                            (qap::platform::is_windows ? "host & (1).log" : "host & <1>.log");
    write_prefs(session, R"({"log_path":")" + log +
                             R"(","log_sdklevel":3,"extra":{"a":[1,"\u00e9"]},"note":null})");
    session.start();
    const std::string reply = session.call("init", "0");
    EXPECT_EQ(reply_field(reply, "log_path"), log);
    EXPECT_EQ(reply_field(reply, "init_msg"), log + "(wt)");
    EXPECT_NE(reply.find(R"(,"config":{"log_path":")" + log +
                         R"(","log_sdklevel":3,"extra":{"a":[1,"\u00E9"]},"note":null}})"),
              std::string::npos)
        << reply;
    session.expect_clean_exit();
    EXPECT_NE(read_file(log).find("log_level=8"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(default_log(session)));
}

TEST(HostSettings, UnusablePreferenceFilesLeaveTheDefaults) {
    const struct {
        const char* what;
        const char* content;  // nullptr: a folder in place of the file
        const char* status;
    } cases[] = {
        {"not JSON", "{log_clear:0", "Failed to parse config"},
        {"not an object", "[1]", "Failed to parse config"},
        {"empty", "", "Failed to load config"},
        {"a folder", nullptr, "Failed to load config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostSession session;
        if (c.content) {
            write_prefs(session, c.content);
        } else {
            std::filesystem::create_directories(session.default_dir() + "/config.json");
        }
        session.start();
        const std::string reply = session.call("init", "0");
        EXPECT_EQ(reply_field(reply, "config"), "");
        EXPECT_EQ(reply_field(reply, "init_msg"), default_log(session) + "(wt)");
        session.expect_clean_exit();
        EXPECT_NE(read_file(default_log(session))
                      .find(std::string("bootstrap_msg=") + c.status + ": " +
                            session.default_dir() + "/config.json"),
                  std::string::npos);
    }
}

TEST(HostSettings, TheWordLocationMakesTheWorkingFolderTheSettingsFolder) {
    HostSession session;
    write_file(path_text(session.workdir() / "config.json"), R"({"log_clear":0})");
    session.start();
    const std::string reply = session.call("init", "0", R"({"echo":"location"})");
    EXPECT_EQ(reply_field(reply, "log_path"), ".//logs/messages.log");
    EXPECT_EQ(reply_field(reply, "init_msg"), ".//logs/messages.log(at)");
    session.expect_clean_exit();
    EXPECT_TRUE(std::filesystem::exists(session.workdir() / "logs/messages.log"));
}

TEST(HostSettings, LogFileThatCannotBeOpenedFailsStartUp) {
    HostSession session;
    // A folder where the log file should be: no user can open it for writing.
    const std::string log = path_text(session.root()) + "/taken";
    std::filesystem::create_directories(log);
    write_prefs(session, R"({"log_path":")" + log + R"("})");
    HostProcess& host = session.start();
    // The reply says why, as the error stream does.
    EXPECT_EQ(session.call("init", "0"),
              R"({"errorCode":"4447","errorMessage":"Failed to initialise library",)"
              R"("errorDetail":"Invalid logpath )" +
                  log + R"("})");
    EXPECT_EQ(without_detail(session.call("init", "0")),
              R"({"errorCode":"-1","errorMessage":"Failed to initialise library"})");
    session.expect_clean_exit();
    EXPECT_NE(host.error_text().find("Invalid logpath " + log), std::string::npos)
        << host.error_text();
}

TEST(HostSettings, LogPasswordsChangesNothingButTheSettingsLog) {
    HostSession session;
    write_prefs(session, R"({"log_passwords":1})");
    session.start();
    session.call("init", "0");
    const std::string secret = "Pl41n-Text-Secret";
    session.call("checkPassword", "6", R"({"password":")" + secret + R"(","x":"y"})");
    // The same key spelled with an escape, which the parser reads as "password".
    const std::string escaped_secret = "Esc4ped-Secret";
    EXPECT_EQ(session.call("checkPassword", "6", R"({"passw\u006frd":")" + escaped_secret + "\"}"),
              "{}");
    session.expect_clean_exit();
    const std::string log = read_file(default_log(session));
    EXPECT_NE(log.find("log_passwords=1"), std::string::npos);
    EXPECT_NE(log.find(R"({"password":"***"}})"), std::string::npos) << log;
    EXPECT_EQ(files_containing(session.root(), secret), std::vector<std::string>{});
    EXPECT_EQ(files_containing(session.root(), escaped_secret), std::vector<std::string>{});
}

}  // namespace
}  // namespace qap::test
