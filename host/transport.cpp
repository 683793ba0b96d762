// The framed message loop (transport.h).
#include "host/transport.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/core/secret.h"
#include "base/platform/platform.h"
#include "host/dispatch.h"
#include "masked_request.h"

namespace qap::host {

namespace {

constexpr std::uint32_t max_frame = 30000;
constexpr std::size_t in_buf_size = 30100;

// The loop's input buffer, made once and as large as any frame. It is a Secret, so that it is wiped
// when the loop ends, however it ends; and each request is wiped from it once it is answered, since
// the next request overwrites only as much as it is long.
class InputBuffer {
  public:
    // The body of one frame in the buffer, as a zero-terminated text; wiped from it when this goes.
    class Body {
      public:
        Body(Secret& bytes, std::size_t n) : bytes_(bytes), n_(n) { bytes_.data()[n] = '\0'; }
        Body(const Body&) = delete;
        Body& operator=(const Body&) = delete;
        ~Body() { qap::platform::wipe(bytes_.data(), n_); }
        const char* text() const { return bytes_.c_str(); }

      private:
        Secret& bytes_;
        std::size_t n_;
    };

    // Reads up to `length` bytes; a body cut short by the end of the input is the shorter text.
    Body read(const Channel& channel, std::uint32_t length) {
        return Body(bytes_, channel.read(bytes_.data(), length));
    }

  private:
    Secret bytes_{in_buf_size};
};

// The length word of the next frame; false when the input ended inside it. `length` holds what
// arrived of it (bytes that did not arrive count as 0).
bool read_length(const Channel& channel, std::uint32_t& length) {
    unsigned char word[4] = {0, 0, 0, 0};
    const std::size_t got = channel.read(reinterpret_cast<char*>(word), sizeof word);
    length = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
             static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
    return got == sizeof word;
}

void write_frame(const Channel& channel, const std::string& reply) {
    const auto n = static_cast<std::uint32_t>(reply.size());
    const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                            static_cast<char>((n >> 16) & 0xff),
                            static_cast<char>((n >> 24) & 0xff)};
    channel.write(length, sizeof length);
    channel.write(reply.data(), reply.size());
    channel.flush();
}

// Overwrites the stack below the loop's frame, where the calls that served a request left their
// locals. When an error is raised, Windows saves every vector register in a record on the stack,
// and a vector register may still hold 16 bytes of the request from a copy; nothing else
// overwrites that record before the next request.
[[gnu::noinline]] void wipe_used_stack() {
    unsigned char area[64 * 1024];
    qap::platform::wipe_resident(area, sizeof area);
}

}  // namespace

Channel standard_streams() {
    return {
        [](char* into, std::size_t n) { return std::fread(into, 1, n, stdin); },
        [](const char* bytes, std::size_t n) { std::fwrite(bytes, 1, n, stdout); },
        [] { std::fflush(stdout); },
    };
}

void message_loop(HostState& state, const Trace& trace, const Channel& channel) {
    InputBuffer in_buf;
    std::uint32_t length = 0;
    trace.log_msg("start", "", 0);
    while (read_length(channel, length) && length != 0 && length <= max_frame) {
        {
            const InputBuffer::Body body = in_buf.read(channel, length);
            if (trace.enabled()) trace.log_msg("read", masked_request(body.text()).c_str(), length);
            const std::string& reply = run_operation(state, body.text());
            trace.log_msg("write", reply.c_str(), static_cast<std::uint32_t>(reply.size()));
            write_frame(channel, reply);
        }
        wipe_used_stack();
    }
    // The input text is empty by now; the length is the word that ended the loop.
    trace.log_msg("read", "", length);
    trace.log_msg("stop", "", 0);
}

}  // namespace qap::host
