// Start-up runs once per process, so the cases that need a process where it has not run yet are
// death tests in the "threadsafe" style, which runs them in a freshly started copy of this program.
#include "base/lib/lib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/cfg/arg.h"
#include "base/cfg/si.h"
#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/err/errdef.h"
#include "base/log/log.h"

namespace {

const char* const revision = "0123456789abcdef0123456789abcdef01234567";

// ASSERT_EQ returns from the enclosing function, so this one has to be void, and a failure here
// does not stop the calling test.
void set_host_info() {
    ASSERT_EQ(
        qap_si_set("qaplyxbe", "QAPDUN qaplyxbe.", "3.1.2", "WIN32: 07-Oct-19 06:02 PM", revision),
        0);
}

// Collects failed checks of a child process and ends it: status 0 when all held.
class ChildChecks {
  public:
    // The child reports through its exit status and stderr, so failures are gathered as text and
    // one run shows all of them.
    void check(bool ok, const char* what) {
        if (!ok) failures_ += std::string(what) + "; ";
    }
    [[noreturn]] void exit() {
        // The text is written first because _Exit runs neither destructors nor atexit handlers.
        std::fputs(failures_.c_str(), stderr);
        std::_Exit(failures_.empty() ? 0 : 1);
    }

  private:
    std::string failures_;
};

// Runs in a child where no software information has been set, which is what makes the first start
// fail.
[[noreturn]] void start_without_software_info() {
    ChildChecks c;
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    c.check(qap_base_init(ctx.get(), 65535) == QAP_ERR_INVALIDSOFTWAREINFO, "code 11027");
    const qap_Err* err = qap_ctx_err(ctx.get());
    c.check(err != nullptr, "error recorded");
    // Without this check a missing error would crash the child and hide the remaining results.
    if (err != nullptr) {
        c.check(std::string(qap_err_msg(err)) == "Failed to initialise BASE library", "message");
        c.check(std::string(qap_err_library(err)) == "qapbase", "library");
        c.check(std::string(qap_err_module(err)) == "lib", "module");
        c.check(std::string(qap_err_function(err)) == "qap_base_init", "function");
        c.check(qap_err_severity(err) == 2, "severity");
        c.check(std::string(qap_err_codename(err)) == "QAP_ERR_INVALIDSOFTWAREINFO", "code name");
    }
    c.check(qap_base_isinited() == 0, "not initialised");
    c.check(qap_arg_count() == 4, "base variables registered on failure too");
    // Start-up counts as run: setting the information now does not help.
    qap_si_set("o", "p", "v", "t", "h");
    // The second call returns 0 although the library is not running, so the return code alone does
    // not tell whether it started; qap_base_isinited does.
    c.check(qap_base_init(ctx.get(), 65535) == 0, "second start returns 0");
    c.check(qap_base_isinited() == 0, "second start does nothing");
    c.exit();
}

TEST(BaseLibDeathTest, StartWithoutSoftwareInfoFailsForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so the exit status decides. The text on stderr is
    // there for whoever reads a failure.
    EXPECT_EXIT(start_without_software_info(), ::testing::ExitedWithCode(0), "");
}

TEST(BaseLibDeathTest, ContractOfStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    EXPECT_DEATH(qap_base_init(ctx.get(), 0), "flags != 0");
    EXPECT_DEATH(qap_base_init(nullptr, 65535), "ctx != NULL");
}

// Start and stop each work once per process, so the whole life of the library is checked in one
// test; split up, the later parts would find it already used.
TEST(BaseLib, StartsOnceAndStopsOnce) {
    // The information must be in place before the start, which otherwise fails for good.
    set_host_info();
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    ASSERT_EQ(qap_base_init(ctx.get(), 65535), 0);
    EXPECT_EQ(qap_base_isinited(), 1);
    // This is the library's own version and has nothing to do with the host's "3.1.2" set above.
    EXPECT_STREQ(qap_base_version(), "3.1.0");
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
    EXPECT_STREQ(qap_errdef_name(QAP_ERR_OK), "QAP_ERR_OK");
    EXPECT_STREQ(qap_errdef_msg(QAP_ERR_INVALIDSOFTWAREINFO), "Invalid or missing Software Info");

    // Every module started and enrolled with its bit ("errsoap" is not started by the library).
    struct Module {
        const char* name;
        int bit;
        bool started;
    } modules[] = {
        {"lib", 1, true},       {"errdef", 2, true},       {"err", 4, true},
        {"xml", 16, true},      {"ctx", 32, true},         {"log", 64, true},
        {"util", 128, true},    {"lst", 256, true},        {"str", 512, true},
        {"crypto", 1024, true}, {"errfn", 2048, true},     {"cfg", 4096, true},
        {"iter", 8192, true},   {"errsoap", 16384, false}, {"si", 65536, true},
        {"pbe", 131072, true},  {"pk", 262144, true},
    };
    for (const Module& m : modules) {
        // The level is set by bit and read back by name, so a module passes only if both were
        // enrolled together. A module that was not started ignores the change and reads as the
        // default, warn.
        qap_setloglevel("qapbase", m.bit, QAP_LOG_TRACE);
        EXPECT_EQ(qap_loglevel("qapbase", m.name),
                  static_cast<int>(m.started ? QAP_LOG_TRACE : QAP_LOG_WARN))
            << m.name;
    }

    struct Variable {
        const char* name;
        const char* defvalue;
        const char* allowed;
        const char* help;
    } variables[] = {
        {"qapbase.log.level", "d", "off|fatal|err|warn|info|debug|trace|all",
         "The log level - only need first letter"},
        {"qapbase.log.indent", "2", nullptr, "The log indent"},
        {"qapbase.log.type", "none", "none|stdout|stderr|path", "Set the log type"},
        {"qapbase.log.path", "messages.log", nullptr, "Set the log path for log type of path"},
    };
    EXPECT_EQ(qap_arg_count(), 4);
    for (const Variable& v : variables) {
        SCOPED_TRACE(v.name);
        const qap_Arg* arg = qap_arg_find(v.name);
        ASSERT_NE(arg, nullptr);
        EXPECT_EQ(qap_arg_flags(arg), 0);
        EXPECT_STREQ(qap_arg_default(arg), v.defvalue);
        EXPECT_STREQ(qap_arg_allowed(arg), v.allowed);
        EXPECT_STREQ(qap_arg_help(arg), v.help);
        // The value stays null until someone sets it; the default is kept apart and not copied in.
        EXPECT_EQ(qap_arg_value(arg), nullptr);
    }
    // A repeated name is refused and the first definition stays, so the default is still "d" and
    // not "x".
    EXPECT_FALSE(qap_arg_register("qapbase.log.level", 1, "x", nullptr, nullptr));
    EXPECT_STREQ(qap_arg_default(qap_arg_find("qapbase.log.level")), "d");

    // A second start does nothing (registering the codes again would stop the process).
    EXPECT_EQ(qap_base_init(ctx.get(), 65535), 0);

    // Planted so that the checks below can show the stop emptying the variables as well.
    qap_base_var_set("t.kept", "1");
    qap_base_deinit();
    EXPECT_EQ(qap_base_isinited(), 0);
    EXPECT_STREQ(qap_errdef_name(QAP_ERR_OK), "");
    EXPECT_EQ(qap_si_info(), nullptr);
    EXPECT_EQ(qap_arg_count(), 0);
    EXPECT_EQ(qap_base_var("t.kept", nullptr), 0);
    // With the registry empty there is no module to take the level, so the look-up falls back to
    // warn.
    qap_setloglevel("qapbase", 16, QAP_LOG_TRACE);
    EXPECT_EQ(qap_loglevel("qapbase", "xml"), static_cast<int>(QAP_LOG_WARN));  // registry emptied

    // Neither runs again in this process.
    set_host_info();
    // Returns 0 without starting, even though valid information is present again.
    EXPECT_EQ(qap_base_init(ctx.get(), 65535), 0);
    EXPECT_EQ(qap_base_isinited(), 0);
    qap_base_deinit();
    // The first stop cleared the software information. This one leaves the values set just above
    // in place, which shows that it did nothing.
    EXPECT_STREQ(qap_si_organisation(), "qaplyxbe");
}

TEST(SoftwareInfo, InfoLineAndMissingFields) {
    set_host_info();
    // The five fields are joined with "|" in the order in which they are passed to qap_si_set.
    EXPECT_STREQ(qap_si_info(),
                 "qaplyxbe|QAPDUN qaplyxbe.|3.1.2|WIN32: 07-Oct-19 06:02 PM|"
                 "0123456789abcdef0123456789abcdef01234567");
    EXPECT_STREQ(qap_si_organisation(), "qaplyxbe");
    EXPECT_STREQ(qap_si_product(), "QAPDUN qaplyxbe.");
    EXPECT_STREQ(qap_si_version(), "3.1.2");
    EXPECT_STREQ(qap_si_timestamp(), "WIN32: 07-Oct-19 06:02 PM");
    EXPECT_STREQ(qap_si_hash(), revision);
    EXPECT_EQ(qap__si_isvalid(), 1);

    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        // Complete information is set before each incomplete call, so the null fields below show
        // that a failed set wipes the earlier values instead of keeping them.
        set_host_info();
        const char* f[5] = {"o", "p", "v", "t", "h"};
        f[missing] = nullptr;
        EXPECT_EQ(qap_si_set(f[0], f[1], f[2], f[3], f[4]), QAP_SI_ERR_MISSING);
        EXPECT_EQ(qap__si_isvalid(), 0);
        for (const char* field : {qap_si_organisation(), qap_si_product(), qap_si_version(),
                                  qap_si_timestamp(), qap_si_hash(), qap_si_info()}) {
            EXPECT_EQ(field, nullptr);
        }
    }
    // An empty field is accepted, unlike a null one, but the information then does not count as
    // valid.
    EXPECT_EQ(qap_si_set("o", "p", "v", "t", ""), 0);
    EXPECT_EQ(qap__si_isvalid(), 0);
}

TEST(BaseVar, SetReplaceAndBorrow) {
    // A null result pointer is allowed and asks only whether the variable exists.
    EXPECT_EQ(qap_base_var("t.none", nullptr), 0);
    qap_base_var_set("t.a", "1");
    qap_base_var_set("t.a", "2");
    const char* value = nullptr;
    EXPECT_EQ(qap_base_var("t.a", &value), 1);
    EXPECT_STREQ(value, "2");
    // `value` still holds "2" from the call above. The out pointer must be null on entry, so
    // callers have to reset it before using it again.
    EXPECT_DEATH(qap_base_var("t.a", &value), "\\*value == NULL");
}

}  // namespace
