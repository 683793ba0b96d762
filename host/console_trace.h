// The console trace, switched on by a request that mentions run_operation_debug: every request and
// its reply, shown on the error stream (the output stream carries only reply frames).
#pragma once

#include <cstddef>
#include <string>

#include "host/state.h"

namespace qap::host {

// Before a request: its length and its masked text.
void console_header(const HostState& s, std::size_t length, const std::string& text);
// The operation a request runs.
void console_operation(int op, const char* opname);
// After a request: the operation number (-1 when none ran) and the reply.
void console_footer(const HostState& s, int rc, const std::string& reply);

}  // namespace qap::host
