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
//
// The verdict rests on what the program wrote and whether it ended, never on whether it was still
// there when the request went out: a program that writes a line and exits may be gone before the
// write or not, and the same program must get the same finding on every run. So the output is
// read whether or not the write succeeded, and a failed write is named only when the output says
// nothing (the program is still running but no longer reads).
bool exchange(Child& child, const std::string& name, std::string_view request, Deadline deadline,
              std::chrono::milliseconds timeout, std::string& reply, ProbeResult& result) {
    const bool sent = child.write(frame(request));
    unsigned char word[4] = {0, 0, 0, 0};
    Child::Read got = child.read(reinterpret_cast<char*>(word), sizeof word, deadline);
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
    if (result.timed_out && !sent)
        result.failure = "it stopped reading its input before " + name + " was sent";
    else
        // The time allowed, not the time it took, so that two runs report the same text.
        result.failure = result.timed_out ? "no reply to " + name + " within " +
                                                std::to_string(timeout.count()) + " ms"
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
        exchange(*child, "\"init\"", init_request, deadline, timeout, result.init_reply, result);
    result.init_milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (answered && ask_count)
        exchange(*child, "\"getCredentialCount\"", count_request, deadline, timeout,
                 result.count_reply, result);
    // As a browser ends a conversation: the end of the input, after which the host ends by itself.
    child->close_input();
    result.exit_status = child->wait(result.timed_out ? Clock::now() : deadline);
    if (!result.exit_status) child->kill();
    result.error_output = child->error_output();
    return result;
}

}  // namespace qap::host::diagnose
