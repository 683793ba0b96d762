// The diagnosis of one browser: which of its places holds the manifest it reads, what that
// manifest says, whether the program it names can be started, the signs of a sandboxed install,
// and the host started as that browser starts it, with its answer to "init".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "diagnose_report.h"

namespace qap::host::diagnose {

struct BrowserCheck {
    std::optional<std::string> extension_id;  // --extension-id
    std::chrono::milliseconds timeout{10000};
    std::string self;  // this program's file
    std::string self_version;
};

BrowserReport diagnose_browser(const BrowserPlaces& where, const BrowserCheck& check);

}  // namespace qap::host::diagnose
