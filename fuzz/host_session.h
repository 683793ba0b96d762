// What the targets that drive the host share: the one host session of the process, which request
// texts it may be given, and the properties every reply and the session itself keep.
#pragma once

#include <string>

#include "host/state.h"

namespace qap::fuzz {

// The host state of the process, carried from input to input as between the requests of one
// browser session.
qap::host::HostState& host_session();

// Whether the session may be given this request text: request_allowed (see sandbox.h), and not a
// text that switches the console trace on, which would print every later request to the error
// stream for the rest of the run.
bool host_may_run(const char* text);

// Stops the process unless `reply` is a JSON object in printable ASCII whose error form, when it
// has one, carries both "errorCode" and a text "errorMessage".
void check_reply(const std::string& request, const std::string& reply);

// Stops the process when the session is no longer started: a start-up that failed in the sandbox,
// or a teardown that host_may_run let through.
void check_started(const std::string& after);

}  // namespace qap::fuzz
