// Answering one request text: the fixed replies for texts that are no request, start-up on the
// first request and tear-down after "destroy", parsing the request and checking it against the
// operation table, the outermost guard around every operation, the reply shapes and the console
// trace.
#pragma once

#include <optional>
#include <string>

#include "host/json.h"
#include "host/state.h"

struct qap_Err;

namespace qap::host {

// The reply for one request text (absent: a null argument). Valid until the next call.
const std::string& run_operation(HostState& state, const char* text);

// Runs one request under the outermost guard; returns the operation number parsed (-1 if none).
int run_op(HostState& state, bool debug, const char* text);

// Parses and checks a request; `op` is set as soon as the id is read, before it is checked.
void run_op_init(HostState& state, const char* text, int& op, JsonPtr& params);

// The reply for an error record, with the innermost cause its chain records as "errorDetail";
// absent when it cannot be rendered.
std::optional<std::string> get_error_json(const qap_Err* err);

// The start-up failure reply, with the reason for it; its code is a JSON string.
std::string init_failure_reply(int code, const std::string& detail);

}  // namespace qap::host
