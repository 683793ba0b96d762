// The host's arguments as browsers pass them. Chromium passes the extension's origin; Firefox
// passes the path of the manifest it read and then the add-on's id. Only the exact mode words as
// the whole first argument may change how the host runs: a mode word inside a browser's argument (a
// folder of the manifest's path, say) must leave the host answering as usual.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/host_session.h"

namespace qap::test {
namespace {

constexpr const char* unsupported = R"({"operation":{"name":"x","id":"3"},"params":{}})";
constexpr const char* unsupported_reply =
    R"({"errorCode":4448,"errorMessage":"Unsupported op_id 3",)"
    R"("errorDetail":"No operation has the number 3; the operations are 0, 1, 5 to 10, 15 and 21."})";
const std::string manifest_tail = "/.mozilla/native-messaging-hosts/com.qapdun.qaplyxbe.json";

enum class Mode {
    exit_at_once,    // ends without reading its input; trace file number 0
    fixed_number,    // answers, traced as number 0
    varying_number,  // answers, traced under a random number
};

struct ArgumentCase {
    const char* what;
    std::vector<std::string> args;
    Mode mode;
};

const ArgumentCase argument_cases[] = {
    {"Chromium's origin",
     {"chrome-extension://iakipkopcpkdjmoanpnobhpcfiaiikol/"},
     Mode::varying_number},
    {"Firefox's manifest path and add-on id",
     {"/home/alice" + manifest_tail, "till@qapdun.example"},
     Mode::varying_number},
    {"a manifest path through a folder named --testx",
     {"/home/alice/--testx" + manifest_tail, "till@qapdun.example"},
     Mode::varying_number},
    {"a manifest path that contains --test",
     {"/srv/ci--test-7/home" + manifest_tail, "till@qapdun.example"},
     Mode::varying_number},
    {"a manifest path and an add-on id that contain @args.run",
     {"/home/carol@args.run" + manifest_tail, "till@args.run"},
     Mode::varying_number},
    {"a mode word as the second argument",
     {"/home/alice" + manifest_tail, "--testx"},
     Mode::varying_number},
    {"a mode word with more around it", {"x@args.run"}, Mode::varying_number},
    {"a longer word that starts with a mode word", {"--testxy"}, Mode::varying_number},
    {"--testx exactly", {"--testx", "till@qapdun.example"}, Mode::exit_at_once},
    {"@args.run exactly", {"@args.run"}, Mode::exit_at_once},
    {"--test exactly", {"--test", "till@qapdun.example"}, Mode::fixed_number},
};

std::set<std::string> trace_files(const HostSession& session) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(session.workdir())) {
        const std::string name = e.path().filename().string();
        if (name != "wq.txt") names.insert(name);
    }
    return names;
}

// Runs the host once with the trace marker in place and returns the name of its trace file, after
// checking that it answered (or ended at once) as the mode says and that the trace's version entry
// shows the first argument whole.
std::string run_traced(const ArgumentCase& c) {
    HostSession session;
    write_file(path_text(session.workdir() / "wq.txt"), "");
    HostProcess& host = session.start(c.args);
    if (c.mode == Mode::exit_at_once) {
        // The input stays open: only a host that does not read it can end.
        const HostProcess::End end = host.wait(std::chrono::seconds(20));
        EXPECT_EQ(end.exit_status, 0);
        EXPECT_EQ(end.trailing, "");
    } else {
        host.send(unsupported);
        EXPECT_EQ(host.receive(std::chrono::seconds(20)),
                  std::optional<std::string>(unsupported_reply))
            << host.error_text();
        session.expect_clean_exit();
    }
    const std::set<std::string> files = trace_files(session);
    if (files.size() != 1) {
        ADD_FAILURE() << "trace files: " << files.size();
        return "";
    }
    std::string name = *files.begin();
    const std::string text = read_file(path_text(session.workdir() / name));
    const std::string version = std::string(QAP_HOST_BINARY) + " " + c.args.front() + " (";
    EXPECT_NE(text.find("version (" + name.substr(3, name.size() - 7) + ") "), std::string::npos)
        << text;
    EXPECT_NE(text.find("[" + version), std::string::npos) << text;
    return name;
}

TEST(HostArguments, OnlyTheWholeFirstArgumentIsAModeWord) {
    for (const ArgumentCase& c : argument_cases) {
        SCOPED_TRACE(c.what);
        std::string name = run_traced(c);
        if (c.mode == Mode::varying_number) {
            // The random number is 0 once in 32768 runs; twice in a row means it is fixed.
            if (name == "wq-0.log") name = run_traced(c);
            EXPECT_NE(name, "wq-0.log");
        } else {
            EXPECT_EQ(name, "wq-0.log");
        }
    }
}

}  // namespace
}  // namespace qap::test
