// The diagnosis's conversation with a started host (see diagnose_probe.h).
#include "diagnose_probe.h"

#include <cstdint>
#include <string_view>

#include "diagnose_platform.h"

namespace qap::host::diagnose {

namespace {

using Clock = std::chrono::steady_clock;

// Browsers refuse a longer reply; a length word above it means the program is not speaking the
// framing at all (text on its standard output, say).
constexpr std::uint32_t max_reply = 1024 * 1024;

std::string frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                    static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    out.append(body);
    return out;
}

// One request and its reply; false with `result.failure` set when no reply came. `name` names
// the operation in that failure.
bool exchange(Child& child, const std::string& name, std::string_view request, Deadline deadline,
              std::string& reply, ProbeResult& result) {
    // A program that ends at once may be gone before the request is written: its output then ends
    // as well, and it is reported the same way whichever came first.
    const bool sent = child.write(frame(request));
    unsigned char word[4] = {0, 0, 0, 0};
    Child::Read got = child.read(reinterpret_cast<char*>(word), sizeof word, deadline);
    if (!sent && got != Child::Read::ended) {
        result.failure = "it stopped reading its input before " + name + " was sent";
        return false;
    }
    if (got == Child::Read::done) {
        const std::uint32_t length =
            word[0] | word[1] << 8 | word[2] << 16 | static_cast<std::uint32_t>(word[3]) << 24;
        if (length > max_reply) {
            result.failure = "its output is not a reply to " + name + ": a length word of " +
                             std::to_string(length) + " bytes (browsers take at most 1 MiB)";
            return false;
        }
        reply.assign(length, '\0');
        got = child.read(reply.data(), length, deadline);
        if (got == Child::Read::done) return true;
        reply.clear();
    }
    result.timed_out = got == Child::Read::timed_out;
    result.failure = result.timed_out ? "no reply to " + name + " in time"
                                      : "it ended its output without replying to " + name;
    return false;
}

}  // namespace

ProbeResult probe_host(const std::string& program, const std::vector<std::string>& args,
                       const std::string& folder, bool ask_count,
                       std::chrono::milliseconds timeout) {
    ProbeResult result;
    const Clock::time_point start = Clock::now();
    const Deadline deadline = start + timeout;
    const std::unique_ptr<Child> child = Child::start(program, args, folder, result.start_error);
    if (!child) return result;
    result.started = true;
    const bool answered =
        exchange(*child, "\"init\"", init_request, deadline, result.init_reply, result);
    result.init_milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (answered && ask_count)
        exchange(*child, "\"getCredentialCount\"", count_request, deadline, result.count_reply,
                 result);
    // As a browser ends a conversation: the end of the input, after which the host ends by itself.
    child->close_input();
    result.exit_status = child->wait(result.timed_out ? Clock::now() : deadline);
    if (!result.exit_status) child->kill();
    result.error_output = child->error_output();
    return result;
}

}  // namespace qap::host::diagnose
