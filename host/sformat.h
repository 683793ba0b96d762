// printf into a std::string, for the host's messages and reply texts.
#pragma once

#include <string>

#include "base/log/log.h"

namespace qap::host {

std::string sformat(const char* format, ...) QAP_PRINTF(1, 2);

}  // namespace qap::host
