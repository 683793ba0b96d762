/*
 * Tests the error model: code definitions, raising under a guard, the chain of recorded errors,
 * the handlers that report it and the SOAP details an error can carry. A typical test raises
 * inside a guard, then checks the returned code, the chain held by the context and the lines the
 * report left in the log. The log modules and the handler registry are shared by the whole
 * process, so a test that changes a level has to mind the tests after it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/err/errh.h"
#include "base/err/errsoap.h"
#include "tests/support/error_model.h"

namespace {

using qap::test::LoggedCtx;

// The two modules belong to different libraries, so a wrapped chain can cross a library border.
qap::LogModule xmlmod("qapbase", "xml", 0x10);
qap::LogModule lyxmod("qaplyx", "ks", 0x2);

// Lines of the log written by the default handler, without time stamps.
std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> out;
    // The greedy group runs to the last bracket on the line, so brackets inside the text survive:
    // ".E [  reason=[reason]]" yields "  reason=[reason]".
    const std::regex line(R"(\.E \[(.*)\])");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

TEST(ErrDef, RegisteredAndUnregisteredCodes) {
    qap::test::start_error_model();
    EXPECT_STREQ(qap_errdef_name(QAP_ERR_XMLPARSE), "QAP_ERR_XMLPARSE");
    EXPECT_STREQ(qap_errdef_msg(QAP_ERR_XMLPARSE), "Invalid XML");
    EXPECT_STREQ(qap_errdef_library(QAP_ERR_CRYPTO), "qapbase");
    // An unknown code gives empty strings, not null, so callers can print the result directly.
    EXPECT_STREQ(qap_errdef_name(99999), "");
    EXPECT_STREQ(qap_errdef_msg(99999), "");
    // Registering a code a second time stops the process instead of returning an error.
    EXPECT_DEATH(qap_errdef_add(QAP_ERR_XML, "x", "DUP", "dup"),
                 "errcode != QAP_ERR_DUPLICATE_ERRDEF");
}

TEST(Guard, ReturnsZeroAndWritesStartAndEndLines) {
    LoggedCtx ctx;
    // The start and end lines are written at trace level. The module object is shared, so the
    // level is put back at the end of the test.
    xmlmod.set_level(QAP_LOG_TRACE);
    int ran = 0;
    EXPECT_EQ(qap::guard(ctx.get(), xmlmod, "qap_xml_thing", [&] { ++ran; }), 0);
    EXPECT_EQ(ran, 1);
    std::string log = ctx.log_text();
    EXPECT_NE(log.find("+T qapbase.xml.qap_xml_thing []"), std::string::npos) << log;
    EXPECT_NE(log.find("-T qapbase.xml.qap_xml_thing []"), std::string::npos) << log;
    xmlmod.set_level(QAP_LOG_WARN);
}

TEST(Guard, RaiseRecordsTravelsAndIsReportedOnce) {
    LoggedCtx ctx;
    bool after_raise = false;
    int rc = qap::guard(ctx.get(), xmlmod, "outer", [&] {
        // The raise leaves the body at once, so the assignment after it must not run. The line,
        // 42, and the function are the caller's own arguments and come back unchanged from the
        // error.
        qap::raise(ctx.get(), xmlmod, "_load", 42, QAP_ERR_XMLPARSE, "");
        after_raise = true;
    });
    EXPECT_EQ(rc, QAP_ERR_XMLPARSE);
    EXPECT_FALSE(after_raise);
    qap_Err* err = qap_ctx_err(ctx.get());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qap_err_line(err), 42);
    EXPECT_STREQ(qap_err_function(err), "_load");
    EXPECT_STREQ(qap_err_codename(err), "QAP_ERR_XMLPARSE");
    EXPECT_EQ(qap_err_severity(err), 2);
    // The guard's report marked the error as processed, which keeps an outer guard from logging it
    // again.
    EXPECT_NE(qap_err_isprocessed(err), 0);
    EXPECT_EQ(
        error_lines(ctx.log_text()),
        std::vector<std::string>{"qapbase.xml._load: 11018 (QAP_ERR_XMLPARSE: Invalid XML): "});
    // The depth is back at zero although the body was left by a raise, so the guard undoes its own
    // entry on that path too.
    EXPECT_EQ(qap__ctx_ec(ctx.get())->depth, 0);
    EXPECT_EQ(qap__ctx_ec(ctx.get())->failed, 1);
}

// An inner guard reports its chain; the outer guard, mapping the code into its own range,
// reports only what is new, innermost first.
TEST(Guard, WrappedChainReportedInnermostFirstAndNotTwice) {
    LoggedCtx ctx;
    // The mapper records a new error on top of the chain and returns that error's code. Zero must
    // pass through untouched, or a successful body would turn into a failure.
    auto map_to_lyx = [&](int code) {
        if (code == 0) return 0;
        qap_ctx_err_new(ctx.get(), "qaplyx", "ks", "qap_ks_create", 7, 12001, 2, nullptr, "");
        return 12001;
    };
    int rc = qap::guard(
        ctx.get(), lyxmod, "qap_ks_create",
        [&] {
            qap::guard_and_reraise(ctx.get(), xmlmod, "qap_xml_setnodes", [&] {
                qap::raise(ctx.get(), xmlmod, "_load", 1, QAP_ERR_XMLPARSE, "bad");
            });
        },
        map_to_lyx);
    EXPECT_EQ(rc, 12001);
    // The first line comes from the inner guard and the second from the outer one. Code 12001 is
    // not registered, so its name and message are empty, which gives "(: )".
    EXPECT_EQ(error_lines(ctx.log_text()),
              (std::vector<std::string>{
                  "qapbase.xml._load: 11018 (QAP_ERR_XMLPARSE: Invalid XML): bad",
                  "qaplyx.ks.qap_ks_create: 12001 (: ): ",
              }));
    // The newest error is the head, and qap_err_inner leads from it towards the cause.
    qap_Err* head = qap_ctx_err(ctx.get());
    EXPECT_EQ(qap_err_code(head), 12001);
    EXPECT_EQ(qap_err_code(qap_err_inner(head)), QAP_ERR_XMLPARSE);
    EXPECT_NE(qap_err_isprocessed(qap_err_inner(head)), 0);
}

// A cause lies under the error raised with it, and is the reason the chain gives; a caller that
// raises over the chain reports what was recorded so far once and leaves its own reason alone.
TEST(Raise, ACauseIsTheInnermostReasonUntilACallerRaisesOverIt) {
    LoggedCtx ctx;
    std::string first_reason;
    const int rc = qap::guard(ctx.get(), lyxmod, "qap_ks_create", [&] {
        // A trap turns the raise into a return value, so the body goes on. The error stays
        // recorded all the same: it is the first line expected in the log.
        const int inner = qap::trap(
            ctx.get(), [&] { qap::raise(ctx.get(), xmlmod, "_decode", 1, QAP_ERR_B64, ""); });
        EXPECT_EQ(inner, QAP_ERR_B64);
        const int caught = qap::trap(ctx.get(), [&] {
            qap::raise_because(ctx.get(), xmlmod, "_load", 2, QAP_ERR_XMLPARSE, "", "line 3");
        });
        EXPECT_EQ(caught, QAP_ERR_XMLPARSE);
        // Read before raise_over, because from then on the innermost reason is the new caller's
        // "the reason".
        first_reason = qap::innermost_cause(qap_ctx_err(ctx.get()));
        qap::raise_over(ctx.get(), lyxmod, "_check", 3, 12001, "the message", "the reason");
    });
    EXPECT_EQ(rc, 12001);
    EXPECT_EQ(first_reason, "line 3");
    const qap_Err* head = qap_ctx_err(ctx.get());
    EXPECT_STREQ(qap_err_msg(head), "the message");
    EXPECT_EQ(qap::innermost_cause(head), "the reason");
    const std::string b64_line =
        "qapbase.xml._decode: 11007 (QAP_ERR_B64: Failed to decode from or encode to base64): ";
    // raise_because and raise_over each give two lines with the same code, the reason first and
    // the message after it. The base64 error has a single line because it was raised without a
    // reason.
    EXPECT_EQ(error_lines(ctx.log_text()),
              (std::vector<std::string>{
                  b64_line,
                  "qapbase.xml._load: 11018 (QAP_ERR_XMLPARSE: Invalid XML): line 3",
                  "qapbase.xml._load: 11018 (QAP_ERR_XMLPARSE: Invalid XML): ",
                  "qaplyx.ks._check: 12001 (: ): the reason",
                  "qaplyx.ks._check: 12001 (: ): the message",
              }));
}

TEST(Guard, NextGuardedCallForgetsEarlierErrors) {
    LoggedCtx ctx;
    qap::guard(ctx.get(), xmlmod, "a",
               [&] { qap::raise(ctx.get(), xmlmod, "a", 1, QAP_ERR_XML, ""); });
    ASSERT_NE(qap_ctx_err(ctx.get()), nullptr);
    // Entering a guard at depth zero drops the chain of the previous call, so after a success a
    // null error can be relied on.
    EXPECT_EQ(qap::guard(ctx.get(), xmlmod, "b", [] {}), 0);
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
}

TEST(Guard, ResourcesReleasedWhileTheRaiseTravels) {
    LoggedCtx ctx;
    // Counts destructor runs, to show that locals of the body are cleaned up exactly once while
    // the raise passes through.
    struct Resource {
        int* released;
        ~Resource() { ++*released; }
    };
    int released = 0;
    qap::guard(ctx.get(), xmlmod, "f", [&] {
        Resource r{&released};
        qap::raise(ctx.get(), xmlmod, "f", 1, QAP_ERR_XML, "");
    });
    EXPECT_EQ(released, 1);
}

TEST(Raise, FormattedMessageIsCutAtAllowance) {
    LoggedCtx ctx;
    // The whole text would be "[abcdefgh]", ten characters. The limit counts the raw format,
    // placeholder included, so seven remain and the closing bracket is lost.
    qap::guard(ctx.get(), xmlmod, "f",
               [&] { qap::raisef(ctx.get(), xmlmod, "f", 1, QAP_ERR_XML, 3, "[%s]", "abcdefgh"); });
    EXPECT_STREQ(qap_err_msg(qap_ctx_err(ctx.get())),
                 "[abcdef");  // 3 + length("[%s]") = 7 characters
    qap::guard(ctx.get(), xmlmod, "f", [&] {
        const char* literal = "a %s b";  // with no allowance the format is not filled in
        qap::raisef(ctx.get(), xmlmod, "f", 1, QAP_ERR_XML, 0, literal);
    });
    EXPECT_STREQ(qap_err_msg(qap_ctx_err(ctx.get())), "a %s b");
}

TEST(Raise, OutsideAnyGuardIsAContractViolation) {
    LoggedCtx ctx;
    // A raise needs an enclosing guard or trap to receive it. Without one the check on the depth
    // stops the process.
    EXPECT_DEATH(qap::raise(ctx.get(), xmlmod, "f", 1, QAP_ERR_XML, ""), "depth > 0");
}

TEST(Handler, NothingToReportAndReportingContract) {
    LoggedCtx ctx;
    // Code 0 with no recorded error is the success case and writes nothing.
    EXPECT_EQ(qap_errh_handler(ctx.get(), 0), 0);
    EXPECT_EQ(ctx.log_text(), "");
    qap_ctx_err_new(ctx.get(), "qapbase", "xml", "f", 1, QAP_ERR_XML, 2, nullptr, "");
    // The code passed in must be that of the newest error; a mismatch stops the process.
    EXPECT_DEATH(qap_errh_handler(ctx.get(), QAP_ERR_XMLPARSE), "qap_err_code\\(err\\) == errcode");
    // The library already has a handler from the set-up, so the second one is turned down with a
    // code, unlike a repeated errdef, which is fatal.
    EXPECT_EQ(qap_errh_sethandler([](qap_Ctx*, qap_Err*, qap_Log*) { return 1; }, "qapbase"),
              QAP_ERR_DUPLICATE_ERRHANDLER);
}

TEST(Handler, LogSwitchedOffLeavesErrorsUnprocessed) {
    LoggedCtx ctx;
    // 0x800 is 2048, the bit that lib_test.cpp lists for "errfn". Reporting depends on that
    // module's level and not on the level of the module that raised.
    qap_setloglevel("qapbase", 0x800, QAP_LOG_OFF);
    int rc = qap::guard(ctx.get(), xmlmod, "f",
                        [&] { qap::raise(ctx.get(), xmlmod, "f", 1, QAP_ERR_XML, ""); });
    EXPECT_EQ(rc, QAP_ERR_XML);
    EXPECT_EQ(qap_err_isprocessed(qap_ctx_err(ctx.get())), 0);
    EXPECT_EQ(ctx.log_text(), "");
    // The level has to be restored before the retry below, and for the tests that run later in
    // this process.
    qap_setloglevel("qapbase", 0x800, QAP_LOG_ALL);
    EXPECT_NE(qap_errh_handler(ctx.get(), QAP_ERR_XML), 0);  // a later report tries again
}

TEST(Handler, LibraryHandlerIsUsedForItsErrors) {
    LoggedCtx ctx;
    // Static, because the handler is passed as a plain function and its lambda therefore cannot
    // capture anything.
    static int seen = 0;
    qap_errh_sethandler(
        [](qap_Ctx*, qap_Err* e, qap_Log*) {
            seen = qap_err_code(e);
            return 1;
        },
        "ownlib");
    // The library name stored in the error picks the handler. The log stays empty because this
    // handler writes nothing and the default one is not used as well.
    qap_ctx_err_new(ctx.get(), "ownlib", "m", "f", 1, 555, 2, nullptr, "");
    qap_errh_handler(ctx.get(), 555);
    EXPECT_EQ(seen, 555);
    EXPECT_EQ(ctx.log_text(), "");
}

TEST(ErrSoap, CodesCursorAndReleaseWithError) {
    LoggedCtx ctx;
    // Library start-up does not start this module, so the test does it before using SOAP errors.
    qap__errsoap_init();
    qap_ErrSoap* soap = nullptr;
    qap_errsoap_createassign(ctx.get(), &soap, "detail", std::nullopt, "reason", 2);
    ASSERT_NE(soap, nullptr);
    EXPECT_EQ(qap_errsoap_issoaperr(soap), 1);
    qap_errsoap_code_addassign(ctx.get(), soap, "soap:Sender", "ns1", 0);
    qap_errsoap_code_addassign(ctx.get(), soap, std::nullopt, std::nullopt, 1);
    // These two calls share a cursor kept in the object: the first one sets it to the start, each
    // next one moves it, and null marks the end.
    EXPECT_STREQ(qap_errsoap_code_value(qap_errsoap_code_firstv(soap)), "soap:Sender");
    ASSERT_NE(qap_errsoap_code_nextv(soap), nullptr);
    EXPECT_EQ(qap_errsoap_code_nextv(soap), nullptr);
    qap::IteratorPtr it;
    // The iterator has a position of its own, so it visits both codes although the object's cursor
    // is already at the end.
    qap_errsoap_code_iterator(soap, qap::out(it));
    EXPECT_NE(qap_iter_firstv(it.get()), nullptr);
    EXPECT_NE(qap_iter_nextv(it.get()), nullptr);
    EXPECT_EQ(qap_iter_nextv(it.get()), nullptr);

    // The error owns the object; reporting prints its details, clearing the chain releases it
    // (the sanitizer build proves the release).
    qap::guard(ctx.get(), xmlmod, "f", [&] {
        qap::raise_custom(ctx.get(), xmlmod, "soapcall", 1, QAP_ERR_NET_SOAP, soap, "fault");
    });
    const std::string first =
        "qapbase.xml.soapcall: 11024 (QAP_ERR_NET_SOAP: Network SOAP error returned by remote "
        "client): fault";
    // The error's own line comes first, then the details, each as a separate log entry. The second
    // code was added with neither value nor namespace and prints as empty brackets.
    EXPECT_EQ(error_lines(ctx.log_text()),
              (std::vector<std::string>{
                  first, "SOAP response error details", "  reason=[reason]", "  detail=[detail]",
                  "  code: value=[soap:Sender]; ns=[ns1]", "  code: value=[]; ns=[]"}));
    // `soap` goes away with the chain and must not be used or freed after this.
    qap_ctx_err_clear(ctx.get());
}

TEST(ErrSoap, NoCodesAndForeignData) {
    LoggedCtx ctx;
    qap_ErrSoap* soap = nullptr;
    qap_errsoap_createassign(ctx.get(), &soap, std::nullopt, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(qap_errsoap_code_firstv(soap), nullptr);
    // Starts with a pointer to a string, but not the one that marks a SOAP error, so it must be
    // recognised as foreign.
    const char* other[] = {"not-an-iid"};
    EXPECT_EQ(qap_errsoap_issoaperr(other), 0);
    EXPECT_EQ(qap_errsoap_issoaperr(nullptr), 0);
    // This object was not handed to an error, so the test frees it itself. The null result lets a
    // caller overwrite its pointer in the same statement.
    EXPECT_EQ(qap_errsoap_free(soap), nullptr);
}

}  // namespace
