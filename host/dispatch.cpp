// Dispatch (module "operations"): what a request text is answered with. A text that is no request
// gets a fixed reply; the first request starts the libraries, "destroy" stops them; a request is
// parsed, checked against the operation table and run under the outermost guard; the result or
// the error becomes the reply; and the console trace shows both when asked for.
#include "host/dispatch.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/cfg/si.h"
#include "base/err/errh.h"
#include "base/lib/lib.h"
#include "host/constants.h"
#include "host/errors.h"
#include "keystore/lib.h"
#include "modules.h"
#include "operations.h"
#include "parameters.h"
#include "reply_limit.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr std::size_t max_request_size = 20000;
constexpr int destroy_op = 1;
constexpr int init_flags = 65535;
constexpr std::size_t console_rule = 52;

constexpr size_t reply_flags = JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER;

std::optional<std::string> render(const json_t* value) {
    qap::JsonTextPtr text(json_dumps(value, reply_flags));
    if (!text) return std::nullopt;
    return std::string(text.get());
}

// An error reply: the code, the message, and in plain words why, when there is a reason to give.
std::optional<std::string> error_reply(json_t* code, const char* message,
                                       const std::string& detail) {
    qap::JsonPtr reply(json_object());
    json_object_set_new(reply.get(), "errorCode", code);
    add_text(reply.get(), "errorMessage", message);
    if (!detail.empty()) add_text(reply.get(), "errorDetail", detail);
    return render(reply.get());
}

std::string fixed_rejection(const char* message, const char* detail) {
    return error_reply(json_integer(QAP_EXT_ERR_MALFORMED_REQUEST), message, detail).value_or("{}");
}

// The fixed reply for a text that is not a request at all, or none; `run` receives the length of
// its leading printable part.
std::optional<std::string> rejection(const char* text, std::size_t& run) {
    run = 0;
    if (text == nullptr) {
        return fixed_rejection("Argument is null", "The host received no request text.");
    }
    if (*text == '\0') {
        return fixed_rejection("Argument is 0 length",
                               "The request is empty: send one JSON object with the members "
                               "\"operation\" and \"params\".");
    }
    while (text[run] >= ' ' && text[run] <= '~') ++run;
    if (run >= max_request_size) {
        return fixed_rejection("Argument exceeds maximum allowable size of 20KB",
                               "A request must be shorter than 20000 characters.");
    }
    if (text[run] != '\0') {
        return fixed_rejection("Argument contains invalid characters",
                               "A request may hold only printable ASCII characters (blank to "
                               "tilde): no tab, line break or character above 126. Write others "
                               "as \\u escapes inside JSON strings.");
    }
    return std::nullopt;
}

void fill_operations(HostState& s) {
    const Operation table[] = {
        {0, "init", init},
        {1, "destroy", deinit},
        {5, "getCredentialCount", getCredentialCount},
        {6, "checkPassword", checkPassword},
        {7, "createRequest", createRequest},
        {8, "insertCredential", insertCredential},
        {9, "getCredentials", getCredentials},
        {10, "signData", signData},
        {15, "chooseFile", chooseFile},
        {21, "load", init},
    };
    for (const auto& op : table) s.operations[static_cast<std::size_t>(op.op_id)] = op;
}

// Parsing the request.

void op_extractX(qap_Ctx* ctx, const char* text, std::string& name, std::string& id) {
    const qap::JsonPtr operation =
        load_params("op_extractX", ctx, text,
                    "The request's \"operation\" must be a JSON object with the string members "
                    "\"name\" and \"id\".");
    for (const char* key : {"name", "id"}) {
        if (!json_is_string(json_object_get(operation.get(), key))) {
            qap::raise_because(ctx, mod, "op_extractX", __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT, key,
                               std::string("The request's \"operation\" needs the member \"") +
                                   key +
                                   "\" as a JSON string: the operation's name and its number, "
                                   "e.g. {\"name\":\"getCredentialCount\",\"id\":\"5\"}.");
        }
    }
    name = get_param("op_extractX", ctx, operation.get(), "name", PARAM_REQUIRED);
    id = get_param("op_extractX", ctx, operation.get(), "id", PARAM_REQUIRED);
}

void op_extract(qap_Ctx* ctx, const char* text, std::string& name, std::string& id,
                std::optional<qap::Secret>& params) {
    const qap::JsonPtr request =
        load_params("op_extract", ctx, text,
                    "The request must be one JSON object with the members \"operation\" and "
                    "\"params\".");
    const std::optional<qap::Secret> operation = get_json_dump(request.get(), "operation");
    op_extractX(ctx, operation ? operation->c_str() : nullptr, name, id);
    params = get_json_dump(request.get(), "params");
}

// The leading decimal number of an id text, as the C library reads it; 0 when there is none.
int leading_number(const std::string& id) {
    const long n = std::strtol(id.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Console trace, switched on by a request that mentions run_operation_debug. It goes to the error
// stream: the output stream carries only reply frames.

void console_header(const HostState& s, std::size_t length, const std::string& text) {
    std::fprintf(stderr, "\n%s\n", std::string(console_rule, '*').c_str());
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), -1,
                 static_cast<unsigned>(length), text.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '.').c_str());
}

void console_footer(const HostState& s, int rc, const std::string& reply) {
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), rc,
                 static_cast<unsigned>(reply.size()), reply.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '*').c_str());
    std::fflush(stderr);
}

// Start-up and tear-down.

// Which libraries a start-up got as far as starting.
struct Started {
    bool base = false;
    bool lyx = false;
};

void tear_down(HostState& s, Started started) {
    s.boot = Boot::stopped;
    s.g_crs.clear();
    s.g_cr = nullptr;
    s.g_ks.reset();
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
    fill_operations(s);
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
        tear_down(s, started);
        return code;
    }
    s.boot = Boot::running;
    return 0;
}

// The reply for a request that cannot run because the libraries are not running: they are started
// on the first request, and once stopped they stay stopped. Absent when the request can run.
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

}  // namespace

std::optional<std::string> get_error_json(const qap_Err* err) {
    return error_reply(json_integer(convert_lyx_error(qap_err_code(err))),
                       qap_err_msg(err) != nullptr ? qap_err_msg(err) : "",
                       qap::innermost_cause(err));
}

std::string init_failure_reply(int code, const std::string& detail) {
    // Unlike every other error reply, the code is a JSON string here.
    return error_reply(json_string(std::to_string(code).c_str()), "Failed to initialise library",
                       detail)
        .value_or("{}");
}

void run_op_init(HostState& s, const char* text, int& op, JsonPtr& params) {
    qap_Ctx* ctx = s.g_ctx.get();
    std::string name;
    std::string id;
    std::optional<qap::Secret> params_text;
    op_extract(ctx, text, name, id, params_text);
    params = load_params("run_op_init", ctx, params_text ? params_text->c_str() : nullptr,
                         "The request's \"params\" must be a JSON object (it may be empty: {}).");
    op = leading_number(id);
    if (op < 0 || op >= operation_slots) {
        qap::raise_because(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "Invalid op_id " + id,
                           "The operation id \"" + id +
                               "\" is not a number from 0 to 25; send the number of the "
                               "operation as a string, e.g. \"5\" for getCredentialCount.");
    }
    const char* opname = opname_of(s, op);
    if (opname == nullptr) {
        qap::raise_because(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_UNSUPPORTED_OPERATION,
                           "Unsupported op_id " + id,
                           "No operation has the number " + std::to_string(op) +
                               "; the operations are 0, 1, 5 to 10, 15 and 21.");
    }
    if (!str_same(name.c_str(), opname)) {
        qap::raise_because(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           sformat("Mismatched opname=%s; operations[%s].opname=%s", name.c_str(),
                                   id.c_str(), opname),
                           sformat("Operation %d is \"%s\", not \"%s\"; send the name and the "
                                   "id of the same operation.",
                                   op, opname, name.c_str()));
    }
}

int run_op(HostState& s, bool debug, const char* text) {
    qap_Ctx* ctx = s.g_ctx.get();
    qap::JsonPtr result(json_object());
    qap::JsonPtr params;
    int op = -1;
    const int code = qap::guard(ctx, mod, "run_op", [&] {
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "%s", masked_request(text).c_str());
        run_op_init(s, text, op, params);
        const Operation& entry = s.operations[static_cast<std::size_t>(op)];
        if (debug) std::fprintf(stderr, "TRACEIT: %d %s\n", op, entry.opname);
        entry.handler(s, params.get(), result.get(), entry.opname);
    });
    if (code != 0) {
        const qap_Err* err = qap_ctx_err(ctx);
        s.g_result = err != nullptr ? get_error_json(err)
                                    : sformat(R"({"errorCode":%d,"errorMessage":""})",
                                              convert_lyx_error(code));
        mod.msg(log_of(s), QAP_LOG_ERR, "run_op", "error=%s",
                s.g_result ? s.g_result->c_str() : R"({"error":"null"})");
        qap_ctx_err_clear(ctx);
    } else if ((s.g_result = render(result.get())) && s.g_result->size() > max_reply_size) {
        s.g_result = oversize_reply(s.g_result->size(), op);
        // The extension got no settings: a later "init" is answered in full again.
        if (op == init_op || op == load_op) s.init_answered = false;
        mod.msg(log_of(s), QAP_LOG_ERR, "run_op", "error=%s", s.g_result->c_str());
    } else {
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "result=%s",
                s.g_result ? s.g_result->c_str() : R"({"result":"null"})");
    }
    s.prev_op = op;
    // Only the request directly after "createRequest" may complete its pair.
    if (op != create_request_op) s.pending.reset();
    return op;
}

const std::string& run_operation(HostState& s, const char* text) {
    s.g_result.reset();
    std::size_t run = 0;
    if (std::optional<std::string> rejected = rejection(text, run)) {
        if (s.run_operation_debug) console_header(s, run, "");
        s.reply = *rejected;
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
            tear_down(s, Started{true, true});
            s.reply = "{}";
        } else {
            s.reply = s.g_result.value_or("{}");
        }
    }
    if (s.run_operation_debug) console_footer(s, rc, s.reply);
    return s.reply;
}

}  // namespace qap::host
