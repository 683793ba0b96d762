// Request validation and dispatch: the fixed replies for unusable texts, the errors of malformed
// requests, "init" and "destroy", the start-up failure state and the console trace.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "build_info.h"
#include "tests/host/host_session.h"

namespace qap::test {
namespace {

constexpr const char* failed_for_good =
    R"({"errorCode":"-1","errorMessage":"Failed to initialise library"})";

TEST(HostDispatch, UnusableTextsGetFixedRepliesWithoutStartingAnything) {
    const std::string invalid =
        R"({"errorCode":4446,"errorMessage":"Argument contains invalid characters"})";
    const std::string too_big =
        R"({"errorCode":4446,"errorMessage":"Argument exceeds maximum allowable size of 20KB"})";
    const struct {
        const char* what;
        std::string body;
        std::string reply;
    } cases[] = {
        {"a body that starts with a zero byte", std::string("\0{}", 3),
         R"({"errorCode":4446,"errorMessage":"Argument is 0 length"})"},
        {"a tab", "{\"operation\":\t{}}", invalid},
        {"pretty-printed JSON", "{\n  \"operation\": {}\n}", invalid},
        {"a character above 126", "{\"name\":\"caf\xC3\xA9\"}", invalid},
        {"DEL", "{\"a\":\"\x7F\"}", invalid},
        {"19999 printable characters and a line feed", std::string(19999, 'a') + "\n", invalid},
        {"20000 printable characters and a line feed", std::string(20000, 'a') + "\n", too_big},
        {"20000 printable characters", std::string(20000, 'a'), too_big},
    };
    HostSession session;
    HostProcess& host = session.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(without_detail(host.request(c.body)), c.reply);
    }
    // Start-up would have made the log file.
    EXPECT_FALSE(std::filesystem::exists(session.default_dir() + "/logs"));
    EXPECT_EQ(without_detail(host.request(op_request("x", "3"))),
              R"({"errorCode":4448,"errorMessage":"Unsupported op_id 3"})");
    EXPECT_TRUE(std::filesystem::exists(session.default_dir() + "/logs/messages.log"));
    session.expect_clean_exit();
}

TEST(HostDispatch, MalformedRequestsGetTheirErrors) {
    const struct {
        const char* what;
        std::string request;
        std::string reply;  // exact, or the start of the reply when `prefix` is set
        bool prefix = false;
    } cases[] = {
        {"no params", R"({"operation":{"name":"init","id":"0"}})",
         R"({"errorCode":4446,"errorMessage":"JSON: )", true},
        {"params not an object", R"({"operation":{"name":"init","id":"0"},"params":[]})",
         R"({"errorCode":4446,"errorMessage":"JSON: )", true},
        {"not JSON", R"({"operation":)", R"({"errorCode":4446,"errorMessage":"JSON: )", true},
        {"JSON but no object", R"([1,2])", R"({"errorCode":4446,"errorMessage":"JSON: )", true},
        {"no operation", R"({"params":{}})", R"({"errorCode":4446,"errorMessage":"JSON: )", true},
        {"id as a number", R"({"operation":{"name":"init","id":0},"params":{}})",
         R"({"errorCode":4000,"errorMessage":"id"})"},
        {"no name", R"({"operation":{"id":"0"},"params":{}})",
         R"({"errorCode":4000,"errorMessage":"name"})"},
        {"number above the table", op_request("init", "99"),
         R"({"errorCode":4015,"errorMessage":"Invalid op_id 99"})"},
        {"negative number", op_request("init", "-1"),
         R"({"errorCode":4015,"errorMessage":"Invalid op_id -1"})"},
        {"huge number", op_request("init", "99999999999999999999"),
         R"({"errorCode":4015,"errorMessage":"Invalid op_id 99999999999999999999"})"},
        {"number without an operation", op_request("init", "3"),
         R"({"errorCode":4448,"errorMessage":"Unsupported op_id 3"})"},
        {"name of another number", op_request("init", "5"),
         R"({"errorCode":4015,"errorMessage":"Mismatched opname=init; operations[5].opname=getCredentialCount"})"},
        {"names compare exactly", op_request("ChooseFile", "15"),
         R"({"errorCode":4015,"errorMessage":"Mismatched opname=ChooseFile; operations[15].opname=chooseFile"})"},
    };
    HostSession session;
    HostProcess& host = session.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = host.request(c.request);
        if (c.prefix) {
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
            EXPECT_EQ(reply.back(), '}');
        } else {
            EXPECT_EQ(without_detail(reply), c.reply);
        }
    }
    // The number is the id's leading digits; the host went on working after every error.
    EXPECT_EQ(host.request(op_request("chooseFile", "15th")),
              R"({"result":")" + session.default_dir() + R"(/keystore-new.xml"})");
    session.expect_clean_exit();
}

TEST(HostDispatch, InitRepliesWithVersionsAndSettingsOnceThenEmpty) {
    HostSession session;
    session.start();
    const std::string dir = session.default_dir();
    EXPECT_EQ(
        session.call("init", "0", R"({"client":"ext-1","echo":"caf\u00e9 \"q\""})"),
        R"({"version":"3.1.2","versionLYX":"3.0.1","versionBASE":"3.1.0",)"
        R"("defaultKeystoreDir":")" +
            dir + R"(","log_path":")" + dir + R"(/logs/messages.log","init_msg":")" + dir +
            R"~(/logs/messages.log(wt)","build_info":"qaplyxbe|QAPDUN qaplyxbe.|3.1.2|WIN32: 07-Oct-19 06:02 PM|)~" +
            QAP_SOURCE_REVISION + R"(","echo":"caf\u00E9 \"q\"","config":""})");
    EXPECT_EQ(session.call("init", "0", R"({"client":"ext-2"})"), "{}");
    EXPECT_EQ(session.call("load", "21", R"({"echo":"x"})"), "{}");
    // The client name stays the first one's.
    session.call("chooseFile", "15", R"({"x":"run_operation_debug"})");
    EXPECT_NE(session.host().error_text().find("client=ext-1: "), std::string::npos);
    session.expect_clean_exit();
}

TEST(HostDispatch, LoadAnswersLikeInit) {
    HostSession session;
    session.start();
    EXPECT_EQ(reply_field(session.call("load", "21", R"({"echo":"e"})"), "echo"), "e");
    EXPECT_EQ(session.call("init", "0"), "{}");
    session.expect_clean_exit();
}

TEST(HostDispatch, DestroyTearsDownForGood) {
    const struct {
        const char* what;
        std::string destroy;
    } cases[] = {
        {"destroy", op_request("destroy", "1")},
        {"any name with number 1", op_request("init", "1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostSession session;
        HostProcess& host = session.start();
        EXPECT_EQ(reply_field(session.call("init", "0"), "version"), "3.1.2");
        EXPECT_EQ(host.request(c.destroy), "{}");
        EXPECT_EQ(without_detail(session.call("init", "0")), failed_for_good);
        EXPECT_EQ(without_detail(session.call("getCredentialCount", "5")), failed_for_good);
        // Unusable texts are still refused as such.
        EXPECT_EQ(without_detail(host.request("\t")),
                  R"({"errorCode":4446,"errorMessage":"Argument contains invalid characters"})");
        session.expect_clean_exit();
    }
}

TEST(HostDispatch, StartUpFailureReportsItsCodeOnceThenMinusOne) {
    HostSession session;
    // Without any folder for application data the keystore library cannot start.
    HostProcess& host = session.start(
        {}, {{"APPDATA", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}});
    const std::string first = session.call("init", "0");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first, m,
        std::regex(R"~(\{"errorCode":"(\d+)","errorMessage":"Failed to initialise library",)~"
                   R"~("errorDetail":"[^"]+"\})~")))
        << first;
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(without_detail(session.call("init", "0")), failed_for_good);
    EXPECT_NE(host.error_text().find("start-up failed with " + m[1].str()), std::string::npos)
        << host.error_text();
    session.expect_clean_exit();
}

TEST(HostDispatch, ConsoleTraceGoesToTheErrorStreamOnly) {
    HostSession session;
    HostProcess& host = session.start();
    const std::string request = op_request("chooseFile", "15", R"({"run_operation_debug":"1"})");
    const std::string reply = host.request(request);
    EXPECT_EQ(reply, R"({"result":")" + session.default_dir() + R"(/keystore-new.xml"})");
    // Once on, it stays on, also for refused texts.
    const std::string invalid = host.request("\n");
    session.expect_clean_exit();
    const std::string stars(52, '*');
    const std::string expected =
        "\n" + stars + "\nclient=unknown: (-1) " + std::to_string(request.size()) + " [" + request +
        "]\n" + std::string(52, '.') + "\nTRACEIT: 15 chooseFile\nclient=unknown: (15) " +
        std::to_string(reply.size()) + " [" + reply + "]\n" + stars + "\n\n" + stars +
        "\nclient=unknown: (-1) 0 []\n" + std::string(52, '.') + "\nclient=unknown: (-1) " +
        std::to_string(invalid.size()) + " [" + invalid + "]\n" + stars + "\n";
    EXPECT_NE(host.error_text().find(expected), std::string::npos) << host.error_text();
}

}  // namespace
}  // namespace qap::test
