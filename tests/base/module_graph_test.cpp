// base/'s module folders use each other in one direction only, as the dependency table in
// docs/architecture.md says; the checker is first shown to catch what it must on small trees.
#include "tests/base/module_graph.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using qap::test::module_graph_problems;
using qap::test::read_requires;
using qap::test::Sources;

// A table of three layers as the architecture document writes it.
constexpr const char* layered = R"(Some text.

| folder | requires | job |
|---|---|---|
| `platform` | — | the system |
| `core` | platform | helpers |
| `log` | core, platform | logging |

After the table.
)";

// One made-up tree with the table it is checked against and the outcome expected. The sources are
// held by value, so each case owns its tree and none can disturb another.
struct Case {
    const char* name;
    const char* table;
    Sources sources;
    // A text that one of the problems contains; empty when the tree keeps to the table.
    const char* problem;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case; a
// failing case is then printed by its name instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ModuleGraph : public testing::TestWithParam<Case> {};

TEST_P(ModuleGraph, FindsWhatBreaksTheTable) {
    const Case& c = GetParam();
    const std::vector<std::string> problems =
        module_graph_problems(read_requires(c.table), c.sources);
    // The problems are joined because one mistake may raise several: core including log is both a
    // forbidden use and, as log already uses core, a circle. Each case looks for its own text and
    // ignores the others.
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    if (*c.problem == '\0') {
        EXPECT_TRUE(problems.empty()) << all;
    } else {
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
    }
}

// Covers the spellings that must pass: an angle include, spaces after the hash, a bare name that
// stays in its own folder, and "../platform/platform.h", which from base/log leads to
// base/platform. There is no base/log/log.h here, though cases below include it: the folder in the
// path decides.
const Sources allowed = {
    {"base/platform/platform.h", ""},
    {"base/core/str.h", "#include <string>\n#include \"base/platform/platform.h\"\n"},
    {"base/log/log.cpp",
     "#include \"base/core/str.h\"\n#  include \"log_internal.h\"\n#include <vector>\n"},
    {"base/log/log_internal.h", "#include \"../platform/platform.h\"\n"},
};

// Takes the tree by value, so `allowed` itself stays unchanged; a file already at that path would
// be replaced.
Sources with(Sources sources, const std::string& file, const std::string& text) {
    sources[file] = text;
    return sources;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ModuleGraph,
    testing::Values(
        Case{"UsesTheTableAllows", layered, allowed, ""},
        Case{"IncludeTheTableDoesNotAllow", layered,
             with(allowed, "base/core/str.cpp", "#include \"base/log/log.h\"\n"),
             "base/core/str.cpp includes \"base/log/log.h\": core may not use log"},
        Case{"RelativeIncludeIntoAnotherFolder", layered,
             with(allowed, "base/platform/platform.cpp", "#include \"../core/str.h\"\n"),
             "platform may not use core"},
        Case{"CircleInTheIncludes", layered,
             with(allowed, "base/core/str.cpp", "#include \"base/log/log.h\"\n"),
             "a circle in the includes: core -> log -> core"},
        Case{"CircleInTheTable",
             "| folder | requires |\n|---|---|\n| core | log |\n| log | core |\n",
             {{"base/core/a.h", ""}, {"base/log/b.h", ""}},
             "a circle in the table: core -> log -> core"},
        Case{"IncludeThatLeavesBase", layered,
             with(allowed, "base/core/str.cpp", "#include \"keystore/keystore.h\"\n"),
             "base/core/str.cpp includes \"keystore/keystore.h\", which is not a header of base/"},
        Case{"FolderTheTableLacks", layered, with(allowed, "base/xml/xml.h", ""),
             "the table lacks the folder xml"},
        Case{"FolderOnlyTheTableHas",
             layered,
             {{"base/platform/platform.h", ""}, {"base/core/str.h", ""}},
             "the table names log, which base/ does not have"},
        Case{"NoTable", "| module | uses |\n|---|---|\n| core | |\n", allowed,
             "there is no table with a folder and a requires column"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BaseModules, KeepToTheTableOfTheArchitectureDocument) {
    const std::string root = QAP_SOURCE_DIR;
    std::ifstream doc(root + "/docs/architecture.md");
    // Stops here, since an unreadable document would otherwise show up as a missing table.
    ASSERT_TRUE(doc) << root << "/docs/architecture.md";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
    const Sources sources = qap::test::read_base_sources(root);
    ASSERT_FALSE(sources.empty());
    // One failure for each problem, so a single run lists them all.
    for (const std::string& problem : module_graph_problems(read_requires(text), sources)) {
        ADD_FAILURE() << problem;
    }
}

}  // namespace
