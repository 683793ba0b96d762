// Replies and the browsers' limit of 1,048,576 bytes: a reply of exactly that size is sent, a
// larger one becomes error 4449 that gives its size; a listing too long for one reply is read in
// pages, and "init" with a large settings file says which file to shrink.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "host/json.h"
#include "tests/host/host_session.h"
#include "tests/support/keystore_docs.h"

namespace qap::test {
namespace {

constexpr std::size_t limit = 1048576;

std::string oversize_message(std::size_t size) {
    return "Reply of " + std::to_string(size) + " bytes exceeds the limit of 1048576 bytes";
}

// The member `key` of a reply as compact JSON text.
std::string member_text(const std::string& reply, const char* key) {
    const JsonPtr value(json_loads(reply.c_str(), 0, nullptr));
    const JsonTextPtr text(
        json_dumps(json_object_get(value.get(), key),
                   JSON_COMPACT | JSON_ENSURE_ASCII | JSON_ENCODE_ANY | JSON_PRESERVE_ORDER));
    if (!text) throw std::runtime_error(std::string("no ") + key + " in " + reply.substr(0, 200));
    return text.get();
}

void write_settings(const HostSession& session, const std::string& json) {
    std::filesystem::create_directories(session.default_dir());
    write_file(session.default_dir() + "/config.json", json);
}

// The "init" reply with a settings file padded to make it `size` bytes long is sent whole; one
// byte more and it is refused with its size, every time it is asked for, while the host goes on.
TEST(HostReplySize, InitRepliesUpToTheLimitAndRefusesLarger) {
    HostSession session;
    write_settings(session, R"({"pad":""})");
    session.start();
    const std::size_t unpadded = session.call("init", "0").size();
    session.expect_clean_exit();

    write_settings(session, R"({"pad":")" + std::string(limit - unpadded, 'p') + "\"}");
    session.start();
    const std::string whole = session.call("init", "0");
    EXPECT_EQ(whole.size(), limit);
    EXPECT_EQ(whole.find("errorCode"), std::string::npos) << whole.substr(0, 200);
    session.expect_clean_exit();

    write_settings(session, R"({"pad":")" + std::string(limit - unpadded + 1, 'p') + "\"}");
    session.start();
    for (const char* op : {"init", "load"}) {
        SCOPED_TRACE(op);
        const std::string refused = session.call(op, op[0] == 'i' ? "0" : "21");
        EXPECT_EQ(member_text(refused, "errorCode"), "4449");
        EXPECT_EQ(reply_field(refused, "errorMessage"), oversize_message(limit + 1));
        EXPECT_NE(reply_field(refused, "errorDetail").find("config.json"), std::string::npos);
    }
    EXPECT_EQ(session.call("getCredentialCount", "5"), R"({"count":"0"})");
    session.expect_clean_exit();
}

// 110 credentials with legal names of 10,000 characters list to more than the limit: the plain
// listing is refused with the size it would have had, and pages of 50 list them all, in order.
TEST(HostReplySize, LongListingsAreReadInPages) {
    constexpr int count = 110;
    const std::string password = "Correct-Horse-7";
    Holder holder;
    holder.legalName = std::string(10000, 'L');
    const DocCredential issued = issue_credential(Scheme::legacy, password, holder);
    KeystoreDoc doc;
    std::vector<std::string> aliases;
    for (int i = 0; i < count; ++i) {
        DocCredential cr = issued;
        cr.name1 = "till-" + std::to_string(i);
        cr.id = "KRND:" + cr.cuv + "_" + cr.name1;
        aliases.push_back(cr.id);
        doc.credentials.push_back(std::move(cr));
    }
    HostSession session;
    std::filesystem::create_directories(session.default_dir());
    write_file(session.default_keystore(), keystore_text(doc));
    session.start();

    std::string joined;
    std::vector<std::string> paged;
    for (int offset = 0; offset < count; offset += 50) {
        const std::string page = session.call(
            "getCredentials", "9", R"({"offset":)" + std::to_string(offset) + R"(,"limit":50})");
        ASSERT_EQ(member_text(page, "total"), std::to_string(count));
        const std::string credentials = member_text(page, "credentials");
        joined += (joined.empty() ? "" : ",") + credentials.substr(1, credentials.size() - 2);
        const JsonPtr value(json_loads(credentials.c_str(), 0, nullptr));
        for (std::size_t i = 0; i < json_array_size(value.get()); ++i) {
            paged.push_back(
                json_string_value(json_object_get(json_array_get(value.get(), i), "alias")));
        }
    }
    EXPECT_EQ(paged, aliases);

    const std::string whole = R"({"credentials":[)" + joined + "]}";
    ASSERT_GT(whole.size(), limit);
    const std::string refused = session.call("getCredentials", "9");
    EXPECT_EQ(member_text(refused, "errorCode"), "4449");
    EXPECT_EQ(reply_field(refused, "errorMessage"), oversize_message(whole.size()));
    const std::string detail = reply_field(refused, "errorDetail");
    EXPECT_NE(detail.find("\"offset\""), std::string::npos) << detail;
    EXPECT_NE(detail.find("\"limit\""), std::string::npos) << detail;
    // A filter that leaves few is answered without paging, in today's form.
    EXPECT_EQ(session.call("getCredentials", "9", R"({"filter":{"filter":[["name1","till-7"]]}})")
                  .rfind(R"({"credentials":[{"credentialType":"D","name1":"till-7",)", 0),
              0u);
    session.expect_clean_exit();
}

}  // namespace
}  // namespace qap::test
