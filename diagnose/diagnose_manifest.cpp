// Checks of one manifest's text, as the browser of its family reads it (see diagnose_manifest.h).
#include "diagnose_manifest.h"

#include <jansson.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "host/json.h"

namespace qap::host::diagnose {

namespace {

// With chromium_id_length this fixes the length of a valid origin: 19 characters of head, 32 of id
// and one closing slash, 52 in all. entry_for_id builds from the same head that valid_entry tests,
// so the two must stay in step.
constexpr std::string_view origin_head = "chrome-extension://";
constexpr std::size_t chromium_id_length = 32;

// Chromium writes an extension id with the sixteen letters a to p. Capitals, digits and letters
// from q on are refused, as is any other length.
bool chromium_id(std::string_view id) {
    return id.size() == chromium_id_length &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// The length is tested first, so the iterators never pass the end of the text. The cast to
// unsigned char is needed because isxdigit is undefined for negative values, which a plain char
// can hold for bytes above 127.
bool hex_run(std::string_view text, std::size_t at, std::size_t n) {
    return text.size() >= at + n &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
bool guid(std::string_view id) {
    // 38 is 32 hex digits, 4 hyphens and 2 braces. The length test also keeps the indexing in the
    // loop within the text.
    if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
    std::size_t at = 1;
    // `at` starts after the brace. The run of 8 moves it to 9, where the hyphen is tested and
    // stepped over to 10; the next runs end at 14, 19 and 24, and the last goes from 25 to 37.
    // There the closing brace stands, already tested, so `at < 37` keeps the hyphen test from
    // being applied to it.
    for (const std::size_t n : {8, 4, 4, 4, 12}) {
        if (!hex_run(id, at, n)) return false;
        at += n;
        if (at < 37 && id[at++] != '-') return false;
    }
    return true;
}

// An empty part is refused explicitly, since all_of holds for an empty range and would otherwise
// let "@example.org" through.
bool address_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    });
}

// name@domain, with the characters the installer accepts.
bool address(std::string_view id) {
    // The split is at the first @. A second one ends up in the domain part, where address_part
    // does not accept it, so "a@b@c" is refused.
    const std::size_t at = id.find('@');
    return at != std::string_view::npos && address_part(id.substr(0, at)) &&
           address_part(id.substr(at + 1));
}

// " (<what>)", or nothing when `what` is empty.
std::string aside(const std::string& what) {
    return what.empty() ? "" : " (" + what + ")";
}

// The separator goes in only once something has been written, so a single entry stands alone and
// an empty list gives an empty string.
std::string joined(const std::vector<AllowedEntry>& entries) {
    std::string out;
    for (const AllowedEntry& e : entries) out += (out.empty() ? "" : ", ") + e.text;
    return out;
}

// Gives text for a list entry of any type, so that a wrong one can be quoted in a finding: the
// number 42 becomes "42". The caller has to remember the type itself, because the text no longer
// shows whether the entry was a string.
std::string text_of(const json_t* value) {
    if (json_is_string(value)) return json_string_value(value);
    const JsonTextPtr dumped(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY));
    return dumped ? dumped.get() : "?";
}

// A member of another type counts as absent. "name": 5 is thus reported as a manifest without a
// "name", not as one with a wrong name.
std::optional<std::string> string_member(const json_t* object, const char* key) {
    const json_t* value = json_object_get(object, key);
    if (!json_is_string(value)) return std::nullopt;
    return std::string(json_string_value(value), json_string_length(value));
}

// Takes what follows the last slash and drops a final ".json" in exactly that case: "/x/abc.json"
// gives "abc". A file called just ".json" keeps its name, as the length must exceed that of the
// ending, and a name with another ending comes back whole.
std::string stem_of(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string ext = ".json";
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        name.resize(name.size() - ext.size());
    }
    return name;
}

std::string says(Family family) {
    return std::string("the browser says \"") + not_found_text(family) + "\"";
}

// Where a folder holds the manifest, its file is found by the host's name: "name" must be that
// name and the file's name too. Where a registry key names it, the key has the host's name and the
// file's own name does not matter.
void check_name(const ManifestReport& m, Family family, bool named_by_file,
                std::vector<Finding>& findings) {
    // For a manifest named by a registry key the stem is set to the host's name itself. Once
    // "name" has passed the test against host_name, the file name test below then cannot fail, and
    // one chain of branches serves both ways of finding a manifest.
    const std::string stem = named_by_file ? stem_of(m.file) : host_name;
    const char* also = named_by_file ? "the file's name without .json" : "the registry key's name";
    if (!m.name) {
        findings.push_back({Level::problem, "name_mismatch",
                            std::string("the manifest has no \"name\": ") + says(family) +
                                "; add \"name\": \"" + host_name + "\""});
    } else if (*m.name != host_name) {
        findings.push_back({Level::problem, "name_mismatch",
                            "\"name\" is " + quoted(*m.name) + " but must be \"" + host_name +
                                "\", the name the extension calls and " + also + ": " +
                                says(family) + "; correct \"name\""});
    } else if (*m.name != stem) {
        findings.push_back({Level::problem, "name_not_file_name",
                            "\"name\" is \"" + std::string(host_name) +
                                "\" but the file is named " + quoted(stem) + ".json: " +
                                says(family) + "; name the file " + host_name + ".json"});
    } else {
        findings.push_back({Level::ok, "name",
                            "\"name\" is \"" + std::string(host_name) + "\", as the " +
                                (named_by_file ? "file" : "registry key") +
                                " is named and the extension calls it"});
    }
}

void check_type(const ManifestReport& m, Family family, std::vector<Finding>& findings) {
    // The comparison is exact, so "STDIO" is as wrong as a missing type. Both give the same
    // finding code and differ only in the wording.
    if (m.type && *m.type == "stdio") {
        findings.push_back({Level::ok, "type", "\"type\" is \"stdio\""});
        return;
    }
    findings.push_back(
        {Level::problem, "type_not_stdio",
         (m.type ? "\"type\" is " + quoted(*m.type) : "the manifest has no \"type\"") +
             ": it must be \"stdio\"; " + says(family)});
}

Family other(Family family) {
    return family == Family::chromium ? Family::firefox : Family::chromium;
}

const char* entry_form(Family family) {
    return family == Family::chromium ? "chrome-extension://<32 letters a-p>/, with the trailing /"
                                      : "an add-on id, name@domain or {GUID}";
}

// Reads the family's list; the other family's list in its place means the file was written for
// the other kind of browser.
void check_allowed(const json_t* root, ManifestReport& m, Family family,
                   std::vector<Finding>& findings) {
    // Set before any return, because the findings here and later those of check_extension_id quote
    // the key even when the list is absent or empty.
    m.allowed_key = allowed_key(family);
    const json_t* list = json_object_get(root, m.allowed_key.c_str());
    // A list of the wrong type is treated like an absent one. The other family's key is looked for
    // only then, so a manifest that holds both keys is judged by this family's list alone.
    if (!json_is_array(list)) {
        if (json_object_get(root, allowed_key(other(family))) != nullptr) {
            // When the platform has no install command to offer, the empty text passes through
            // `rewrite` and aside drops the brackets as well.
            const std::string command = install_command(family, false);
            const std::string rewrite =
                command.empty() ? "" : command + " writes the right one for each browser";
            findings.push_back({Level::problem, "other_family",
                                std::string("this manifest is written for ") +
                                    family_name(other(family)) + ": it lists \"" +
                                    allowed_key(other(family)) + "\", and " + family_name(family) +
                                    " reads only \"" + m.allowed_key + "\"; " + says(family) +
                                    ". Put a manifest for " + family_name(family) + " here" +
                                    aside(rewrite)});
        } else {
            findings.push_back({Level::problem, "no_allowed_ids",
                                "the manifest has no \"" + m.allowed_key +
                                    "\" list: no extension may start the host; " + says(family)});
        }
        return;
    }
    std::size_t i = 0;
    const json_t* item = nullptr;
    // Bad entries are stored too, marked invalid, so that the loop further down can name each one.
    // An entry must be a JSON string as well as have the right form.
    json_array_foreach(list, i, item) {
        const std::string text = text_of(item);
        m.allowed.push_back({text, json_is_string(item) && valid_entry(family, text)});
    }
    if (m.allowed.empty()) {
        findings.push_back({Level::problem, "no_allowed_ids",
                            "\"" + m.allowed_key +
                                "\" is empty: no extension may start the host; " + says(family)});
        return;
    }
    // One bad entry withholds the ok finding for the whole list, since the browser is said to
    // refuse the manifest as a whole. The loop still goes on to the end, so the user sees the
    // wrong entries together and not one per run.
    bool all_valid = true;
    for (const AllowedEntry& e : m.allowed) {
        if (e.valid) continue;
        all_valid = false;
        findings.push_back({Level::problem, "id_invalid",
                            "\"" + m.allowed_key + "\" holds " + quoted(e.text) +
                                ", which is not " + entry_form(family) +
                                ": the browser refuses the whole manifest and " + says(family) +
                                "; correct the entry"});
    }
    if (all_valid) {
        findings.push_back(
            {Level::ok, "allowed_ids", "\"" + m.allowed_key + "\": " + joined(m.allowed)});
    }
}

}  // namespace

// These are the browsers' own messages, quoted so that a user can match a finding with what the
// browser showed. The Firefox text has the application's name written out rather than taken from
// host_name, so a change of that name has to be made here too.
const char* not_found_text(Family family) {
    return family == Family::chromium ? "Specified native messaging host not found."
                                      : "No such native application com.qapdun.qaplyxbe";
}

const char* family_name(Family family) {
    return family == Family::chromium ? "the Chromium family" : "Firefox";
}

const char* allowed_key(Family family) {
    return family == Family::chromium ? "allowed_origins" : "allowed_extensions";
}

// The size is compared first, which makes back() and substr valid for any input, including an
// empty one. The trailing slash is required: an origin of 51 characters without it is refused.
bool valid_entry(Family family, const std::string& entry) {
    if (family == Family::firefox) return guid(entry) || address(entry);
    const std::string_view e(entry);
    return e.size() == origin_head.size() + chromium_id_length + 1 && e.starts_with(origin_head) &&
           e.back() == '/' && chromium_id(e.substr(origin_head.size(), chromium_id_length));
}

// Accepts a Chromium id either bare or as a full origin. The two families cannot be confused: an
// origin holds ":" and "/", which neither Firefox form allows, and a bare id has neither an @ nor
// braces. Text that fits no form gives nullopt.
std::optional<Family> id_family(const std::string& id) {
    if (chromium_id(id) || valid_entry(Family::chromium, id)) return Family::chromium;
    if (valid_entry(Family::firefox, id)) return Family::firefox;
    return std::nullopt;
}

// Brings an id into the form the manifest lists. Only a bare Chromium id is changed, to the head,
// the id and a slash; a full origin and Firefox ids go through untouched, and so does malformed
// text, which then matches no valid entry.
std::string entry_for_id(Family family, const std::string& id) {
    if (family == Family::firefox || !chromium_id(id)) return id;
    return std::string(origin_head) + id + "/";
}

ManifestReport read_manifest(const std::string& file, const std::string& text, Family family,
                             bool named_by_file, std::vector<Finding>& findings) {
    ManifestReport m;
    m.file = file;
    json_error_t error{};
    const JsonPtr root(json_loadb(text.data(), text.size(), 0, &error));
    // The checks below need an object to look members up in. On failure the report returns with
    // `parsed` not set and no members filled in, and this problem is the only finding added.
    if (!root || !json_is_object(root.get())) {
        const std::string why = root ? std::string("it holds no JSON object")
                                     : "line " + std::to_string(error.line) + ", column " +
                                           std::to_string(error.column) + ": " + error.text;
        findings.push_back({Level::problem, "manifest_not_json",
                            "the manifest is not a valid JSON object (" + why +
                                "): the browser ignores it and " + says(family) +
                                "; correct it or write it again" +
                                aside(install_command(family, false))});
        return m;
    }
    m.parsed = true;
    findings.push_back({Level::ok, "manifest_json", "the manifest is a valid JSON object"});
    // The members are read before the checks, which work on the report and not on the JSON. "path"
    // is only recorded here; no finding in this function judges the program it names.
    m.name = string_member(root.get(), "name");
    m.path = string_member(root.get(), "path");
    m.type = string_member(root.get(), "type");
    check_name(m, family, named_by_file, findings);
    check_type(m, family, findings);
    check_allowed(root.get(), m, family, findings);
    return m;
}

bool check_extension_id(const ManifestReport& manifest, Family family, const std::string& id,
                        std::vector<Finding>& findings) {
    // Expects a report that read_manifest has parsed, since allowed_key and the list are filled in
    // there. The id is first turned into the family's list form, so a bare Chromium id finds its
    // full origin.
    const std::string entry = entry_for_id(family, id);
    // Only valid entries can match, and the text must be equal character for character. An empty
    // list matches nothing, so the extension is reported as not allowed.
    const bool allowed =
        std::any_of(manifest.allowed.begin(), manifest.allowed.end(),
                    [&](const AllowedEntry& e) { return e.valid && e.text == entry; });
    if (allowed) {
        findings.push_back({Level::ok, "extension_allowed",
                            "the extension " + entry + " is in \"" + manifest.allowed_key + "\""});
    } else if (family == Family::chromium) {
        findings.push_back(
            {Level::problem, "extension_not_allowed",
             "the extension " + entry + " is not in \"" + manifest.allowed_key +
                 "\": the browser says \"Access to the specified native messaging host is "
                 "forbidden.\"; add it" +
                 aside(install_command(family, true))});
    } else {
        // Firefox shows the user the same message as for a missing host, and the real reason
        // appears only in its Browser Console. The finding quotes both so that the two cases can
        // be told apart.
        findings.push_back({Level::problem, "extension_not_allowed",
                            "the add-on " + entry + " is not in \"" + manifest.allowed_key +
                                "\": " + says(family) +
                                " (its Browser Console: \"This extension does not have permission "
                                "to use native manifest ...\"); add it" +
                                aside(install_command(family, true))});
    }
    return allowed;
}

}  // namespace qap::host::diagnose
