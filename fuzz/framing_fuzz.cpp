// Fuzz target: the host's message loop over arbitrary standard-input bytes.
//
// Each input is everything a browser writes to the host in one conversation; the loop reads it
// through a channel over the input and collects what it writes. The host's state carries from one
// input to the next (the libraries start only once per process), with the trace file on and
// emptied for every input. An input is skipped when one of the frames the loop would read is a
// request the sandbox refuses or one that switches the console trace on (see operation_fuzz.cpp).
// Checked: the output is exactly one well-formed reply frame per request frame read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/host_session.h"
#include "fuzz/sandbox.h"
#include "host/transport.h"

namespace {

constexpr std::uint32_t max_frame = 30000;

std::uint32_t length_word(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The request texts the loop will read from `input`, by the loop's own rules: a frame needs a
// whole length word between 1 and 30000, and a body cut short by the end of input is still read.
std::vector<std::string> request_texts(std::string_view input) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (input.size() - at >= 4) {
        const std::uint32_t length =
            length_word(reinterpret_cast<const unsigned char*>(input.data() + at));
        at += 4;
        if (length == 0 || length > max_frame) break;
        const std::size_t n = std::min<std::size_t>(length, input.size() - at);
        // The host sees the body as a zero-terminated text.
        texts.emplace_back(std::string(input.substr(at, n)).c_str());
        at += n;
    }
    return texts;
}

// The reply frames of `output`; stops the process when it is not a sequence of whole frames.
std::vector<std::string> reply_bodies(std::string_view output) {
    std::vector<std::string> bodies;
    std::size_t at = 0;
    while (at < output.size()) {
        if (output.size() - at < 4) qap::fuzz::fail("output ends inside a length word");
        const std::uint32_t length =
            length_word(reinterpret_cast<const unsigned char*>(output.data() + at));
        at += 4;
        if (output.size() - at < length) qap::fuzz::fail("output ends inside a reply body");
        bodies.emplace_back(output.substr(at, length));
        at += length;
    }
    return bodies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qap::fuzz::enter_sandbox(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> requests = request_texts(input);
    for (const std::string& text : requests) {
        if (!qap::fuzz::host_may_run(text.c_str())) return -1;
    }

    std::size_t at = 0;
    std::string output;
    const qap::host::Channel channel{
        [&](char* into, std::size_t n) {
            const std::size_t got = std::min(n, input.size() - at);
            std::memcpy(into, input.data() + at, got);
            at += got;
            return got;
        },
        [&](const char* bytes, std::size_t n) { output.append(bytes, n); },
        [] {},
    };
    qap::host::Trace trace;
    trace.create(0);
    qap::host::message_loop(qap::fuzz::host_session(), trace, channel);
    qap::fuzz::check_started("a conversation of " + std::to_string(requests.size()) + " requests");

    const std::vector<std::string> replies = reply_bodies(output);
    if (replies.size() != requests.size()) {
        qap::fuzz::fail("%zu request frames got %zu replies", requests.size(), replies.size());
    }
    for (std::size_t i = 0; i < replies.size(); ++i)
        qap::fuzz::check_reply(requests[i], replies[i]);
    return 0;
}
