// The refusal tables of docs/operations.md against the real host: every row's situation is brought
// about (refusal_cases.cpp) and the host's reply must carry exactly the row's errorCode,
// errorMessage and errorDetail. A row without a case, or a case without a row, fails too, so that
// the page an extension author reads cannot drift from what the host answers.
#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/json.h"
#include "tests/host/refusal_cases.h"

namespace qap::test {
namespace {

struct Row {
    std::string id;
    std::string code;     // the JSON text of errorCode: 4000, or "-1" for a code sent as a string
    std::string message;  // errorMessage
    std::string detail;   // errorDetail
    int line = 0;
};

// | id | code | `"message"` | `detail` |
std::vector<Row> documented_rows() {
    std::ifstream doc(QAP_OPERATIONS_DOC);
    const std::regex row(
        R"re(^\| ([A-Za-z]+\.[A-Za-z0-9-]+) \| (-?[0-9]+|"-?[0-9]+") \| `"(.*)"` \| `(.*)` \|$)re");
    std::vector<Row> rows;
    int n = 0;
    for (std::string line; std::getline(doc, line);) {
        ++n;
        std::smatch m;
        if (std::regex_match(line, m, row)) rows.push_back({m[1], m[2], m[3], m[4], n});
    }
    return rows;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.id;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> all = documented_rows();
    return all;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A text of the reply with the session's own folders written as the documentation writes them.
std::string as_documented(std::string text, const HostSession& session) {
    replace_all(text, session.default_dir(), "<dir>");
    replace_all(text, folder_of(session), "<folder>");
    return text;
}

class DocumentedRefusal : public ::testing::TestWithParam<Row> {};

TEST_P(DocumentedRefusal, IsTheHostsReply) {
    const Row& row = GetParam();
    SCOPED_TRACE("docs/operations.md line " + std::to_string(row.line));
    const auto found = refusal_cases().find(row.id);
    ASSERT_NE(found, refusal_cases().end()) << "no case brings about the documented refusal";
    if constexpr (qap::platform::is_windows) {
        if (*found->second.posix_only != '\0')
            GTEST_SKIP() << "POSIX only: " << found->second.posix_only;
    }
    HostSession session;
    const std::string reply = found->second.run(session);
    json_error_t error;
    const JsonPtr value(json_loads(reply.c_str(), 0, &error));
    ASSERT_TRUE(json_is_object(value.get())) << reply;
    const JsonTextPtr code(json_dumps(json_object_get(value.get(), "errorCode"), JSON_ENCODE_ANY));
    ASSERT_NE(code, nullptr) << reply;
    const char* message = json_string_value(json_object_get(value.get(), "errorMessage"));
    const char* detail = json_string_value(json_object_get(value.get(), "errorDetail"));
    EXPECT_EQ(code.get(), row.code) << reply;
    EXPECT_EQ(as_documented(message != nullptr ? message : "(none)", session), row.message);
    EXPECT_EQ(as_documented(detail != nullptr ? detail : "(none)", session), row.detail);
}

INSTANTIATE_TEST_SUITE_P(OperationsPage, DocumentedRefusal, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.id;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(OperationsPage, EveryCaseIsDocumentedOnce) {
    std::set<std::string> documented;
    for (const Row& row : rows()) {
        EXPECT_TRUE(documented.insert(row.id).second) << row.id << " documented twice";
    }
    for (const auto& [id, c] : refusal_cases()) {
        EXPECT_EQ(documented.count(id), 1u) << id << " is brought about but not documented";
    }
}

}  // namespace
}  // namespace qap::test
