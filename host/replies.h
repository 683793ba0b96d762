// The shapes of a reply: compact JSON in ASCII with members in the order added, a result object or
// an error with its code, message and reason.
#pragma once

#include <jansson.h>

#include <optional>
#include <string>

struct qap_Err;

namespace qap::host {

// The compact text of a reply object; absent when it cannot be rendered.
std::optional<std::string> render(const json_t* value);
// Adds a text member; an absent value leaves the member out.
void add_text(json_t* object, const char* key, const char* value);
void add_text(json_t* object, const char* key, const std::string& value);
// The fixed reply to a text that is no request: 4446, `message` and `detail`.
std::string fixed_rejection(const char* message, const char* detail);
// The start-up failure reply, with the reason for it; its code is a JSON string.
std::string init_failure_reply(int code, const std::string& detail);
// The reply for an error record, with the innermost cause its chain records as "errorDetail";
// absent when it cannot be rendered.
std::optional<std::string> get_error_json(const qap_Err* err);

}  // namespace qap::host
