// Starting and stopping the libraries.
#include "lifecycle.h"

#include <cstdio>
#include <cstring>

#include "base/cfg/si.h"
#include "base/err/errh.h"
#include "base/lib/lib.h"
#include "host/constants.h"
#include "keystore/lib.h"
#include "modules.h"
#include "replies.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr int init_flags = 65535;

// Which libraries a start-up got as far as starting.
struct Started {
    bool base = false;
    bool lyx = false;
};

void stop(HostState& s, Started started) {
    s.boot = Boot::stopped;
    // The pair's keystore goes while its library still runs.
    s.pending.reset();
    if (started.lyx) qap_lyx_deinit();
    // The context and the configuration hold parser state; they go before the base library stops
    // the parser.
    s.g_ctx.reset();
    deinit_settings(s.g_config, s.g_cfgmgr);
    if (started.base) qap_base_deinit();
}

// Start-up failures have no reply of their own beyond the code; the error chain goes to the error
// stream, which the browser keeps.
void report_start_failure(qap_Ctx* ctx, int code) {
    std::fprintf(stderr, "qaplyxbe: start-up failed with %d\n", code);
    for (qap_Err* err = qap_ctx_err(ctx); err != nullptr; err = qap_err_inner(err)) {
        std::fprintf(stderr, "qaplyxbe:   %s.%s.%s: %d: %s\n", qap_err_library(err),
                     qap_err_module(err), qap_err_function(err), qap_err_code(err),
                     qap_err_msg(err));
    }
    std::fflush(stderr);
}

// Starts the libraries, the host's modules and its settings; returns 0, or the code of the step
// that failed after stopping what had started, with its reason in `why`.
int start_up(HostState& s, const char* text, std::string& why) {
    qap_si_set(si_organisation, si_product, version, build_text, source_revision);
    qap_ctx_create(qap::out(s.g_ctx));
    qap_Ctx* ctx = s.g_ctx.get();
    Started started;
    int code = qap_base_init(ctx, init_flags);
    started.base = code == 0;
    if (code == 0) {
        code = qap_lyx_init(ctx, init_flags);
        started.lyx = true;
    }
    if (code == 0) {
        qap__operations_init();
        qap__supporting_init();
        const char* directory = std::strstr(text, "location") ? "./" : qap_lyx_default_dir();
        code = qap::guard(ctx, mod, "init_settings", [&] {
            s.g_config = init_settings(s.settings, directory, ctx, s.g_cfgmgr);
        });
    }
    if (code != 0) {
        report_start_failure(ctx, code);
        why = qap::innermost_cause(qap_ctx_err(ctx));
        if (why.empty())
            why = "The host's libraries could not be started (code " + std::to_string(code) + ").";
        stop(s, started);
        return code;
    }
    s.boot = Boot::running;
    return 0;
}

}  // namespace

std::optional<std::string> boot_refusal(HostState& s, const char* text) {
    switch (s.boot) {
        case Boot::running:
            return std::nullopt;
        case Boot::stopped:
            return init_failure_reply(
                -1,
                "The host's libraries are not running in this process: their start failed "
                "or \"destroy\" stopped them. Open a new port to start a new host.");
        case Boot::not_started:
            break;
    }
    std::string why;
    const int code = start_up(s, text, why);
    if (code != 0) return init_failure_reply(code, why);
    return std::nullopt;
}

void tear_down(HostState& s) {
    stop(s, Started{true, true});
}

}  // namespace qap::host
