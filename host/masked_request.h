// The form of a request text that may be written to a log or a trace: cut where a password may
// begin and ended by the fixed mask instead.
#pragma once

#include <string>
#include <string_view>

namespace qap::host {

std::string masked_request(std::string_view text);

}  // namespace qap::host
