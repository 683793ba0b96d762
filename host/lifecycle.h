// The libraries' lifecycle in the host: the first request starts the base and keystore libraries,
// the host's log modules and its settings; "destroy", or a start that failed, stops them for the
// rest of the process.
#pragma once

#include <optional>
#include <string>

#include "host/state.h"

namespace qap::host {

// The reply for a request that cannot run because the libraries are not running: they are started
// on the first request (`text` chooses the settings folder), and once stopped they stay stopped.
// Absent when the request can run.
std::optional<std::string> boot_refusal(HostState& state, const char* text);

// Stops the running libraries after "destroy".
void tear_down(HostState& state);

}  // namespace qap::host
