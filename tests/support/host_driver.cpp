// The host's framing as the driver speaks it, shared by both platforms' process handling.
#include "tests/support/host_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace qap::test {

namespace {

std::uint32_t largest = 0;

// Printed as the program ends, after the last test.
struct LargestFrameReport {
    ~LargestFrameReport() {
        if (largest > 0) std::printf("largest reply frame: %u bytes\n", largest);
    }
} largest_report;

}  // namespace

std::uint32_t HostProcess::largest_frame() {
    return largest;
}

std::string HostProcess::length_word(std::uint32_t n) {
    const char word[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    return std::string(word, 4);
}

std::string HostProcess::frame(std::string_view body) {
    return length_word(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

void HostProcess::send(std::string_view body) {
    send_raw(frame(body));
}

std::optional<std::string> HostProcess::receive(Duration timeout) {
    timed_out_ = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char word[4];
    if (!read_exact(reinterpret_cast<char*>(word), 4, deadline)) return std::nullopt;
    const std::uint32_t length =
        word[0] | word[1] << 8 | word[2] << 16 | static_cast<std::uint32_t>(word[3]) << 24;
    largest = std::max(largest, length);
    if (length > browser_frame_limit) {
        ADD_FAILURE() << "the host wrote a reply frame of " << length
                      << " bytes, which browsers drop (the limit is " << browser_frame_limit << ")";
    }
    std::string body(length, '\0');
    if (!read_exact(body.data(), length, deadline)) return std::nullopt;
    return body;
}

std::string HostProcess::request(std::string_view body, Duration timeout) {
    send(body);
    std::optional<std::string> reply = receive(timeout);
    if (!reply) {
        throw std::runtime_error(std::string(timed_out_ ? "no reply in time to " : "no reply to ") +
                                 std::string(body.substr(0, 200)) + "\nstderr: " + error_text());
    }
    return *reply;
}

HostProcess::End HostProcess::finish(Duration timeout) {
    close_input();
    return collect(timeout);
}

HostProcess::End HostProcess::wait(Duration timeout) {
    return collect(timeout);
}

std::string HostProcess::error_text() const {
    return read_file(path_text(err_file_));
}

}  // namespace qap::test
