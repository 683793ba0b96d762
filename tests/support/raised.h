// Running code that raises under a guard in a test, and reading back what was raised.
#pragma once

#include <ostream>
#include <string>

#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/err/errh.h"

namespace qap::test {

// Runs `body` under a guard of a test module; returns the guard's code (0 when nothing raised).
template <class Body>
int guarded(qap_Ctx* ctx, Body&& body) {
    static const LogModule test_module("test", "test", 0);
    return guard(ctx, test_module, "test", static_cast<Body&&>(body));
}

// The context's newest error: code, "library.module.function", message and severity; all empty
// without one.
struct RecordedError {
    int code = 0;
    std::string where;
    std::string msg;
    int severity = 0;

    bool operator==(const RecordedError&) const = default;
};

inline RecordedError head_error(qap_Ctx* ctx) {
    qap_Err* err = qap_ctx_err(ctx);
    if (err == nullptr) return {};
    return {
        qap_err_code(err),
        std::string(qap_err_library(err)) + "." + qap_err_module(err) + "." + qap_err_function(err),
        qap_err_msg(err), qap_err_severity(err)};
}

inline std::ostream& operator<<(std::ostream& os, const RecordedError& r) {
    return os << r.code << " " << r.where << " \"" << r.msg << "\" severity " << r.severity;
}

}  // namespace qap::test
