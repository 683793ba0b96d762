// The entry of `qaplyxbe --diagnose` (see diagnose.h): its options, the order of its checks (the
// user's own files first, before any started host can make its settings folder, then each browser,
// then whether the keystore loads) and the report on standard output.
#include "diagnose.h"

#include <jansson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/platform.h"
#include "diagnose_browser.h"
#include "diagnose_local.h"
#include "diagnose_manifest.h"
#include "diagnose_probe.h"
#include "host/constants.h"
#include "host/json.h"

namespace qap::host::diagnose {

namespace {

constexpr const char* usage = "usage: qaplyxbe --diagnose [--json] [--extension-id ID]\n";
constexpr std::chrono::milliseconds default_timeout{10000};
constexpr long long max_timeout_ms = 600000;

struct Options {
    bool json = false;
    std::optional<std::string> extension_id;
    std::chrono::milliseconds timeout = default_timeout;
};

// QAP_DIAGNOSE_TIMEOUT_MS shortens or lengthens the wait for a started host's reply; it exists for
// the tests (a host that hangs) and for support on slow machines.
std::chrono::milliseconds timeout_setting() {
    const std::optional<std::string> text = platform::env("QAP_DIAGNOSE_TIMEOUT_MS");
    if (!text) return default_timeout;
    const std::string_view value(*text);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms <= 0 || ms > max_timeout_ms) {
        return default_timeout;
    }
    return std::chrono::milliseconds(ms);
}

bool parse_options(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--json") {
            options.json = true;
        } else if (word == "--extension-id" && i + 1 < argc) {
            const std::string id = argv[++i];
            if (!id_family(id)) {
                error = "'" + id +
                        "' is neither a Chromium-family extension id (32 letters a-p) nor a "
                        "Firefox add-on id (name@domain or {GUID})";
                return false;
            }
            options.extension_id = id;
        } else {
            error = "unknown option '" + std::string(word) + "'";
            return false;
        }
    }
    options.timeout = timeout_setting();
    return true;
}

// Asks a host whether the default keystore loads: the first browser's host that answered, as that
// browser starts it, else this program. It runs after every other host, so that the log file
// (emptied at each start by default) ends with this load and its reasons.
void ask_keystore(Report& report, std::chrono::milliseconds timeout) {
    if (!report.keystore.file_facts.regular) return;
    const auto answered = std::find_if(report.browsers.begin(), report.browsers.end(),
                                       [](const BrowserReport& b) { return b.launch.answered; });
    std::string asked = "this program";
    std::string program = report.program;
    std::vector<std::string> args;
    if (answered != report.browsers.end()) {
        asked = "the host started for " + answered->name;
        program = answered->launch.program;
        args = answered->launch.args;
    }
    std::string reply;
    if (!program.empty()) {
        const ProbeResult probe = probe_host(program, args, folder_of(program), true, timeout);
        // After a failed "init" every reply is the start-up failure, which says nothing of the
        // keystore.
        const JsonPtr init(json_loads(probe.init_reply.c_str(), 0, nullptr));
        if (json_is_object(init.get()) && json_object_get(init.get(), "errorCode") == nullptr) {
            reply = probe.count_reply;
        }
    }
    judge_keystore_count(report.keystore, reply, asked);
}

// The folders where a trace marker would act: those of the programs the manifests name, and this
// program's own.
std::vector<std::string> program_folders(const Report& report) {
    std::vector<std::string> folders;
    auto add = [&](const std::string& program) {
        const std::string folder = folder_of(program);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    };
    for (const BrowserReport& b : report.browsers) {
        if (b.program && b.program->facts.exists) add(b.program->path);
    }
    if (!report.program.empty()) add(report.program);
    return folders;
}

Report diagnose_all(const Options& options) {
    Report report;
    report.program = this_program().value_or("");
    report.version = qap::host::version;
    report.extension_id = options.extension_id;
    report.keystore = keystore_facts();
    BrowserCheck check;
    check.extension_id = options.extension_id;
    check.timeout = options.timeout;
    check.self = report.program;
    check.self_version = report.version;
    for (const BrowserPlaces& where : browser_places()) {
        report.browsers.push_back(diagnose_browser(where, check));
    }
    ask_keystore(report, options.timeout);
    report.settings = settings_facts(report.keystore.settings_folder, program_folders(report));
    return report;
}

}  // namespace

}  // namespace qap::host::diagnose

namespace qap::host {

int run_diagnose(int argc, char** argv) noexcept {
    try {
        diagnose::Options options;
        std::string error;
        if (!diagnose::parse_options(argc, argv, options, error)) {
            std::fprintf(stderr, "qaplyxbe --diagnose: %s\n%s", error.c_str(), diagnose::usage);
            return 2;
        }
        const diagnose::Report report = diagnose::diagnose_all(options);
        const std::string text =
            options.json ? diagnose::render_json(report) : diagnose::render_text(report);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return report.exit_status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qaplyxbe --diagnose: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qaplyxbe --diagnose: failed\n");
    }
    return 1;
}

}  // namespace qap::host
