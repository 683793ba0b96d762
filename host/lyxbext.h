// The host program's transport: the trace file, the version line, the framed message loop with its
// exit rules, and the program's start (binary streams, the choice of trace mode from the first
// argument and the marker file). The loop reads and writes through a channel, so that it can be
// driven by something other than the standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "host/state.h"

namespace qap::host {

// The trace file "wq-<logid>.log" in the current folder: one line per entry, opened and closed per
// entry so that it is complete on disk after each one.
class Trace {
  public:
    // Creates (or empties) the file, owner-only; entries are written only once this succeeded.
    void create(int logid);
    bool enabled() const { return enabled_; }
    // One entry; `length` 0 stands for the length of `text`. Returns 1 when an entry was written.
    int log_msg(const char* tag, const char* text, std::uint32_t length) const;

  private:
    bool enabled_ = false;
    int logid_ = 0;
    std::string name_;
};

// The two ends of the conversation. `read` fills `into` with up to `n` bytes and returns how many
// it got, fewer only when the input has ended; `write` sends bytes; `flush` hands everything
// written so far to the peer.
struct Channel {
    std::function<std::size_t(char* into, std::size_t n)> read;
    std::function<void(const char* bytes, std::size_t n)> write;
    std::function<void()> flush;
};

// Reads frames and answers each before reading the next, until the input ends or a length is out
// of range.
void message_loop(HostState& state, const Trace& trace, const Channel& channel);

// The whole program over the standard streams; returns the exit status (always 0), or with
// "--diagnose" as the first argument runs the diagnosis instead and returns its status.
int run_host(int argc, char** argv);

}  // namespace qap::host
