// The message loop as a browser sees it: frame limits and how a conversation ends, and the trace
// file that the marker file and the first argument switch on.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_info.h"
#include "tests/host/host_session.h"

namespace qap::test {
namespace {

constexpr const char* unsupported = R"({"operation":{"name":"x","id":"3"},"params":{}})";
constexpr const char* unsupported_reply =
    R"({"errorCode":4448,"errorMessage":"Unsupported op_id 3",)"
    R"("errorDetail":"No operation has the number 3; the operations are 0, 1, 5 to 10, 15 and 21."})";
constexpr const char* too_big_reply =
    R"({"errorCode":4446,"errorMessage":"Argument exceeds maximum allowable size of 20KB",)"
    R"("errorDetail":"A request must be shorter than 20000 characters."})";

// Splits the host's whole output into frame bodies; what does not form a whole frame is left over.
std::vector<std::string> split_frames(const std::string& out, std::string& leftover) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (out.size() - at >= 4) {
        const auto* w = reinterpret_cast<const unsigned char*>(out.data() + at);
        const std::size_t n = w[0] | w[1] << 8 | w[2] << 16 | static_cast<std::size_t>(w[3]) << 24;
        if (out.size() - at - 4 < n) break;
        frames.push_back(out.substr(at + 4, n));
        at += 4 + n;
    }
    leftover = out.substr(at);
    return frames;
}

struct ConversationCase {
    const char* what;
    std::string input;  // everything the browser writes before it closes the pipe
    std::vector<std::string> replies;
};

std::vector<ConversationCase> conversation_cases() {
    const std::string largest(30000, 'a');
    return {
        {"no input at all", "", {}},
        {"input ends cleanly between frames",
         HostProcess::frame(unsupported) + HostProcess::frame(unsupported),
         {unsupported_reply, unsupported_reply}},
        {"a length of 0 ends the conversation",
         HostProcess::length_word(0) + HostProcess::frame(unsupported),
         {}},
        {"a length above 30000 ends it without a reply",
         HostProcess::length_word(30001) + std::string(30001, 'a') +
             HostProcess::frame(unsupported),
         {}},
        {"a length word far out of range", HostProcess::length_word(0xFFFFFFFFu), {}},
        {"30000 bytes are read whole and refused by size, and the loop goes on",
         HostProcess::frame(largest) + HostProcess::frame(unsupported),
         {too_big_reply, unsupported_reply}},
        {"input that ends inside a length word",
         HostProcess::frame(unsupported) + std::string("\x10\x00", 2),
         {unsupported_reply}},
        {"input that ends inside a body: the part that came is answered",
         HostProcess::length_word(
             static_cast<std::uint32_t>(std::string(unsupported).size() + 50)) +
             unsupported,
         {unsupported_reply}},
    };
}

TEST(HostFraming, ConversationsEndOnlyAsTheFramingSays) {
    for (const ConversationCase& c : conversation_cases()) {
        SCOPED_TRACE(c.what);
        HostSession session;
        HostProcess& host = session.start();
        host.send_raw(c.input);
        const HostProcess::End end = host.finish();
        EXPECT_EQ(end.exit_status, 0) << host.error_text();
        std::string leftover;
        EXPECT_EQ(split_frames(end.trailing, leftover), c.replies);
        EXPECT_EQ(leftover, "");
    }
}

TEST(HostFraming, EachReplyComesBeforeTheNextRequestIsRead) {
    HostSession session;
    HostProcess& host = session.start();
    // Nothing more is sent until the reply is in: a host that waited for more input would time out.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.request(unsupported, std::chrono::seconds(20)), unsupported_reply);
    }
    session.expect_clean_exit();
}

// The trace file.

const std::string version_tail =
    std::string(" (3.1.2 WIN32: 07-Oct-19 06:02 PM ") + QAP_SOURCE_REVISION + ")";

std::string version_line(const std::string& argument) {
    return std::string(QAP_HOST_BINARY) + " " + argument + version_tail;
}

std::string entry(const std::string& tag, int id, std::size_t length, const std::string& text) {
    char header[64];
    std::snprintf(header, sizeof header, "%s (%d) %04zX %04zu", tag.c_str(), id, length, length);
    return std::string("log_msg:  ") + header + (text.empty() ? "" : " [" + text + "]") + "\n";
}

std::set<std::string> trace_files(const HostSession& session) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(session.workdir())) {
        const std::string name = e.path().filename().string();
        if (name != "wq.txt") names.insert(name);
    }
    return names;
}

void place_marker(const HostSession& session) {
    write_file(path_text(session.workdir() / "wq.txt"), "ignored content");
}

TEST(HostTrace, TestxAndArgsRunExitAtOnceWithoutReadingInput) {
    struct Case {
        const char* argument;
        bool marker;
    } cases[] = {{"--testx", false}, {"--testx", true}, {"@args.run", true}, {"@args.run", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + (c.marker ? " with marker" : ""));
        HostSession session;
        if (c.marker) place_marker(session);
        HostProcess& host = session.start({c.argument});
        // The input stays open: only a host that does not read it can end.
        const HostProcess::End end = host.wait(std::chrono::seconds(20));
        EXPECT_EQ(end.exit_status, 0);
        EXPECT_EQ(end.trailing, "");
        if (c.marker) {
            EXPECT_EQ(trace_files(session), std::set<std::string>{"wq-0.log"});
            EXPECT_EQ(
                read_file(path_text(session.workdir() / "wq-0.log")),
                entry("version", 0, version_line(c.argument).size(), version_line(c.argument)));
        } else {
            EXPECT_EQ(trace_files(session), std::set<std::string>{});
        }
    }
}

TEST(HostTrace, TestArgumentTracesTheConversationAsNumberZeroWithPasswordsMasked) {
    HostSession session;
    place_marker(session);
    HostProcess& host = session.start({"--test"});
    const std::string request =
        R"({"operation":{"name":"x","id":"3"},"params":{"password":"Tr1cky-Secret","cuv":"1"}})";
    EXPECT_EQ(host.request(request), unsupported_reply);
    host.send_raw(std::string("\x07\x00", 2));  // two bytes of a length word, then the end
    session.expect_clean_exit();

    const std::string masked = R"({"operation":{"name":"x","id":"3"},"params":{"password":"***"}})";
    EXPECT_EQ(trace_files(session), std::set<std::string>{"wq-0.log"});
    EXPECT_EQ(read_file(path_text(session.workdir() / "wq-0.log")),
              entry("version", 0, version_line("--test").size(), version_line("--test")) +
                  entry("start", 0, 0, "") + entry("read", 0, request.size(), masked) +
                  entry("write", 0, std::string(unsupported_reply).size(), unsupported_reply) +
                  entry("read", 0, 7, "") + entry("stop", 0, 0, ""));
}

TEST(HostTrace, OtherArgumentsTraceUnderAVaryingNumber) {
    std::set<std::string> names;
    for (int run = 0; run < 3 && names.size() < 2; ++run) {
        HostSession session;
        place_marker(session);
        HostProcess& host =
            session.start(run == 0 ? std::vector<std::string>{}
                                   : std::vector<std::string>{"chrome-extension://abc/"});
        host.request(unsupported);
        session.expect_clean_exit();
        const std::set<std::string> files = trace_files(session);
        ASSERT_EQ(files.size(), 1u);
        const std::string name = *files.begin();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(wq-(\d+)\.log)"))) << name;
        const std::string text = read_file(path_text(session.workdir() / name));
        // Every entry carries the file's number.
        EXPECT_NE(text.find("log_msg:  start (" + m[1].str() + ") 0000 0000\n"), std::string::npos)
            << text;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 2u) << "three runs in a row used the same trace number";
}

TEST(HostTrace, WithoutTheMarkerNothingIsTraced) {
    HostSession session;
    HostProcess& host = session.start({"--test"});
    EXPECT_EQ(host.request(unsupported), unsupported_reply);
    session.expect_clean_exit();
    EXPECT_EQ(trace_files(session), std::set<std::string>{});
}

TEST(HostTrace, AnArgumentTooLongForTheVersionLineIsCut) {
    HostSession session;
    place_marker(session);
    const std::string argument = "/" + std::string(3000, 'a');
    session.start({argument});
    session.expect_clean_exit();
    const std::set<std::string> files = trace_files(session);
    ASSERT_EQ(files.size(), 1u);
    const int id = std::stoi(files.begin()->substr(3));
    const std::string head = std::string(QAP_HOST_BINARY) + " ";
    const std::string expected_line =
        head + argument.substr(0, 999 - head.size() - version_tail.size()) + version_tail;
    ASSERT_EQ(expected_line.size(), 999u);
    const std::string text = read_file(path_text(session.workdir() / *files.begin()));
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), entry("version", id, 999, expected_line));
}

}  // namespace
}  // namespace qap::test
