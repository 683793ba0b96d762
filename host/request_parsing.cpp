// Reading a request text.
#include "request_parsing.h"

#include <climits>
#include <cstdlib>

#include "base/err/errh.h"
#include "host/errors.h"
#include "modules.h"
#include "operation_table.h"
#include "parameters.h"
#include "replies.h"
#include "sformat.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr std::size_t max_request_size = 20000;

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

}  // namespace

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

void run_op_init(qap_Ctx* ctx, const char* text, int& op, JsonPtr& params) {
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
                           "The operation id \"" + id + "\" is not a number from 0 to " +
                               std::to_string(operation_slots - 1) +
                               "; send the number of the operation as a string, e.g. \"" +
                               std::to_string(operation_named("getCredentialCount")->op_id) +
                               "\" for getCredentialCount.");
    }
    const Operation* row = operation_at(op);
    if (row == nullptr) {
        qap::raise_because(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_UNSUPPORTED_OPERATION,
                           "Unsupported op_id " + id,
                           "No operation has the number " + std::to_string(op) +
                               "; the operations are " + operation_numbers() + ".");
    }
    if (!str_same(name.c_str(), row->opname)) {
        qap::raise_because(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           sformat("Mismatched opname=%s; operations[%s].opname=%s", name.c_str(),
                                   id.c_str(), row->opname),
                           sformat("Operation %d is \"%s\", not \"%s\"; send the name and the "
                                   "id of the same operation.",
                                   op, row->opname, name.c_str()));
    }
}

}  // namespace qap::host
