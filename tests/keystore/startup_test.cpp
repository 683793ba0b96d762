// Start-up and tear-down of the keystore library. Both run once per process, so every case runs in
// a freshly started copy of this program (death tests in the "threadsafe" style) with its own
// environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/cfg/si.h"
#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/err/errdef.h"
#include "base/lib/lib.h"
#include "base/log/log.h"
#include "keystore/lib.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

// Collects failed checks of a child process and ends it: status 0 when all held.
class ChildChecks {
  public:
    void check(bool ok, const std::string& what) {
        if (!ok) failures_ += what + "; ";
    }
    [[noreturn]] void exit() {
        std::fputs(failures_.c_str(), stderr);
        std::_Exit(failures_.empty() ? 0 : 1);
    }

  private:
    std::string failures_;
};

std::string text(const char* s) {
    return s != nullptr ? s : "(absent)";
}

// A started base library with a context; the environment is set first.
struct Started {
    qap::CtxPtr ctx;
    Started(const char* appdata, const char* userprofile, const char* home) {
        set_or_unset("APPDATA", appdata);
        set_or_unset("USERPROFILE", userprofile);
        set_or_unset("HOME", home);
        qap_si_set("qaplyxbe", "QAPDUN qaplyxbe.", "3.1.2", "WIN32: 07-Oct-19 06:02 PM", "0");
        qap_ctx_create(qap::out(ctx));
        if (qap_base_init(ctx.get(), 65535) != 0) std::_Exit(2);
    }
    static void set_or_unset(const char* name, const char* value) {
        qap::test::set_env(name, value);
    }
};

struct DirCase {
    const char* what;
    const char* appdata;
    const char* userprofile;
    const char* home;
    const char* datadir;
    const char* expected_dir;  // absent: start-up is refused
};

const DirCase dir_cases[] = {
    {"APPDATA first, backslashes turned", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u",
     "/home/u", nullptr, "C:/Users/u/AppData/Roaming/QAPDUN"},
    {"USERPROFILE without APPDATA", nullptr, "C:\\Users\\u", "/home/u", nullptr,
     "C:/Users/u/QAPDUN"},
    {"an empty APPDATA counts as unset", "", "C:\\Users\\u", nullptr, nullptr, "C:/Users/u/QAPDUN"},
    {"HOME last", nullptr, nullptr, "/home/u", nullptr, "/home/u/QAPDUN"},
    {"the data directory wins over the environment", "C:\\AppData", nullptr, nullptr,
     "D:\\data\\lyx", "D:/data/lyx/QAPDUN"},
};

class DefaultDirDeathTest : public ::testing::TestWithParam<DirCase> {};

[[noreturn]] void start_and_check_dir(const DirCase& c) {
    ChildChecks checks;
    Started base(c.appdata, c.userprofile, c.home);
    if (c.expected_dir == nullptr) {
        checks.check(qap_lyx_init_ex(base.ctx.get(), 65535, c.datadir) == QAP_ERR_INIT,
                     "start-up refused");
        checks.check(qap_lyx_default_kspath() == nullptr, "no keystore path");
        checks.exit();
    }
    checks.check(qap_lyx_init_ex(base.ctx.get(), 65535, c.datadir) == 0, "start-up returns 0");
    checks.check(qap_ctx_err(base.ctx.get()) == nullptr, "no error recorded");
    checks.check(text(qap_lyx_default_dir()) == c.expected_dir,
                 "default dir " + text(qap_lyx_default_dir()));
    checks.check(text(qap_lyx_default_kspath()) == std::string(c.expected_dir) + "/keystore.xml",
                 "default keystore path " + text(qap_lyx_default_kspath()));
    checks.exit();
}

TEST_P(DefaultDirDeathTest, ComesFromTheFirstSourceSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_and_check_dir(GetParam()), ::testing::ExitedWithCode(0), "")
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Sources, DefaultDirDeathTest, ::testing::ValuesIn(dir_cases));

struct RefusedCase {
    const char* what;
    const char* appdata;
    std::size_t datadir_len;  // 0: no data directory given
};

const RefusedCase refused_cases[] = {
    {"no directory variable set", nullptr, 0},
    {"a data directory of 240 characters", nullptr, 240},
    {"an APPDATA of 240 characters", "", 0},
};

class RefusedStartDeathTest : public ::testing::TestWithParam<RefusedCase> {};

[[noreturn]] void start_refused(const RefusedCase& c) {
    ChildChecks checks;
    const std::string long_dir = "/" + std::string(239, 'd');
    Started base(c.appdata != nullptr ? long_dir.c_str() : nullptr, nullptr, nullptr);
    const std::string datadir = "/" + std::string(c.datadir_len > 0 ? c.datadir_len - 1 : 0, 'x');
    int rc = qap_lyx_init_ex(base.ctx.get(), 65535, c.datadir_len > 0 ? datadir.c_str() : nullptr);
    checks.check(rc == QAP_ERR_INIT, "code " + std::to_string(rc));
    const qap_Err* err = qap_ctx_err(base.ctx.get());
    checks.check(err != nullptr, "error recorded");
    if (err != nullptr) {
        checks.check(qap_err_code(err) == QAP_ERR_INIT, "error code");
        checks.check(std::string(qap_err_msg(err)) == "Failed to initialise LYX library",
                     "message");
        checks.check(std::string(qap_err_library(err)) == "qaplyx", "library");
        checks.check(std::string(qap_err_module(err)) == "lib", "module");
        checks.check(std::string(qap_err_function(err)) == "qap_lyx_init", "function");
        checks.check(qap_err_severity(err) == 2, "severity");
    }
    checks.check(qap_lyx_default_kspath() == nullptr, "no keystore path");
    // The first call counts even when it failed.
    qap::test::set_env("APPDATA", "/ok");
    checks.check(qap_lyx_init(base.ctx.get(), 65535) == 0, "second start-up returns 0");
    checks.check(qap_lyx_default_kspath() == nullptr, "second start-up does nothing");
    checks.exit();
}

TEST_P(RefusedStartDeathTest, ReportsAnErrorAndStaysDown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_refused(GetParam()), ::testing::ExitedWithCode(0), "") << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStartDeathTest, ::testing::ValuesIn(refused_cases));

[[noreturn]] void start_at_the_length_limit() {
    ChildChecks checks;
    Started base(nullptr, nullptr, nullptr);
    const std::string datadir = "/" + std::string(238, 'x');  // 239 characters
    checks.check(qap_lyx_init_ex(base.ctx.get(), 65535, datadir.c_str()) == 0, "accepted");
    checks.check(text(qap_lyx_default_dir()) == datadir + "/QAPDUN", "default dir");
    checks.exit();
}

TEST(StartupDeathTest, AcceptsADirectoryOf239Characters) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_at_the_length_limit(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void start_twice_and_stop_twice() {
    ChildChecks checks;
    Started base("/first", nullptr, nullptr);
    qap_Ctx* ctx = base.ctx.get();
    checks.check(qap_lyx_init(ctx, 0xFFFF) == 0, "start-up");
    qap::test::set_env("APPDATA", "/second");
    checks.check(qap_lyx_init_ex(ctx, 0xFFFF, "/third") == 0, "second start-up returns 0");
    checks.check(text(qap_lyx_default_dir()) == "/first/QAPDUN", "second start-up changes nothing");

    // Every module of the library was started and enrolled with its bit.
    const struct {
        const char* name;
        int bit;
    } modules[] = {{"lib", 1}, {"ks", 2}, {"cr", 4}, {"crr", 8}, {"ksprop", 32}};
    for (const auto& m : modules) {
        qap_setloglevel("qaplyx", m.bit, QAP_LOG_TRACE);
        checks.check(qap_loglevel("qaplyx", m.name) == static_cast<int>(QAP_LOG_TRACE),
                     std::string("module ") + m.name);
    }

    // The library's codes are registered (12023 is not), including the two the table leaves open.
    const struct {
        int code;
        const char* name;
        const char* msg;
    } defs[] = {
        {12001, "QAP_LYX_ERR_GENERAL", "For errors not otherwise specified"},
        {12006, "QAP_LYX_ERR_NETTIMEOUT",
         "A network time has occured trying to connect to a remote service"},
        {12013, "QAP_LYX_ERR_BADPWD", "Bad password"},
        {12022, "QAP_LYX_ERR_RENEW_NOTAVAILABLE",
         "Renewal not available for the given Certficate Authority (e.g. in a test environment)"},
        {12023, "", ""},
        {12024, "QAP_LYX_ERR_CHECKDATA",
         "Issued certificate lacks the subject names the credential needs"},
        {12025, "QAP_LYX_ERR_PWD",
         "Password processing failed with possible corrupted P8 - see also QAP_LYX_ERR_BADPWD"},
    };
    for (const auto& d : defs) {
        checks.check(std::string(qap_errdef_name(d.code)) == d.name, std::to_string(d.code));
        checks.check(std::string(qap_errdef_msg(d.code)) == d.msg, std::to_string(d.code));
    }
    for (int code = 12001; code <= 12025; ++code) {
        const bool defined = *qap_errdef_name(code) != '\0';
        checks.check(defined == (code != 12023), "definition of " + std::to_string(code));
        if (defined) {
            checks.check(std::string(qap_errdef_library(code)) == "qaplyx", "library");
        }
    }

    qap_lyx_deinit();
    checks.check(qap_lyx_default_kspath() == nullptr, "keystore path released");
    checks.check(text(qap_lyx_default_dir()) == "/first/QAPDUN", "default dir kept");
    qap_lyx_deinit();
    checks.check(qap_lyx_version() == std::string("3.0.1"), "version");
    checks.exit();
}

TEST(StartupDeathTest, StartsOnceAndStopsOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_twice_and_stop_twice(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void load_and_save_default_keystore() {
    ChildChecks checks;
    qap::test::TempDir dir;
    Started base(nullptr, nullptr, nullptr);
    qap_Ctx* ctx = base.ctx.get();
    checks.check(qap_lyx_init_ex(ctx, 65535, dir.text().c_str()) == 0, "start-up");
    const std::string path = dir.file("QAPDUN/keystore.xml");

    qap::StringPtr loaded;
    checks.check(qap_lyx_loadks(ctx, qap::out(loaded), nullptr, "") == QAP_ERR_FILEOPEN,
                 "missing file");
    const qap_Err* err = qap_ctx_err(ctx);
    checks.check(err != nullptr &&
                     std::string(qap_err_msg(err)) == "Failed to load keystore file '" + path + "'",
                 "message names the default path");
    checks.check(!loaded, "nothing loaded");

    std::filesystem::create_directory(dir.file("QAPDUN"));
    checks.check(qap_lyx_saveks(ctx, "<credentialStore/>", "", nullptr) == 0, "saved");
    checks.check(qap::test::read_file(path) == "<credentialStore/>", "written to the default path");
    checks.check(qap_lyx_loadks(ctx, qap::out(loaded), nullptr, nullptr) == 0, "loaded");
    checks.check(qap::view(loaded.get()) == "<credentialStore/>", "loaded text");
    checks.exit();
}

TEST(StartupDeathTest, FileHelpersDefaultToTheDefaultKeystorePath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_and_save_default_keystore(), ::testing::ExitedWithCode(0), "");
}

TEST(StartupDeathTest, ContractOfStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    // The base library is not started in this process.
    EXPECT_DEATH(qap_lyx_init(ctx.get(), 65535), "qap_base_isinited\\(\\) != 0");
    EXPECT_DEATH(qap_lyx_init(ctx.get(), 0x10000), "\\(flags & 0xFFFF\\) != 0");
    EXPECT_DEATH(qap_lyx_init(nullptr, 65535), "ctx != NULL");
}

}  // namespace
