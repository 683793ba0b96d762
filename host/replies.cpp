// Rendering replies.
#include "replies.h"

#include "base/err/errh.h"
#include "host/errors.h"
#include "host/json.h"

namespace {

constexpr size_t reply_flags = JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER;

// An error reply: the code, the message, and in plain words why, when there is a reason to give.
std::optional<std::string> error_reply(json_t* code, const char* message,
                                       const std::string& detail) {
    qap::JsonPtr reply(json_object());
    json_object_set_new(reply.get(), "errorCode", code);
    qap::host::add_text(reply.get(), "errorMessage", message);
    if (!detail.empty()) qap::host::add_text(reply.get(), "errorDetail", detail);
    return qap::host::render(reply.get());
}

}  // namespace

namespace qap::host {

std::optional<std::string> render(const json_t* value) {
    qap::JsonTextPtr text(json_dumps(value, reply_flags));
    if (!text) return std::nullopt;
    return std::string(text.get());
}

void add_text(json_t* object, const char* key, const char* value) {
    if (value != nullptr) json_object_set_new(object, key, json_string(value));
}

void add_text(json_t* object, const char* key, const std::string& value) {
    add_text(object, key, value.c_str());
}

std::string fixed_rejection(const char* message, const char* detail) {
    return error_reply(json_integer(QAP_EXT_ERR_MALFORMED_REQUEST), message, detail).value_or("{}");
}

std::string init_failure_reply(int code, const std::string& detail) {
    // Unlike every other error reply, the code is a JSON string here.
    return error_reply(json_string(std::to_string(code).c_str()), "Failed to initialise library",
                       detail)
        .value_or("{}");
}

std::optional<std::string> get_error_json(const qap_Err* err) {
    return error_reply(json_integer(convert_lyx_error(qap_err_code(err))),
                       qap_err_msg(err) != nullptr ? qap_err_msg(err) : "",
                       qap::innermost_cause(err));
}

}  // namespace qap::host
