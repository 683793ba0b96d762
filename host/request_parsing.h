// Reading a request text: the fixed refusal of a text that is no request, then the request's JSON
// form and its operation checked against the operation table (module "operations").
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/err/ctx.h"
#include "host/json.h"

namespace qap::host {

// The fixed reply for a text that is not a request at all, or none; absent for a text to parse.
// `run` receives the length of its leading printable part.
std::optional<std::string> rejection(const char* text, std::size_t& run);

// Parses and checks a request; `op` is set as soon as the id is read, before it is checked.
void run_op_init(qap_Ctx* ctx, const char* text, int& op, JsonPtr& params);

}  // namespace qap::host
