// Answering one request text: the outermost guard around the operation it names, and the reply it
// gets.
#pragma once

#include "host/state.h"

namespace qap::host {

// The reply for one request text (absent: a null argument). Valid until the next call.
const std::string& run_operation(HostState& state, const char* text);

// Runs one request under the outermost guard and sets the state's reply from its result or its
// error; returns the operation number parsed (-1 if none).
int run_op(HostState& state, bool debug, const char* text);

}  // namespace qap::host
