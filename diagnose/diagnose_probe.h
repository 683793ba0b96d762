// Starts a host program as a browser does and holds the short conversation the diagnosis needs
// over the real framing (4-byte little-endian length, then JSON): one "init" request, and when
// asked one "getCredentialCount" for the default keystore, which the host loads with its own code
// and without writing it. One deadline covers it all; a program still running then is stopped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qap::host::diagnose {

struct ProbeResult {
    bool started = false;
    std::string start_error;
    // Why the conversation did not complete; empty when every reply came.
    std::string failure;
    bool timed_out = false;
    std::string init_reply;  // empty when none came
    std::string count_reply;
    long long init_milliseconds = 0;  // from the start to the "init" reply
    // After its input was closed; absent when it did not end by itself and was stopped.
    std::optional<int> exit_status;
    std::string error_output;
};

inline constexpr const char* init_request =
    R"({"operation":{"name":"init","id":"0"},"params":{"client":"diagnose"}})";
inline constexpr const char* count_request =
    R"({"operation":{"name":"getCredentialCount","id":"5"},"params":{}})";

ProbeResult probe_host(const std::string& program, const std::vector<std::string>& args,
                       const std::string& folder, bool ask_count,
                       std::chrono::milliseconds timeout);

}  // namespace qap::host::diagnose
