// The host program's start (program.h).
#include "host/program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/platform/platform.h"
#include "diagnose/diagnose.h"
#include "host/constants.h"
#include "host/json_memory.h"
#include "host/state.h"
#include "host/trace.h"
#include "host/transport.h"

namespace {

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

}  // namespace

namespace qap::host {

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
