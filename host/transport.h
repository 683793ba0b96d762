// The framed conversation with the browser: each message is a 4-byte little-endian length and that
// many bytes of JSON text, and every request is answered before the next is read, until the input
// ends or a length is out of range. The loop reads and writes through a channel, so that it can be
// driven by something other than the standard streams.
#pragma once

#include <cstddef>
#include <functional>

#include "host/state.h"
#include "host/trace.h"

namespace qap::host {

// The two ends of the conversation. `read` fills `into` with up to `n` bytes and returns how many
// it got, fewer only when the input has ended; `write` sends bytes; `flush` hands everything
// written so far to the peer.
struct Channel {
    std::function<std::size_t(char* into, std::size_t n)> read;
    std::function<void(const char* bytes, std::size_t n)> write;
    std::function<void()> flush;
};

// The standard input and output.
Channel standard_streams();

// Reads frames and answers each before reading the next, until the input ends or a length is out
// of range.
void message_loop(HostState& state, const Trace& trace, const Channel& channel);

}  // namespace qap::host
