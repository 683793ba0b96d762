// Error handling: the per-library handler registry and the report of an error chain, and the
// raise/guard mechanism every module uses.
//
// Raising records an error on the context and throws qap::Raised, which carries only the code;
// nothing else is thrown across modules. Resources are released by destructors while the
// exception travels to the nearest catching member of the guard family below:
//
//   qap::guard      a public entry point (a qap_ twin of a qape_ function, or a host request):
//   trace
//                   start line, earlier errors forgotten, the body run, a raise caught, the code
//                   mapped by the optional `settle`, the chain reported once (innermost first), end
//                   line; returns the code. guard_and_reraise reports the same way and then raises
//                   the code again to the caller's guard.
//   qap::trap       catching inside a raising function: runs the body and returns the code of a
//                   raise (mapped by the optional `settle`), writing no trace line, keeping the
//                   errors on the context and reporting nothing, for the caller to act on the code
//                   and an outer guard to report.
//   qap::TracedStep a named step of a raising function that shows in the trace: start line (and,
//                   unless told otherwise, earlier errors forgotten) where it begins, end line
//                   where it completes; a raise passes through it to the nearest guard or trap.
#pragma once

#include <cstddef>
#include <string>

#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/log/log.h"

// A handler: (context, error, log) -> non-zero when the error was reported. Called with absent
// context and log in release mode, to free the error's custom data.
using qap_ErrFn = int (*)(qap_Ctx* ctx, qap_Err* err, qap_Log* log);

int qap__errh_init();
void qap__errh_deinit();

int qap_errh_sethandler(qap_ErrFn fn, const char* library);
// Reports the context's error chain; `code` must be the head's code (0 without an error).
int qap_errh_handler(qap_Ctx* ctx, int code);
int qap__errh_free(qap_Err* err);

namespace qap {

// The one exception type of the error model.
struct Raised {
    int code;
};

[[noreturn]] void raise(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                        int code, const std::string& msg);
// The message is `format` filled in, cut at `extra` + length(`format`) characters; with `extra` 0
// the format itself is the message.
[[noreturn]] void raisef(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                         int code, std::size_t extra, const char* format, ...) QAP_PRINTF(7, 8);
// Raises with custom data owned by the error (released through the error's handler).
[[noreturn]] void raise_custom(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                               int code, void* custom, const std::string& msg);
// Raises with `msg` over a cause record that holds `cause`: what was wrong in plain words, for the
// log and for whoever asked (the innermost message of a chain is the reason it reports). The cause
// takes the same code.
[[noreturn]] void raise_because(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                                int code, const std::string& msg, const std::string& cause);
// Raises `code` with `msg` over `cause` as a chain of its own, for a caller that knows the whole
// reason better than what was recorded so far: the chain so far is reported first and then
// dropped.
[[noreturn]] void raise_over(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                             int code, const std::string& msg, const std::string& cause);
// Raises the code and message of the context's current error again over a new cause that says the
// whole reason (the old one restated with what this caller knows): the chain so far is reported
// first and then replaced.
[[noreturn]] void raise_restated(qap_Ctx* ctx, const LogModule& mod, const char* function, int line,
                                 const std::string& cause);
// The innermost non-empty message of the chain that `head` leads; empty when there is none.
std::string innermost_cause(const qap_Err* head);
// Travels on with a code whose error is already on the context's chain, or with a bare code to a
// trap in the same function, which records its error before anything leaves the function.
[[noreturn]] void reraise(qap_Ctx* ctx, int code);

namespace detail {

class GuardScope {
  public:
    GuardScope(qap_Ctx* ctx, const LogModule& mod, const char* function) noexcept;
    ~GuardScope();
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;
    // Leaves the guarded region: the frame records whether the body raised.
    void leave(int code) noexcept;
    // Reports the chain and writes the end line; returns `code`.
    int finish(int code) noexcept;

  private:
    qap_Ctx* ctx_;
    const LogModule& mod_;
    const char* function_;
    int saved_depth_;
    bool left_ = false;
};

}  // namespace detail

// Runs `body` under a guard; `settle(code)` maps the caught code (0 when the body returned) before
// the chain is reported, and its result is what the guard returns.
template <class Body, class Settle>
int guard(qap_Ctx* ctx, const LogModule& mod, const char* function, Body&& body,
          Settle&& settle) noexcept {
    detail::GuardScope scope(ctx, mod, function);
    int code = 0;
    try {
        body();
    } catch (const Raised& raised) {
        code = raised.code;
    }
    scope.leave(code);
    return scope.finish(settle(code));
}

template <class Body>
int guard(qap_Ctx* ctx, const LogModule& mod, const char* function, Body&& body) noexcept {
    return guard(ctx, mod, function, static_cast<Body&&>(body), [](int code) { return code; });
}

// Runs `body`, catches its raise and returns `settle(code)` (0 when the body returned); no trace
// lines, earlier errors kept, nothing reported.
template <class Body, class Settle>
int trap(qap_Ctx* ctx, Body&& body, Settle&& settle) noexcept {
    qap_ErrFrame* frame = qap__ctx_ec(ctx);
    const int saved_depth = frame->depth;
    frame->depth = saved_depth + 1;
    int code = 0;
    try {
        body();
    } catch (const Raised& raised) {
        code = raised.code;
    }
    frame->depth = saved_depth;
    frame->failed = code != 0;
    return settle(code);
}

template <class Body>
int trap(qap_Ctx* ctx, Body&& body) noexcept {
    return trap(ctx, static_cast<Body&&>(body), [](int code) { return code; });
}

// Runs `body` under a guard and, when it failed, raises the same code again to the outer guard
// after the chain has been reported.
template <class Body>
void guard_and_reraise(qap_Ctx* ctx, const LogModule& mod, const char* function, Body&& body) {
    int code = guard(ctx, mod, function, static_cast<Body&&>(body));
    if (code != 0) reraise(ctx, code);
}

// A traced step: the trace start line of `function` and, with `clear_errors`, the errors of
// earlier calls forgotten, when the step begins; the end line when its scope is left normally.
// Left by a raise, it writes no end line (as a guard that caught one) and reports nothing: the
// guard that catches the raise does. Its indentation is then undone (Unwind::close), or left open
// (Unwind::keep: the keystore library's load, credential and request steps have always left it
// so, and the trace of every later line of the process keeps that depth).
class TracedStep {
  public:
    enum class Unwind { close, keep };

    TracedStep(qap_Ctx* ctx, const LogModule& mod, const char* function, bool clear_errors = true,
               Unwind unwind = Unwind::close) noexcept;
    ~TracedStep();
    TracedStep(const TracedStep&) = delete;
    TracedStep& operator=(const TracedStep&) = delete;

  private:
    qap_Ctx* ctx_;
    const LogModule& mod_;
    const char* function_;
    int exceptions_;
    Unwind unwind_;
};

}  // namespace qap
