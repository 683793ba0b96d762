// Dispatch (module "operations"): what a request text is answered with.
#include "host/dispatch.h"

#include <cstring>
#include <optional>
#include <utility>

#include "base/err/errh.h"
#include "console_trace.h"
#include "host/errors.h"
#include "lifecycle.h"
#include "masked_request.h"
#include "modules.h"
#include "operation_table.h"
#include "replies.h"
#include "reply_limit.h"
#include "request_parsing.h"
#include "request_state.h"
#include "sformat.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

}  // namespace

int run_op(HostState& s, bool debug, const char* text) {
    qap_Ctx* ctx = s.g_ctx.get();
    qap::JsonPtr result(json_object());
    qap::JsonPtr params;
    int op = -1;
    const int code = qap::guard(ctx, mod, "run_op", [&] {
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "%s", masked_request(text).c_str());
        run_op_init(ctx, text, op, params);
        const Operation& row = *operation_at(op);
        if (debug) console_operation(op, row.opname);
        Request request(s, row, params.get());
        row.handler(request, result.get());
    });
    std::optional<std::string> g_result;
    if (code != 0) {
        const qap_Err* err = qap_ctx_err(ctx);
        g_result = err != nullptr
                       ? get_error_json(err)
                       : sformat(R"({"errorCode":%d,"errorMessage":""})", convert_lyx_error(code));
        mod.msg(log_of(s), QAP_LOG_ERR, "run_op", "error=%s",
                g_result ? g_result->c_str() : R"({"error":"null"})");
        qap_ctx_err_clear(ctx);
    } else if ((g_result = render(result.get())) && g_result->size() > max_reply_size) {
        g_result = oversize_reply(g_result->size(), op);
        // The extension got no settings: a later "init" is answered in full again.
        if (op == init_op || op == load_op) s.init_answered = false;
        mod.msg(log_of(s), QAP_LOG_ERR, "run_op", "error=%s", g_result->c_str());
    } else {
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "result=%s",
                g_result ? g_result->c_str() : R"({"result":"null"})");
    }
    s.reply = g_result.value_or("{}");
    s.prev_op = op;
    // Only the request directly after "createRequest" may complete its pair.
    if (op != create_request_op) s.pending.reset();
    return op;
}

const std::string& run_operation(HostState& s, const char* text) {
    std::size_t run = 0;
    if (std::optional<std::string> rejected = rejection(text, run)) {
        if (s.run_operation_debug) console_header(s, run, "");
        s.reply = std::move(*rejected);
        if (s.run_operation_debug) console_footer(s, -1, s.reply);
        return s.reply;
    }
    if (std::strstr(text, "run_operation_debug") != nullptr) s.run_operation_debug = true;
    if (s.run_operation_debug) console_header(s, std::strlen(text), masked_request(text));
    int rc = -1;
    if (std::optional<std::string> refused = boot_refusal(s, text)) {
        s.reply = std::move(*refused);
    } else {
        rc = run_op(s, s.run_operation_debug, text);
        if (rc == destroy_op) {
            tear_down(s);
            s.reply = "{}";
        }
    }
    if (s.run_operation_debug) console_footer(s, rc, s.reply);
    return s.reply;
}

}  // namespace qap::host
