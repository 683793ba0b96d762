// The host program: binary standard streams, the choice of trace mode from the first argument and
// the marker file, the framed message loop with its exit rules, and the private trace file.
#include "host/lyxbext.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/platform/platform.h"
#include "diagnose/diagnose.h"
#include "host/constants.h"
#include "host/dispatch.h"
#include "host/json_memory.h"
#include "parameters.h"

namespace {

using qap::host::Channel;

constexpr std::uint32_t max_frame = 30000;
constexpr std::size_t in_buf_size = 30100;
constexpr std::size_t version_line_size = 1000;
constexpr const char* marker_file = "wq.txt";

// "<program> <argument> (<version> <build text> <revision>)"; an argument too long for the line
// is cut.
std::string version_line(const char* program, const char* argument) {
    const std::string tail = std::string(" (") + qap::host::version + " " + qap::host::build_text +
                             " " + qap::host::source_revision + ")";
    const std::string head = std::string(program) + " ";
    std::string arg = argument;
    const std::size_t limit = version_line_size - 1;
    const std::size_t fixed = head.size() + tail.size();
    arg.resize(fixed >= limit ? 0 : std::min(arg.size(), limit - fixed));
    return head + arg + tail;
}

int random_logid() {
    std::random_device source;
    return std::uniform_int_distribution<int>(0, 32767)(source);
}

bool marker_exists() {
    std::FILE* f = qap::platform::open_read(marker_file);
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// A mode word counts only as the whole first argument. Browsers pass their own first argument (the
// extension's origin, or the path of the manifest, which lies in a folder a user names freely), so
// a word merely contained in it would switch the mode by accident: a folder named "--testx" would
// make every start of the host exit without an answer.
bool is_mode_word(const char* argument, const char* word) {
    return argument != nullptr && std::strcmp(argument, word) == 0;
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

Channel standard_streams() {
    return {
        [](char* into, std::size_t n) { return std::fread(into, 1, n, stdin); },
        [](const char* bytes, std::size_t n) { std::fwrite(bytes, 1, n, stdout); },
        [] { std::fflush(stdout); },
    };
}

}  // namespace

namespace qap::host {

void Trace::create(int logid) {
    logid_ = logid;
    name_ = "wq-" + std::to_string(logid) + ".log";
    std::FILE* f = qap::platform::open_write(name_.c_str(), true);
    if (f == nullptr) return;
    std::fclose(f);
    enabled_ = true;
}

int Trace::log_msg(const char* tag, const char* text, std::uint32_t length) const {
    if (length == 0 && text != nullptr) length = static_cast<std::uint32_t>(std::strlen(text));
    const std::string header = sformat("%s (%d) %04X %04u", tag, logid_, length, length);
    if (!enabled_) return 0;
    std::FILE* f = qap::platform::open_write(name_.c_str(), false);
    if (f == nullptr) return 0;
    std::fprintf(f, "%s %s", "log_msg: ", header.c_str());
    if (text != nullptr && *text != '\0') std::fprintf(f, " [%s]", text);
    std::fputc('\n', f);
    std::fflush(f);
    std::fclose(f);
    return 1;
}

namespace {

// Overwrites the stack below the loop's frame, where the calls that served a request left their
// locals. When an error is raised, Windows saves every vector register in a record on the stack,
// and a vector register may still hold 16 bytes of the request from a copy; nothing else
// overwrites that record before the next request.
[[gnu::noinline]] void wipe_used_stack() {
    unsigned char area[64 * 1024];
    qap::platform::wipe_resident(area, sizeof area);
}

}  // namespace

void message_loop(HostState& state, const Trace& trace, const Channel& channel) {
    std::vector<char> in_buf(in_buf_size);
    std::uint32_t length = 0;
    trace.log_msg("start", "", 0);
    for (;;) {
        in_buf[0] = '\0';
        unsigned char word[4] = {0, 0, 0, 0};
        const std::size_t got = channel.read(reinterpret_cast<char*>(word), sizeof word);
        length = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                 static_cast<std::uint32_t>(word[2]) << 16 |
                 static_cast<std::uint32_t>(word[3]) << 24;
        if (got < sizeof word || length == 0 || length > max_frame) break;
        const std::size_t n = channel.read(in_buf.data(), length);
        in_buf[n] = '\0';
        if (trace.enabled()) trace.log_msg("read", masked_request(in_buf.data()).c_str(), length);
        const std::string& reply = run_operation(state, in_buf.data());
        trace.log_msg("write", reply.c_str(), static_cast<std::uint32_t>(reply.size()));
        write_frame(channel, reply);
        // The request may hold a password, and the next one overwrites only as much as it is long.
        OPENSSL_cleanse(in_buf.data(), n);
        wipe_used_stack();
    }
    trace.log_msg("read", in_buf.data(), length);
    trace.log_msg("stop", "", 0);
}

int run_host(int argc, char** argv) {
    // A person's command, never a browser's: Chromium passes an origin first, Firefox an absolute
    // path, so only the whole word selects it.
    if (argc > 1 && is_mode_word(argv[1], diagnose_mode_word)) return run_diagnose(argc, argv);
    qap::platform::set_binary_stdio();
    // Requests carry passwords: they go straight into the loop's buffer, which is wiped after each
    // one, and never into a buffer of the stream that nothing wipes.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    // A reader that went away must not end the process (the loop ends when its input ends), and a
    // file size limit reached while a file is written fails that write, so a save reports its
    // error and the keystore keeps its old version, instead of the process ending without a reply.
    qap::platform::prepare_process();
    qap::platform::prefer_large_pages();
    qap::host::wipe_json_memory_on_free();
    try {
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        const char* argument = argc > 1 ? argv[1] : nullptr;
        const std::string line = version_line(program, argument != nullptr ? argument : "");
        const bool marker = marker_exists();

        Trace trace;
        const bool exit_only =
            is_mode_word(argument, "--testx") || is_mode_word(argument, "@args.run");
        const bool fixed_id = exit_only || is_mode_word(argument, "--test");
        if (marker) {
            trace.create(fixed_id ? 0 : random_logid());
            trace.log_msg("version", line.c_str(), 0);
        }
        if (exit_only) return 0;
        HostState state;
        message_loop(state, trace, standard_streams());
    } catch (...) {
        // Nothing is left to answer; the process still ends normally.
    }
    return 0;
}

}  // namespace qap::host
