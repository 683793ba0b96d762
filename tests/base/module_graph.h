// The folder graph of base/: which module folder includes headers of which, read from the sources,
// checked against the dependency table of docs/architecture.md (a `folder` and a `requires`
// column: the folders each folder may use). The checker works on texts, so that its own tests can
// give it small made-up trees.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qap::test {

// Folder -> the folders it may use.
using Requires = std::map<std::string, std::set<std::string>>;
// Path below the source root ("base/core/str.cpp") -> the file's text.
using Sources = std::map<std::string, std::string>;

// The first table of `markdown` with a "folder" and a "requires" column; absent without one.
std::optional<Requires> read_requires(std::string_view markdown);

// Every C++ source and header below `root`/base, by its path below `root`.
Sources read_base_sources(const std::filesystem::path& root);

// What is wrong, one text each: a folder the table lacks or names without it existing, an include
// of a folder the table does not allow, an include that leaves base/, and every circle among the
// folders, in the table or in the includes. Empty when the tree keeps to the table.
std::vector<std::string> module_graph_problems(const std::optional<Requires>& table,
                                               const Sources& sources);

}  // namespace qap::test
