// The diagnosis of one browser (see diagnose_browser.h). Every check that can stop the browser
// from finding or starting the host adds a finding of level "problem"; a browser is set up when
// none did and the host it starts answered "init".
#include "diagnose_browser.h"

#include <jansson.h>

#include <algorithm>

#include "diagnose_manifest.h"
#include "diagnose_probe.h"
#include "host/json.h"

namespace qap::host::diagnose {

namespace {

// Browsers refuse longer manifests long before this; it only bounds what is read.
constexpr std::size_t manifest_limit = std::size_t{1024} * 1024;

bool has_problem(const std::vector<Finding>& findings) {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.level == Level::problem; });
}

// A browser that never ran for this user is most likely not the one in use: its missing manifest
// is told, but not as a problem.
void report_no_manifest(const BrowserPlaces& where, BrowserReport& r) {
    const bool by_key = std::any_of(where.places.begin(), where.places.end(), [](const auto& p) {
        return p.kind == ManifestPlace::Kind::registry_key;
    });
    const std::string none = by_key ? "no registry key " + r.name + " reads names a manifest"
                                    : "no manifest in any folder " + r.name + " reads";
    const std::string install = "install the host for " + r.name + ": " + install_advice(where);
    const bool unused =
        !where.profile.empty() && !file_facts(where.profile).exists && where.sandboxes.empty();
    if (unused) {
        r.findings.push_back({Level::note, "no_manifest",
                              none + ", and it has no profile folder " + where.profile +
                                  ", so it seems not to be in use here. To use it, " + install});
        return;
    }
    r.findings.push_back({Level::problem, "no_manifest",
                          none + ": it says \"" + not_found_text(r.family) + "\"; " + install});
}

// Marks the manifest the browser reads: the first place that holds one.
void find_places(const BrowserPlaces& where, BrowserReport& r) {
    for (const ManifestPlace& place : where.places) {
        const bool holds = place.kind == ManifestPlace::Kind::registry_key
                               ? !place.file.empty()
                               : file_facts(place.file).exists;
        PlaceReport p{place, holds, false};
        const bool first = std::none_of(r.places.begin(), r.places.end(),
                                        [](const PlaceReport& q) { return q.used; });
        p.used = p.present && first;
        r.places.push_back(std::move(p));
    }
    if (!where.missing.empty()) {
        r.findings.push_back({Level::warning, "places_unknown", where.missing});
    }
}

const PlaceReport* used_place(const BrowserReport& r) {
    for (const PlaceReport& p : r.places) {
        if (p.used) return &p;
    }
    return nullptr;
}

// The program "path" leads to, and whether this user can start it.
void check_program(const ManifestReport& m, Family family, BrowserReport& r) {
    if (!m.path) {
        r.findings.push_back({Level::problem, "path_missing",
                              std::string("the manifest has no \"path\": the browser says \"") +
                                  not_found_text(family) + "\"; add the program's full path"});
        return;
    }
    const std::optional<std::string> program = program_of(m.file, *m.path);
    if (!program) {
        r.findings.push_back({Level::problem, "path_relative",
                              "\"path\" is " + quoted(*m.path) + ", which is not absolute: " +
                                  program_path_rule() + "; the browser says \"" +
                                  not_found_text(family) + "\". Write the program's full path"});
        return;
    }
    ProgramReport p{*program, file_facts(*program), false};
    if (!p.facts.exists) {
        r.findings.push_back(
            {Level::problem, "program_missing",
             "the program " + p.path + " does not exist (moved or removed?): the browser says \"" +
                 not_found_text(family) + "\"; install again, or correct \"path\""});
    } else if (!p.facts.regular) {
        r.findings.push_back(
            {Level::problem, "program_not_file",
             "\"path\" leads to " + p.path + ", which is not a file: correct \"path\""});
    } else if (!p.facts.executable) {
        r.findings.push_back(
            {Level::problem, "program_not_executable",
             "the program " + p.path + " " + not_executable_advice(p.path, family)});
    } else {
        r.findings.push_back(
            {Level::ok, "program", "the program " + p.path + " exists and is executable"});
    }
    r.program = std::move(p);
}

void check_extension(const ManifestReport& m, Family family, const BrowserCheck& check,
                     BrowserReport& r) {
    if (!check.extension_id) return;
    const std::optional<Family> of = id_family(*check.extension_id);
    if (of == family) {
        r.extension_allowed = check_extension_id(m, family, *check.extension_id, r.findings);
        return;
    }
    r.findings.push_back({Level::note, "extension_other_family",
                          *check.extension_id + " is not an id of " + family_name(family) +
                              ": not checked for " + r.name});
}

void add_sandbox_findings(BrowserReport& r) {
    for (const SandboxSign& s : r.sandboxes) {
        std::string text = r.name + " is also installed as a " + s.kind + " (" + s.evidence +
                           "): that " + r.name +
                           " runs in a sandbox, reads manifests only inside it and cannot start "
                           "a program outside it, so it never finds this host. ";
        text += r.family == Family::firefox
                    ? "Use Firefox from your distribution's packages, or a desktop whose "
                      "xdg-desktop-portal offers the WebExtensions portal"
                    : "Use " + r.name + " from your distribution's or its maker's package";
        r.findings.push_back(
            {Level::warning, s.kind == "Snap" ? "sandbox_snap" : "sandbox_flatpak", text});
    }
}

// The arguments the browser passes, for the extension the first entry of the allowed list stands
// for. Absent when no entry has a valid form: then the browser starts the program for no
// extension.
std::optional<std::vector<std::string>> arguments_for(const ManifestReport& m, Family family) {
    const auto entry = std::find_if(m.allowed.begin(), m.allowed.end(),
                                    [](const AllowedEntry& e) { return e.valid; });
    if (entry == m.allowed.end()) return std::nullopt;
    return browser_arguments(family, m.file, entry->text);
}

std::string string_of(const json_t* object, const char* key) {
    const char* text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : "";
}

// Enough of a program's output to recognise it, without its last line break.
std::string shortened(const std::string& text) {
    std::string out = text.substr(0, 600);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The findings about the conversation with the started host.
void judge_launch(const ProbeResult& probe, BrowserReport& r) {
    LaunchReport& l = r.launch;
    std::string command = l.program;
    for (const std::string& arg : l.args) command += " " + arg;
    const std::string how =
        "started as " + r.name + " starts it (" + command + ", in " + l.folder + ")";
    if (!probe.started) {
        r.findings.push_back({Level::problem, "start_failed",
                              "could not start " + l.program + ": " + probe.start_error});
        return;
    }
    l.milliseconds = probe.init_milliseconds;
    l.reply = probe.init_reply;
    l.error_output = probe.error_output;
    const JsonPtr reply(json_loads(probe.init_reply.c_str(), 0, nullptr));
    if (probe.init_reply.empty()) {
        r.findings.push_back(
            {Level::problem, probe.timed_out ? "no_reply_in_time" : "no_reply",
             how + ", but " + probe.failure + (probe.timed_out ? "; stopped it" : "")});
    } else if (!json_is_object(reply.get())) {
        r.findings.push_back({Level::problem, "reply_not_json",
                              how + ", but its reply to \"init\" is not JSON: " +
                                  quoted(shortened(probe.init_reply))});
    } else if (json_object_get(reply.get(), "errorCode") != nullptr) {
        r.findings.push_back(
            {Level::problem, "init_failed",
             how + ", but \"init\" failed: " + probe.init_reply +
                 (l.error_output.empty() ? "" : " (its error stream, below, says why)")});
    } else {
        l.answered = true;
        l.version = string_of(reply.get(), "version");
        l.default_dir = string_of(reply.get(), "defaultKeystoreDir");
        r.findings.push_back({Level::ok, "init",
                              how + "; it answered \"init\" in " + std::to_string(l.milliseconds) +
                                  " ms: version " + l.version + ", defaultKeystoreDir " +
                                  l.default_dir});
    }
    if (!l.error_output.empty()) {
        r.findings.push_back(
            {l.answered ? Level::note : Level::problem, "error_output",
             "it wrote to its error stream: " + quoted(shortened(l.error_output))});
    }
    if (l.answered && !probe.exit_status) {
        r.findings.push_back({Level::warning, "did_not_end",
                              "it did not end when its input closed; stopped it (a browser stops "
                              "it a few seconds later)"});
    }
}

void start_host(const ManifestReport& m, const BrowserCheck& check, BrowserReport& r) {
    if (!r.program || !r.program->facts.executable) {
        r.findings.push_back({Level::note, "not_started",
                              "not started: the browser could not start the program either"});
        return;
    }
    const std::optional<std::vector<std::string>> args = arguments_for(m, r.family);
    if (!args) {
        r.findings.push_back(
            {Level::note, "not_started", "not started: no valid extension id to start it for"});
        return;
    }
    LaunchReport& l = r.launch;
    l.attempted = true;
    l.program = r.program->path;
    l.args = *args;
    l.folder = folder_of(l.program);
    judge_launch(probe_host(l.program, l.args, l.folder, false, check.timeout), r);
}

// Whether the program is this one, or another file (and then which version, if it said).
void judge_identity(const BrowserCheck& check, BrowserReport& r) {
    if (!r.program || !r.program->facts.exists) return;
    ProgramReport& p = *r.program;
    p.this_program = !check.self.empty() && same_file(p.path, check.self);
    if (p.this_program) {
        r.findings.push_back({Level::ok, "this_program", "the program is this program"});
    } else if (r.launch.answered && r.launch.version != check.self_version) {
        r.findings.push_back({Level::warning, "other_version",
                              "the program is another version (" + r.launch.version +
                                  ") than this program (" + check.self_version + ", " + check.self +
                                  "): run that program's --diagnose, or install "
                                  "this one"});
    } else {
        r.findings.push_back({Level::note, "other_program",
                              "the program is another file than this program (" + check.self + ")" +
                                  (r.launch.answered ? ", of the same version " + r.launch.version
                                                     : std::string())});
    }
}

// A manifest in a later place is never read while an earlier one exists. That matters most when
// the browser is not set up: removing the one it reads may let it read the other.
void judge_hidden(BrowserReport& r) {
    const PlaceReport* used = used_place(r);
    const Level level = has_problem(r.findings) ? Level::warning : Level::note;
    for (const PlaceReport& p : r.places) {
        if (!p.present || p.used) continue;
        r.findings.push_back(
            {level, "hidden_manifest",
             "the " + p.place.scope + " manifest " + p.place.file + " is not read: the " +
                 used->place.scope + " manifest above comes first" +
                 (level == Level::warning ? "; remove or correct that one to use this one" : "")});
    }
}

// With an extension id of the other family the browser may work, but not for that extension.
Verdict verdict_of(const BrowserReport& r, const BrowserCheck& check) {
    if (has_problem(r.findings) || !r.launch.answered) return Verdict::not_set_up;
    if (check.extension_id && id_family(*check.extension_id) != r.family) {
        return Verdict::not_checked;
    }
    return Verdict::set_up;
}

// Reads the manifest at the place the browser uses. A registry key may name a file that is not
// there, or a path the browser refuses: the browser then fails without looking further.
void read_used_manifest(const PlaceReport& used, BrowserReport& r) {
    const ManifestPlace& place = used.place;
    if (!place.refused.empty()) {
        r.findings.push_back({Level::problem, "manifest_path_refused",
                              place.source + " names the manifest " + quoted(place.file) + ", " +
                                  place.refused + ": " + r.name + " says \"" +
                                  not_found_text(r.family) +
                                  "\"; set it to the manifest file's full path"});
        return;
    }
    if (!file_facts(place.file).exists) {
        r.findings.push_back({Level::problem, "manifest_missing",
                              place.source + " names the manifest " + place.file +
                                  ", which does not exist: " + r.name +
                                  " reads no other place and says \"" + not_found_text(r.family) +
                                  "\"; install again, or correct the key"});
        return;
    }
    std::string error;
    const std::optional<std::string> text = read_small_file(place.file, manifest_limit, error);
    if (!text) {
        r.findings.push_back({Level::problem, "manifest_unreadable",
                              "the manifest cannot be read (" + error + "): " + r.name +
                                  " says \"" + not_found_text(r.family) + "\""});
        return;
    }
    // A registry key names the manifest whatever the file is called; a folder holds it under the
    // host's name.
    const bool named_by_file = place.kind == ManifestPlace::Kind::folder;
    r.manifest = read_manifest(place.file, *text, r.family, named_by_file, r.findings);
}

}  // namespace

BrowserReport diagnose_browser(const BrowserPlaces& where, const BrowserCheck& check) {
    BrowserReport r;
    r.name = where.name;
    r.key = where.key;
    r.family = where.family;
    r.sandboxes = where.sandboxes;
    find_places(where, r);
    add_sandbox_findings(r);
    const PlaceReport* used = used_place(r);
    if (used == nullptr) {
        report_no_manifest(where, r);
    } else {
        read_used_manifest(*used, r);
    }
    if (r.manifest && r.manifest->parsed) {
        check_program(*r.manifest, r.family, r);
        check_extension(*r.manifest, r.family, check, r);
        start_host(*r.manifest, check, r);
        judge_identity(check, r);
    }
    if (used != nullptr) judge_hidden(r);
    r.verdict = verdict_of(r, check);
    return r;
}

}  // namespace qap::host::diagnose
