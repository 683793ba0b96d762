// The folder graph of base/ against its dependency table (see module_graph.h).
#include "tests/base/module_graph.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>

namespace qap::test {
namespace {

// The cell's text without the blanks and backticks around it.
std::string cell_text(std::string_view cell) {
    const auto keep = [](char c) { return c != ' ' && c != '\t' && c != '`'; };
    auto first = std::find_if(cell.begin(), cell.end(), keep);
    // base() of the reverse iterator is the position just past the last kept character. In a blank
    // cell `first` is the end and `last` the beginning, so the test below gives an empty string
    // instead of an inverted range.
    auto last = std::find_if(cell.rbegin(), cell.rend(), keep).base();
    return first < last ? std::string(first, last) : std::string();
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells(std::string_view row) {
    std::vector<std::string> out;
    std::size_t at = row.find('|');
    while (at != std::string_view::npos) {
        // Each closing bar also opens the next cell. Text before the first bar or after the last
        // one belongs to no cell and is dropped.
        std::size_t next = row.find('|', at + 1);
        if (next == std::string_view::npos) break;
        out.push_back(cell_text(row.substr(at + 1, next - at - 1)));
        at = next;
    }
    return out;
}

// Matches rows such as "|---|:-:|". A row without cells passes as well, because all_of holds for
// an empty range, and the caller then skips it.
bool is_separator(const std::vector<std::string>& row) {
    return std::all_of(row.begin(), row.end(), [](const std::string& c) {
        return !c.empty() && c.find_first_not_of("-:") == std::string::npos;
    });
}

// "core, `err`" gives {core, err}. Blank items are dropped and repeated names fall together in the
// set.
std::set<std::string> split_uses(const std::string& text) {
    std::set<std::string> uses;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::string name = cell_text(item);
        // "—" says in the table that the folder uses no other.
        if (!name.empty() && name != "—") uses.insert(name);
    }
    return uses;
}

// The module folder of a path below the source root: "base/core/str.cpp" -> "core".
std::optional<std::string> folder_of(const std::filesystem::path& path) {
    auto part = path.begin();
    if (part == path.end() || *part != "base") return std::nullopt;
    ++part;
    // A file directly in base/, such as "base/x.h", has no part after its own name and so belongs
    // to no folder. Deeper files count for the top one: "base/core/a/b.h" gives "core".
    if (part == path.end() || std::next(part) == path.end()) return std::nullopt;
    return part->string();
}

struct Include {
    bool quoted;
    std::string name;
};

std::vector<Include> includes_of(const std::string& text) {
    // Group 1 is the opening mark and tells quoted from angled, group 2 is the name. The hash must
    // be the first non-blank character, so a directive behind "//" does not match.
    static const std::regex directive(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
    std::vector<Include> out;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        // The match points into `line`, so both parts are copied out before the next line is read.
        if (std::regex_search(line, m, directive)) out.push_back({m[1] == "\"", m[2]});
    }
    return out;
}

// The path below the source root that an include of `file` names: "base/..." as it is, a quoted
// name relative to the including file when that file exists. Absent for a system header; "" for a
// quoted name that is not a file of base/.
std::optional<std::string> resolve(const std::string& file, const Include& inc,
                                   const Sources& sources) {
    // Taken as written, quoted or angled, without checking that the file exists; the caller needs
    // only its folder.
    if (inc.name.rfind("base/", 0) == 0) return inc.name;
    if (!inc.quoted) return std::nullopt;
    // For "base/core/str.cpp" the name "../err/err.h" becomes "base/err/err.h". Normalised and
    // with forward slashes, it has the same form as the keys of `sources`.
    std::string beside =
        (std::filesystem::path(file).parent_path() / inc.name).lexically_normal().generic_string();
    // The empty string has no folder, so the caller reports the include, whereas an absent result
    // makes it skip the include silently.
    return sources.count(beside) != 0 ? beside : std::string();
}

using Graph = std::map<std::string, std::set<std::string>>;

// Every circle of `graph`, each once, written from its least folder: "core -> log -> core".
std::set<std::string> circles(const Graph& graph) {
    // A circle is met once from each folder on it and again from folders leading to it; the set
    // keeps one copy, provided the text is the same each time.
    std::set<std::string> found;
    std::vector<std::string> path;
    // Follows the uses depth first, with `path` holding the folders from the start to here. A
    // folder already on the path ends the walk, so the recursion cannot be deeper than the number
    // of folders.
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        auto seen = std::find(path.begin(), path.end(), folder);
        if (seen != path.end()) {
            // Cuts off the way that led in: with the path a, b, c and a step back to b, the circle
            // is b, c.
            std::vector<std::string> circle(seen, path.end());
            // Turns the least folder to the front without changing the order, so "log, core" and
            // "core, log" both read "core -> log -> core".
            std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()),
                        circle.end());
            std::string text;
            for (const std::string& f : circle) text += f + " -> ";
            found.insert(text + circle.front());
            return;
        }
        path.push_back(folder);
        // A folder without an entry, such as one the table requires but does not list, is a dead
        // end here.
        if (auto uses = graph.find(folder); uses != graph.end()) {
            for (const std::string& next : uses->second) walk(next);
        }
        path.pop_back();
    };
    for (const auto& entry : graph) walk(entry.first);
    return found;
}

}  // namespace

// Reads the first table whose header has both a "folder" and a "requires" cell. Without such a
// header the result is absent; with a header and no rows it is an empty table. A folder listed
// twice keeps its last row.
std::optional<Requires> read_requires(std::string_view markdown) {
    std::istringstream in{std::string(markdown)};
    std::string line;
    std::optional<Requires> table;
    std::size_t folder_at = 0;
    std::size_t requires_at = 0;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(' ');
        const bool row = start != std::string::npos && line[start] == '|';
        const std::vector<std::string> row_cells = row ? cells(line) : std::vector<std::string>();
        if (!table) {
            auto folder = std::find(row_cells.begin(), row_cells.end(), "folder");
            auto uses = std::find(row_cells.begin(), row_cells.end(), "requires");
            if (folder == row_cells.end() || uses == row_cells.end()) continue;
            // The positions come from the header, so the two columns may stand anywhere in the
            // table.
            folder_at = static_cast<std::size_t>(folder - row_cells.begin());
            requires_at = static_cast<std::size_t>(uses - row_cells.begin());
            table.emplace();
            continue;
        }
        // The first line that is not a row ends the table, and later tables are not read.
        if (!row) break;
        // Rows too short to hold both columns are skipped, so the indexing below stays in range.
        if (is_separator(row_cells) || row_cells.size() <= std::max(folder_at, requires_at)) {
            continue;
        }
        (*table)[row_cells[folder_at]] = split_uses(row_cells[requires_at]);
    }
    return table;
}

Sources read_base_sources(const std::filesystem::path& root) {
    static const std::set<std::string> source_kinds{".h", ".hpp", ".c", ".cc", ".cpp"};
    Sources sources;
    // Throws if there is no base/ folder under `root`, so a wrong root does not pass as an empty
    // source tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "base")) {
        if (!entry.is_regular_file() || source_kinds.count(entry.path().extension().string()) == 0)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Keys are relative to the root with forward slashes on every platform, as in
        // "base/core/str.cpp", the form that folder_of and resolve work on.
        sources[entry.path().lexically_relative(root).generic_string()].assign(
            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return sources;
}

std::vector<std::string> module_graph_problems(const std::optional<Requires>& table,
                                               const Sources& sources) {
    // Nothing can be compared without a table, so this is the only problem returned.
    if (!table) return {"there is no table with a folder and a requires column"};
    std::vector<std::string> problems;
    std::set<std::string> folders;
    Graph uses;
    for (const auto& [file, text] : sources) {
        std::optional<std::string> folder = folder_of(file);
        if (!folder) {
            problems.push_back(file + " is in no module folder");
            continue;
        }
        folders.insert(*folder);
        // Gives the folder an entry even if it includes nothing from other folders.
        uses[*folder];
        for (const Include& inc : includes_of(text)) {
            std::optional<std::string> target = resolve(file, inc, sources);
            if (!target) continue;
            const std::string site = file + " includes \"" + inc.name + "\"";
            std::optional<std::string> used = folder_of(*target);
            if (!used) {
                problems.push_back(site + ", which is not a header of base/");
                continue;
            }
            // Includes within a folder are no dependency; as an edge they would make the folder a
            // circle with itself.
            if (*used == *folder) continue;
            // Recorded before the table is asked, so forbidden includes count too when circles are
            // searched.
            uses[*folder].insert(*used);
            auto allowed = table->find(*folder);
            // A folder without a row is not reported at each include; it gets a single message in
            // the loop below.
            if (allowed != table->end() && allowed->second.count(*used) == 0) {
                problems.push_back(site + ": " + *folder + " may not use " + *used);
            }
        }
    }
    for (const std::string& folder : folders) {
        if (table->count(folder) == 0) problems.push_back("the table lacks the folder " + folder);
    }
    for (const auto& [folder, allowed] : *table) {
        if (folders.count(folder) == 0) {
            problems.push_back("the table names " + folder + ", which base/ does not have");
        }
        for (const std::string& used : allowed) {
            // Each required folder needs a row of its own, even when no file includes from it.
            if (table->count(used) == 0) {
                problems.push_back(folder + " requires " + used + ", which the table lacks");
            }
        }
    }
    // Both graphs are searched, because the table can allow a circle that no include closes yet,
    // and includes can form one through uses the table does not allow.
    for (const std::string& circle : circles(*table)) {
        problems.push_back("a circle in the table: " + circle);
    }
    for (const std::string& circle : circles(uses)) {
        problems.push_back("a circle in the includes: " + circle);
    }
    return problems;
}

}  // namespace qap::test
