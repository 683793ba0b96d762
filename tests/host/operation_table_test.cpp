// The texts that repeat the host's operation table, checked against the table itself: the client
// module's operation ids, the operation and parameter tables of docs/operations.md, the requests
// the pages show, the request fuzz dictionary, and the numbers without an operation that the error
// code 4448 names. An
// operation added, renumbered or given another parameter in the table fails here until every one
// of them says the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/operation_table.h"
#include "host/parameters.h"

namespace qap::test {
namespace {

using qap::host::JsonType;
using qap::host::Operation;
using qap::host::operation_table;

std::string source_file(const std::string& path) {
    std::ifstream in(std::string(QAP_SOURCE_DIR) + "/" + path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every match of `pattern`'s two groups in `text`, in order.
std::vector<std::pair<std::string, std::string>> pairs_in(const std::string& text,
                                                          const std::regex& pattern) {
    std::vector<std::pair<std::string, std::string>> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found.emplace_back((*it)[1], (*it)[2]);
    }
    return found;
}

std::vector<std::pair<std::string, std::string>> table_ids() {
    std::vector<std::pair<std::string, std::string>> ids;
    for (const Operation& o : operation_table) ids.emplace_back(o.opname, std::to_string(o.op_id));
    return ids;
}

// The lines of the page's section whose heading is `heading`, up to the next heading of its level.
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& heading) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : page) {
        if (line.rfind("## ", 0) == 0) inside = line == "## " + heading;
        if (inside) lines.push_back(line);
    }
    return lines;
}

// The heading of the page's section about `name`: "init and load" is about both.
std::string heading_of(const std::vector<std::string>& page, const std::string& name) {
    for (const std::string& line : page) {
        if (line.rfind("## ", 0) != 0) continue;
        std::string title = line.substr(3);
        const std::string padded = " and " + title + " and ";
        if (padded.find(" and " + name + " and ") != std::string::npos) return title;
    }
    return {};
}

TEST(OperationTable, ClientModuleSendsTheTablesIds) {
    const std::string module = source_file("clients/js/qaplyxbe.js");
    const std::smatch block = [&] {
        std::smatch m;
        std::regex_search(module, m, std::regex(R"(const OPERATION_IDS = \{([^}]*)\};)"));
        return m;
    }();
    ASSERT_FALSE(block.empty()) << "OPERATION_IDS not found in the client module";
    const std::string body = block[1];
    auto ids = pairs_in(body, std::regex(R"(\b([A-Za-z]+): ([0-9]+),)"));
    auto expected = table_ids();
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

TEST(OperationTable, OperationsPageListsEveryOperationInTableOrder) {
    const std::vector<std::string> page = lines_of(source_file("docs/operations.md"));
    std::vector<std::pair<std::string, std::string>> rows;
    const std::regex row(R"re(^\| "([A-Za-z]+)" \| ([0-9]+) \| .+ \|$)re");
    for (const std::string& line : section(page, "Requests and replies")) {
        std::smatch m;
        if (std::regex_match(line, m, row)) rows.emplace_back(m[1], m[2]);
    }
    EXPECT_EQ(rows, table_ids());
}

// Each operation's section lists its parameters as the table declares them: the same names in the
// same order, "yes" for a required one, and a JSON type other than a string said in its meaning.
TEST(OperationTable, OperationsPageGivesEachOperationsParameters) {
    const std::vector<std::string> page = lines_of(source_file("docs/operations.md"));
    const std::regex row(R"re(^\| `([A-Za-z0-9]+)` \| (yes|no)[^|]* \|(.*)\|$)re");
    for (const Operation& o : operation_table) {
        const std::string heading = heading_of(page, o.opname);
        ASSERT_FALSE(heading.empty()) << "no section for " << o.opname;
        std::vector<std::string> names;
        std::vector<std::string> documented;
        bool in_table = false;
        for (const std::string& line : section(page, heading)) {
            if (line.rfind("| parameter | required |", 0) == 0) in_table = true;
            if (line.empty()) in_table = false;
            std::smatch m;
            if (!in_table || !std::regex_match(line, m, row)) continue;
            const std::string meaning = m[3];
            std::string type = "string";
            if (meaning.find("JSON integer") != std::string::npos) type = "integer";
            if (meaning.find("an object") != std::string::npos) type = "object";
            documented.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + type);
        }
        for (const auto& p : o.params) {
            const char* type = p.type == JsonType::integer  ? "integer"
                               : p.type == JsonType::object ? "object"
                                                            : "string";
            names.push_back(std::string(p.name) + (p.mode == PARAM_REQUIRED ? " yes " : " no ") +
                            type);
        }
        EXPECT_EQ(documented, names) << "the parameters of " << o.opname << " under ## " << heading;
    }
}

// The recorded requests of the pages, in JSON or as an extension's code writes them.
TEST(OperationTable, RequestsOnThePagesUseTheTablesIds) {
    const std::regex request(R"re("?name"?: ?"([A-Za-z]+)", ?"?id"?: ?"([0-9]+)")re");
    for (const char* file : {"docs/operations.md", "README.md", "clients/js/README.md"}) {
        for (const auto& [name, id] : pairs_in(source_file(file), request)) {
            const Operation* op = qap::host::operation_named(name);
            ASSERT_NE(op, nullptr) << file << ": no operation " << name;
            EXPECT_EQ(id, std::to_string(op->op_id)) << file << ": " << name;
        }
    }
}

TEST(OperationTable, FuzzDictionaryHoldsEveryNameNumberAndParameter) {
    const std::vector<std::string> dict = lines_of(source_file("fuzz/request.dict"));
    const std::set<std::string> entries(dict.begin(), dict.end());
    auto quoted = [](const std::string& word) { return "\"\\\"" + word + "\\\"\""; };
    for (const Operation& o : operation_table) {
        EXPECT_TRUE(entries.count(quoted(o.opname))) << o.opname;
        EXPECT_TRUE(entries.count(quoted(std::to_string(o.op_id)))) << o.op_id;
        for (const auto& p : o.params) EXPECT_TRUE(entries.count(quoted(p.name))) << p.name;
    }
}

// Where error 4448 is explained, the numbers it is sent for are the table's empty slots.
TEST(OperationTable, NumbersWithoutAnOperationAreTheTablesGaps) {
    std::vector<int> gaps;
    for (int op = 0; op < qap::host::operation_slots; ++op) {
        if (qap::host::operation_at(op) == nullptr) gaps.push_back(op);
    }
    const std::string text =
        "an operation number without an operation (" + qap::host::number_runs(gaps, ", ") + ")";
    for (const char* file :
         {"docs/operations.md", "clients/js/qaplyxbe.js", "clients/js/README.md"}) {
        EXPECT_NE(source_file(file).find(text), std::string::npos) << file << " lacks: " << text;
    }
}

}  // namespace
}  // namespace qap::test
