// Error handlers, chain reports, raising and guards (module "errfn").
#include "base/err/errh.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "base/core/assert.h"
#include "base/err/errdef.h"
#include "base/err/errsoap.h"

namespace {

// Carries an error from the place that raises it to the guard that reports it. The raise functions
// record the error on the context and then throw Raised; a guard starts with an empty chain,
// counts itself in the context's error frame and, when it finishes, has the chain reported
// innermost error first. The handler for each error is looked up by the library that raised it, in
// a table shared by the whole process, with the default handler as fallback. Raising is allowed
// only while a guard is active.
qap::LogModule mod("qapbase", "errfn", 0x800);

// Absent before qap__errh_init and after qap__errh_deinit; lookups then give the default handler,
// while registering asserts.
std::optional<std::map<std::string, qap_ErrFn>> handlers;

int _default_errfn(qap_Ctx* ctx, qap_Err* err, qap_Log* log) {
    (void)ctx;
    // This test comes first because qap__errh_free passes a null context and a null log: for a
    // deleted error the only work is to release its custom data.
    if (qap_err_isdeleted(err)) {
        if (qap_err_code(err) == QAP_ERR_NET_SOAP) {
            qap_errsoap_free(static_cast<qap_ErrSoap*>(qap_err_custom(err)));
        }
        return 1;
    }
    const char* fn = "_default_errfn";
    const unsigned lvl = mod.level();
    // The result becomes the error's processed mark in report(), so 0 leaves the error open to
    // another report.
    int written = qap_log_msg(log, QAP_LOG_ERR, lvl, "qapbase", "errfn", fn,
                              "%s.%s.%s: %d (%s: %s): %s", qap_err_library(err),
                              qap_err_module(err), qap_err_function(err), qap_err_code(err),
                              qap_err_codename(err), qap_err_codemsg(err), qap_err_msg(err));
    // What the custom pointer refers to depends on the code, so it is used as SOAP details only
    // after the code has been checked.
    auto* soap = static_cast<qap_ErrSoap*>(qap_err_custom(err));
    if (qap_err_code(err) == QAP_ERR_NET_SOAP && soap != nullptr) {
        auto line = [&](const char* format, const char* value) {
            qap_log_msg(log, QAP_LOG_ERR, lvl, "qapbase", "errfn", fn, format, value);
        };
        line("%s", "SOAP response error details");
        if (qap_errsoap_reason(soap)) line("  reason=[%s]", qap_errsoap_reason(soap));
        if (qap_errsoap_node(soap)) line("  node=[%s]", qap_errsoap_node(soap));
        if (qap_errsoap_detail(soap)) line("  detail=[%s]", qap_errsoap_detail(soap));
        for (qap_ErrSoapCode* c = qap_errsoap_code_firstv(soap); c != nullptr;
             c = qap_errsoap_code_nextv(soap)) {
            const char* value = qap_errsoap_code_value(c);
            const char* ns = qap_errsoap_code_ns(c);
            // A null argument for %s is undefined, hence the empty strings.
            qap_log_msg(log, QAP_LOG_ERR, lvl, "qapbase", "errfn", fn,
                        "  code: value=[%s]; ns=[%s]", value ? value : "", ns ? ns : "");
        }
    }
    return written;
}

qap_ErrFn handler_for(const qap_Err* err) {
    if (handlers) {
        auto it = handlers->find(qap_err_library(err));
        if (it != handlers->end()) return it->second;
    }
    return _default_errfn;
}

// Reports `err` after its inner chain; already processed errors (and their inner chains) are
// skipped, so an error is reported once.
int report(qap_Ctx* ctx, qap_Err* err) {
    if (err == nullptr || qap_err_isprocessed(err) != 0) return 0;
    // The recursion comes before the handler call, so the root cause is reported first and the
    // head last. Its result is dropped: the caller learns only how the head fared.
    report(ctx, qap_err_inner(err));
    int result = handler_for(err)(ctx, err, qap_ctx_log(ctx));
    qap_err_setisprocessed(err, result);
    return result;
}

}  // namespace

int qap__errh_init() {
    // A repeated call must stop here, since emplace() would discard the handlers registered so
    // far.
    if (handlers) return 0;
    mod.enroll();
    handlers.emplace();
    return qap_errh_sethandler(_default_errfn, "qapbase");
}

void qap__errh_deinit() {
    handlers.reset();
}

int qap_errh_sethandler(qap_ErrFn fn, const char* library) {
    QAP_ASSERT(handlers.has_value());
    QAP_ASSERT(fn != nullptr && library != nullptr);
    // The first handler registered for a library stays; a second one is refused with the duplicate
    // code and does not replace it.
    return handlers->emplace(library, fn).second ? 0 : QAP_ERR_DUPLICATE_ERRHANDLER;
}

// The code must agree with the chain: 0 when no error is recorded, else the code of the head.
int qap_errh_handler(qap_Ctx* ctx, int errcode) {
    QAP_ASSERT(ctx != NULL);
    qap_Err* err = qap_ctx_err(ctx);
    if (err == nullptr) {
        QAP_ASSERT(err == NULL && errcode == 0);
        return 0;
    }
    QAP_ASSERT(qap_err_code(err) == errcode);
    return report(ctx, err);
}

int qap__errh_free(qap_Err* err) {
    int result = handler_for(err)(nullptr, err, nullptr);
    qap_err_setisprocessed(err, result);
    return result;
}

namespace qap {

namespace {

[[noreturn]] void travel(qap_Ctx* ctx, int code) {
    qap_ErrFrame* frame = qap__ctx_ec(ctx);
    QAP_ASSERT(frame->depth > 0);  // raising outside every guard is a programming error
    // The error must already be on the context by now, because the guard's final report compares
    // its code with the head's.
    frame->code = code;
    throw Raised{code};
}

}  // namespace

void raise(qap_Ctx* ctx, const LogModule& m, const char* function, int line, int code,
           const std::string& msg) {
    qap_ctx_err_new(ctx, m.library(), m.name(), function, line, code, 2, nullptr, msg.c_str());
    travel(ctx, code);
}

void raisef(qap_Ctx* ctx, const LogModule& m, const char* function, int line, int code,
            std::size_t extra, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qap_ctx_err_vnewv(ctx, m.library(), m.name(), function, line, code, 2, nullptr, extra, format,
                      args);
    // travel() throws and does not return, so va_end has to come before it.
    va_end(args);
    travel(ctx, code);
}

void raise_custom(qap_Ctx* ctx, const LogModule& m, const char* function, int line, int code,
                  void* custom, const std::string& msg) {
    qap_ctx_err_new(ctx, m.library(), m.name(), function, line, code, 2, custom, msg.c_str());
    travel(ctx, code);
}

void raise_because(qap_Ctx* ctx, const LogModule& m, const char* function, int line, int code,
                   const std::string& msg, const std::string& cause) {
    // Two records with the same code: the cause goes in first and becomes the inner error of the
    // message, so a report shows the cause before the message.
    qap_ctx_err_new(ctx, m.library(), m.name(), function, line, code, 2, nullptr, cause.c_str());
    raise(ctx, m, function, line, code, msg);
}

void raise_over(qap_Ctx* ctx, const LogModule& m, const char* function, int line, int code,
                const std::string& msg, const std::string& cause) {
    if (const qap_Err* head = qap_ctx_err(ctx)) {
        // The older chain is reported before it is released, so its errors are not lost; the new
        // chain then holds just the cause and the message.
        qap_errh_handler(ctx, qap_err_code(head));
        qap_ctx_err_clear(ctx);
    }
    raise_because(ctx, m, function, line, code, msg, cause);
}

void raise_restated(qap_Ctx* ctx, const LogModule& m, const char* function, int line,
                    const std::string& cause) {
    const qap_Err* head = qap_ctx_err(ctx);
    QAP_ASSERT(head != NULL);
    // The code and a copy of the message are taken now, because raise_over releases the chain that
    // head belongs to.
    const int code = qap_err_code(head);
    const std::string msg = qap_err_msg(head) != nullptr ? qap_err_msg(head) : "";
    raise_over(ctx, m, function, line, code, msg, cause);
}

std::string innermost_cause(const qap_Err* head) {
    std::string cause;
    for (const qap_Err* err = head; err != nullptr; err = qap_err_inner(err)) {
        const char* msg = qap_err_msg(err);
        // Each non-empty message overwrites the one before: "save failed", "disk full", "" from
        // the head inwards gives "disk full". With no chain the result is empty.
        if (msg != nullptr && *msg != '\0') cause = msg;
    }
    return cause;
}

// Adds no record, so the chain that is already on the context travels on to the next guard; the
// code should be that of its head.
void reraise(qap_Ctx* ctx, int code) {
    travel(ctx, code);
}

namespace detail {

GuardScope::GuardScope(qap_Ctx* ctx, const LogModule& m, const char* function) noexcept
    : ctx_(ctx), mod_(m), function_(function), saved_depth_(qap__ctx_ec(ctx)->depth) {
    m.start(qap_ctx_log(ctx), function);
    // An error left from earlier work would make the final report's code check fail, so the body
    // starts with none.
    qap_ctx_err_clear(ctx);
    qap__ctx_ec(ctx)->depth = saved_depth_ + 1;
}

GuardScope::~GuardScope() {
    // Has an effect only when leave() has not run yet; the depth is then restored on this path too
    // and the body counts as not failed.
    leave(0);
}

void GuardScope::leave(int code) noexcept {
    // Only the first call counts, so the destructor cannot overwrite a failure already noted.
    if (left_) return;
    left_ = true;
    qap_ErrFrame* frame = qap__ctx_ec(ctx_);
    // Restores the saved value instead of counting down: a guard entered at depth 2 runs its body
    // at 3 and goes back to 2.
    frame->depth = saved_depth_;
    frame->failed = code != 0;
}

int GuardScope::finish(int code) noexcept {
    // Expects the code of the chain's head, or 0 with an empty chain; the errors are reported
    // before the trace is ended.
    qap_errh_handler(ctx_, code);
    mod_.end(qap_ctx_log(ctx_), function_, code != 0);
    return code;
}

}  // namespace detail

TracedStep::TracedStep(qap_Ctx* ctx, const LogModule& m, const char* function, bool clear_errors,
                       Unwind unwind) noexcept
    : ctx_(ctx),
      mod_(m),
      function_(function),
      exceptions_(std::uncaught_exceptions()),
      unwind_(unwind) {
    m.start(qap_ctx_log(ctx), function);
    if (clear_errors) qap_ctx_err_clear(ctx);
}

TracedStep::~TracedStep() {
    const bool raised = std::uncaught_exceptions() > exceptions_;
    // With Unwind::keep a step left by an exception gets no end call; a normal exit still does.
    if (raised && unwind_ == Unwind::keep) return;
    mod_.end(qap_ctx_log(ctx_), function_, raised);
}

}  // namespace qap
