// The diagnosis of one browser: which of its places holds the manifest it reads, what that
// manifest says, whether the program it names can be started, the signs of a sandboxed install,
// and the host started as that browser starts it, with its answer to "init".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/diagnose_report.h"

namespace qap::host::diagnose {

struct BrowserCheck {
    std::optional<std::string> extension_id;  // --extension-id
    std::chrono::milliseconds timeout{10000};
    std::string self;  // this program's file
    std::string self_version;
    // Also ask the started host for the default keystore's credential count; its reply lands in
    // `count_reply` (left empty when none came).
    bool ask_count = false;
    std::string count_reply;
};

BrowserReport diagnose_browser(const BrowserPlaces& where, BrowserCheck& check);

}  // namespace qap::host::diagnose
