// Reading JSON texts and their members (module "supporting").
#include "parameters.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "base/err/errh.h"
#include "host/errors.h"
#include "modules.h"
#include "sformat.h"

namespace {

// Parses JSON texts and reads typed members from them. load_params returns an owned object, and
// the readers then look up one key at a time in it. A member of the wrong type is treated like an
// absent one, and the caller's mode or flag decides whether that raises or yields a fallback.
const qap::LogModule& mod = qap::host::supporting_module;

}  // namespace

qap::JsonPtr load_params(const char* function, qap_Ctx* ctx, const char* text,
                         const char* expected) {
    const std::string want = expected != nullptr ? expected : "The text must be one JSON object.";
    json_error_t error{};
    qap::JsonPtr value(json_loads(text, 0, &error));
    if (!value) {
        // The parser quotes the token it stopped at, which may be a password: the message names
        // what was wrong and where, never the request's own text.
        std::string_view reason(error.text);
        // Without a quoted token find gives npos and the whole reason stays; "invalid token near
        // 'abc'" becomes "invalid token". The view points into error.text, so message and cause
        // must be built before the cleanse below.
        reason = reason.substr(0, reason.find(" near '"));
        const std::string message =
            qap::host::sformat("JSON: %.*s position %d", static_cast<int>(reason.size()),
                               reason.data(), error.position);
        const std::string cause =
            text == nullptr ? want
                            : qap::host::sformat("%s It is not valid JSON: %.*s at character %d.",
                                                 want.c_str(), static_cast<int>(reason.size()),
                                                 reason.data(), error.position);
        // The error holds that token too, and nothing wipes this frame's stack after the raise.
        OPENSSL_cleanse(&error, sizeof error);
        qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_MALFORMED_REQUEST, message,
                           cause);
    }
    // With flags 0 the parser accepts only an array or an object at the top, so "[1]" is refused
    // here while a bare 5 already failed to parse above.
    if (!json_is_object(value.get())) {
        qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_MALFORMED_REQUEST,
                           "JSON: object expected position 0", want + " It holds another value.");
    }
    return value;
}

// The returned text belongs to the object and is valid only while that member lives, so keep the
// JsonPtr as long as the pointer is used.
const char* get_param(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                      int mode) {
    const json_t* value =
        object != nullptr && key != nullptr ? json_object_get(object, key) : nullptr;
    if (json_is_string(value)) return json_string_value(value);
    switch (mode) {
        case PARAM_OPTIONAL:
            return nullptr;
        case PARAM_OR_EMPTY:
            return "";
        // A mode outside the enum also counts as required. The raise does not return, hence no
        // value after it.
        default:
            qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
                               key != nullptr ? key : "null key",
                               std::string("The parameter \"") + (key != nullptr ? key : "") +
                                   "\" is required, as a JSON string.");
    }
}

int get_param_int(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                  bool optional) {
    const json_t* value =
        object != nullptr && key != nullptr ? json_object_get(object, key) : nullptr;
    if (json_is_integer(value)) {
        const json_int_t n = json_integer_value(value);
        // json_int_t can be wider than int: 3000000000 is not cut down but falls through and is
        // handled as absent.
        if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    }
    // An optional caller cannot tell a sent -1 from a missing member.
    if (optional) return -1;
    qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
                       key != nullptr ? key : "null key",
                       std::string("The parameter \"") + (key != nullptr ? key : "") +
                           "\" is required, as a JSON integer.");
}

std::optional<qap::Secret> get_json_dump(const json_t* object, const char* key) {
    const json_t* value = object != nullptr ? json_object_get(object, key) : nullptr;
    if (!json_is_object(value)) return std::nullopt;
    const qap::JsonTextPtr text(
        json_dumps(value, JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER));
    if (!text) return std::nullopt;
    return qap::Secret(text.get());
}

bool str_same(const char* a, const char* b) {
    // strcmp must not get a null pointer. Null matches only null, so null and "" differ.
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}
