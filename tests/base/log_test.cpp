/*
 * Tests the log object and the process-wide registry of module levels. An entry is written when
 * its level does not exceed the module level passed with it, to a file whose name is the
 * configured path with the log's own name inserted; start and end calls also move the indentation.
 * The tests write into a temporary directory, read the file back with the time stamps removed and
 * compare complete entries. The registry tests use library names of their own and set levels by
 * library and bit mask.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

using qap::test::TempDir;

qap::LogPtr make_log(const std::string& path, const char* type = "path", int indent = 2) {
    qap::LogPtr log;
    // "ABC" is the name that goes into the file name, so a log made for "m.log" is read back from
    // "m-ABC.log".
    qap__log_create(qap::out(log), "ABC", QAP_LOG_WARN, indent, type, path.c_str());
    return log;
}

// The entries of a log file without their time stamps.
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(qap::test::read_file(path));
    const std::regex stamp(R"(^\d{8}-\d{6}: )");
    for (std::string line; std::getline(in, line);) {
        // Each line must carry a stamp of eight digits, a dash and six digits. Checking it before
        // removing it keeps a malformed line from passing unnoticed.
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out.push_back(std::regex_replace(line, stamp, ""));
    }
    return out;
}

TEST(Log, UniquePathInsertsNameBeforeLastDot) {
    struct Case {
        const char* path;
        const char* upath;
    } cases[] = {
        {"logs/messages.log", "logs/messages-ABC.log"},
        {"logs/messages", "logs/messages-ABC"},
        {"a.b/messages", "a-ABC.b/messages"},
    };
    // The name goes before the last dot of the whole path, directories included, and at the end
    // when there is no dot.
    for (const Case& c : cases) EXPECT_STREQ(qap_log_upath(make_log(c.path).get()), c.upath);
    qap::LogPtr none;
    qap__log_create(qap::out(none), "ABC", 4, 2, "path", nullptr);
    EXPECT_EQ(qap_log_upath(none.get()), nullptr);
    EXPECT_EQ(qap_log_msg(none.get(), 3, 8, "l", "m", "f", "x"), 0);  // no file to write
}

TEST(Log, EntriesAreGatedByModuleLevel) {
    TempDir dir;
    auto log = make_log(dir.file("m.log"));
    // The module level is DEBUG, which is 6, so levels 1 to 6 are written and 7 and 8 are dropped.
    for (unsigned level = 1; level <= 8; ++level) {
        qap_log_msg(log.get(), level, QAP_LOG_DEBUG, "lib", "mod", "fn", "level %u", level);
    }
    EXPECT_EQ(entries(dir.file("m-ABC.log")),
              (std::vector<std::string>{".O [level 1]", ".F [level 2]", ".E [level 3]",
                                        ".W [level 4]", ".I [level 5]", ".D [level 6]"}));
}

TEST(Log, StartAndEndIndentAndFailedEndWritesNoLine) {
    TempDir dir;
    auto log = make_log(dir.file("m.log"));
    // The first start writes its line at level 0 and moves to 1, so "inner" gets one step of two
    // spaces. The nested start prints at level 1 and moves to 2. Its end brings the level back to
    // 1, which is why "after" lines up with "inner".
    qap_log_start(log.get(), QAP_LOG_TRACE, 8, "qaplyxbe", "operations", "run_op", "%s", "");
    qap_log_msg(log.get(), QAP_LOG_DEBUG, 8, "qaplyxbe", "operations", "run_op", "inner");
    qap_log_start(log.get(), QAP_LOG_TRACE, 8, "qaplyx", "ks", "qap_ks_load", "%s", "");
    // The 1 before the format marks a failed call: the indentation is still taken back, but no
    // "-T" line is written.
    qap_log_end(log.get(), QAP_LOG_TRACE, 8, "qaplyx", "ks", "qap_ks_load", 1, "%s", "");
    qap_log_msg(log.get(), QAP_LOG_DEBUG, 8, "qaplyxbe", "operations", "run_op", "after");
    qap_log_end(log.get(), QAP_LOG_TRACE, 8, "qaplyxbe", "operations", "run_op", 0, "%s", "");
    // One end more than there were starts still writes its line, and the indentation stays at 0
    // instead of going negative.
    qap_log_end(log.get(), QAP_LOG_TRACE, 8, "qaplyxbe", "operations", "run_op", 0, "%s", "");
    EXPECT_EQ(qap_log_indentlevel(log.get()), 0);
    EXPECT_EQ(entries(dir.file("m-ABC.log")), (std::vector<std::string>{
                                                  "+T qaplyxbe.operations.run_op []",
                                                  "  .D [inner]",
                                                  "  +T qaplyx.ks.qap_ks_load []",
                                                  "  .D [after]",
                                                  "-T qaplyxbe.operations.run_op []",
                                                  "-T qaplyxbe.operations.run_op []",
                                              }));
}

TEST(Log, OverridePathAndOutputTypeByFirstCharacter) {
    TempDir dir;
    auto log = make_log(dir.file("m.log"));
    // The override path is used exactly as given, without inserting the log's name, and the usual
    // file is not even created.
    qap_log_path_override_set(log.get(), dir.file("other.log").c_str());
    EXPECT_EQ(qap_log_msg(log.get(), 3, 8, "l", "m", "f", "x"), 1);
    EXPECT_EQ(entries(dir.file("other.log")), std::vector<std::string>{".E [x]"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("m-ABC.log")));
    // "stdout" and "stderr" start with "s": nothing is written; "none" likewise.
    for (const char* type : {"stdout", "stderr", "none", ""}) {
        auto quiet = make_log(dir.file("q.log"), type);
        EXPECT_EQ(qap_log_msg(quiet.get(), 3, 8, "l", "m", "f", "x"), 0) << type;
    }
    // The directory does not exist, so the file cannot be opened; the call reports 0 entries
    // written and does not stop the process.
    auto unopenable = make_log(dir.file("no/such/dir/x.log"));
    EXPECT_EQ(qap_log_msg(unopenable.get(), 3, 8, "l", "m", "f", "x"), 0);
}

TEST(Log, OutOfRangeLevelShowsW) {
    TempDir dir;
    auto log = make_log(dir.file("m.log"), "path", 0);
    // Level 0 lies below the module level and so passes the gate, but it has no letter of its own
    // and is shown as W.
    qap_log_msg(log.get(), 0, 8, "l", "m", "f", "zero");
    EXPECT_EQ(entries(dir.file("m-ABC.log")), std::vector<std::string>{".W [zero]"});
}

TEST(Log, LevelNames) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {{"off", 1},   {"fatal", 2}, {"err", 3},   {"warn", 4}, {"info", 5}, {"debug", 6},
                 {"trace", 7}, {"all", 8},   {"Debug", 4}, {"x", 4},    {"", 4},     {nullptr, 4}};
    // Names must match in full and in lower case. Whatever else comes in, null included, gives 4,
    // the level of "warn".
    for (const Case& c : cases)
        EXPECT_EQ(qap_log_name2level(c.name), c.level) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(qap_log_level2name(6), "debug");
    EXPECT_STREQ(qap_log_level2name(0), "warn");
    EXPECT_STREQ(qap_log_level2name(9), "warn");
}

// Registered modules live for the process, as the libraries' modules do.
qap::LogModule ks("testlyx", "ks", 2);
qap::LogModule cr("testlyx", "cr", 4);
// This module has the same bit as ks but another library, so its unchanged level shows that the
// library name is matched as well as the bit.
qap::LogModule other("testbase", "xml", 2);

TEST(ModuleRegistry, SetLevelByLibraryAndBits) {
    ks.enroll();
    cr.enroll();
    other.enroll();
    qap_setloglevel("testlyx", 2, QAP_LOG_DEBUG);
    EXPECT_EQ(ks.level(), QAP_LOG_DEBUG);
    EXPECT_EQ(cr.level(), QAP_LOG_WARN);
    EXPECT_EQ(other.level(), QAP_LOG_WARN);
    EXPECT_EQ(qap_loglevel("testlyx", "ks"), QAP_LOG_DEBUG);
    // A mask of 0 selects every module of the library, whatever its bit.
    qap_setloglevel("testlyx", 0, QAP_LOG_INFO);
    EXPECT_EQ(ks.level(), QAP_LOG_INFO);
    EXPECT_EQ(cr.level(), QAP_LOG_INFO);
    EXPECT_EQ(other.level(), QAP_LOG_WARN);
    // Asking about an unknown module is not an error: the level comes back as WARN and the file
    // dump as off.
    EXPECT_EQ(qap_loglevel("testlyx", "nope"), QAP_LOG_WARN);
    EXPECT_EQ(qap_logfiledump("testlyx", "nope"), 0);
    qap_setlogfiledump("testlyx", 4, 1);
    EXPECT_EQ(qap_logfiledump("testlyx", "cr"), 1);
    EXPECT_EQ(qap_logfiledump("testlyx", "ks"), 0);
    qap_setloglevel(nullptr, 0, QAP_LOG_WARN);  // every module of every library
    EXPECT_EQ(other.level(), QAP_LOG_WARN);
    EXPECT_EQ(ks.level(), QAP_LOG_WARN);
}

TEST(ModuleRegistry, RegisteringTwiceKeepsOneRecordWithLaterLevel) {
    int calls = 0;
    // The two callbacks add different amounts, so the final total tells which one ran. It is 10
    // after one level change: the later callback replaced the first, since running both would give
    // 11.
    qap_LogModuleRec* a = qap_initfnloglevel("twice", "m", 1, 5, [&](int) { ++calls; });
    qap_LogModuleRec* b = qap_initfnloglevel("twice", "m", 1, 6, [&](int) { calls += 10; });
    EXPECT_EQ(a, b);
    EXPECT_EQ(qap_loglevel("twice", "m"), 6);
    EXPECT_EQ(calls, 0);  // registration does not call back
    qap_setloglevel("twice", 0, 7);
    EXPECT_EQ(calls, 10);
}

}  // namespace
