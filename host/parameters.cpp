// Reading request texts and their members, and the masked form of a request (module "supporting").
#include "parameters.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/err/errh.h"
#include "host/errors.h"
#include "modules.h"

namespace {

const qap::LogModule& mod = qap::host::supporting_module;

bool is_letter(unsigned value) {
    return (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z');
}

// The position of the first "\uXXXX" escape of a letter, npos when there is none.
std::size_t first_escaped_letter(std::string_view text) {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
         at = text.find("\\u", at + 1)) {
        const std::string_view digits = text.substr(at + 2, 4);
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec == std::errc() && end == digits.data() + 4 && is_letter(value)) return at;
    }
    return std::string_view::npos;
}

}  // namespace

namespace qap::host {

std::string sformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

std::string masked_request(std::string_view text) {
    static constexpr std::string_view word = "password";
    static constexpr std::string_view mask = "password\":\"***\"}}";
    // A JSON parser reads "passw\u006frd" as the same key, so a text that spells a letter as an
    // escape (no browser does) is cut there as well.
    const std::size_t cut = std::min(text.find(word), first_escaped_letter(text));
    if (cut == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, cut));
    out += mask;
    return out;
}

}  // namespace qap::host

qap::JsonPtr load_params(const char* function, qap_Ctx* ctx, const char* text,
                         const char* expected) {
    const std::string want = expected != nullptr ? expected : "The text must be one JSON object.";
    json_error_t error{};
    qap::JsonPtr value(json_loads(text, 0, &error));
    if (!value) {
        // The parser quotes the token it stopped at, which may be a password: the message names
        // what was wrong and where, never the request's own text.
        std::string_view reason(error.text);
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
    if (!json_is_object(value.get())) {
        qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_MALFORMED_REQUEST,
                           "JSON: object expected position 0", want + " It holds another value.");
    }
    return value;
}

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
        if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    }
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
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}
