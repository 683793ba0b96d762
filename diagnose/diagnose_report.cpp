// The two renderings of the diagnosis (see diagnose_report.h): text, one line per place and per
// finding under a heading per browser, and one JSON document with the same findings and the facts
// behind them.
#include "diagnose_report.h"

#include <jansson.h>

#include <algorithm>
#include <utility>

#include "host/json.h"

namespace qap::host::diagnose {

namespace {

const char* level_word(Level level) {
    switch (level) {
        case Level::ok:
            return "ok";
        case Level::note:
            return "note";
        case Level::warning:
            return "warning";
        case Level::problem:
            return "problem";
    }
    return "?";
}

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::set_up:
            return "set up";
        case Verdict::not_set_up:
            return "not set up";
        case Verdict::not_checked:
            return "not checked: the extension id is of the other family";
    }
    return "?";
}

const char* verdict_key(Verdict verdict) {
    switch (verdict) {
        case Verdict::set_up:
            return "set_up";
        case Verdict::not_set_up:
            return "not_set_up";
        case Verdict::not_checked:
            return "not_checked";
    }
    return "?";
}

const char* family_key(Family family) {
    return family == Family::chromium ? "chromium" : "firefox";
}

// Problems and warnings stand out in a terminal's scroll-back; the rest stays quiet.
std::string text_tag(Level level) {
    switch (level) {
        case Level::ok:
            return "  ok       ";
        case Level::note:
            return "  note     ";
        case Level::warning:
            return "  WARNING  ";
        case Level::problem:
            return "  PROBLEM  ";
    }
    return "  ";
}

void text_findings(const std::vector<Finding>& findings, std::string& out) {
    for (const Finding& f : findings) out += text_tag(f.level) + f.message + "\n";
}

std::string place_state(const PlaceReport& p) {
    if (p.used) return "used";
    return p.present ? "present, not read" : "absent";
}

// A folder by the manifest it would hold; a registry key by its name and the file it names.
std::string place_line(const PlaceReport& p) {
    const ManifestPlace& place = p.place;
    std::string line = "  " + place.scope;
    if (place.kind == ManifestPlace::Kind::registry_key) {
        line += " key " + place.source + ": " +
                (place.file.empty() ? "absent" : "names " + place.file + ", " + place_state(p));
    } else {
        line += " manifest " + place.file + ": " + place_state(p);
    }
    return line + (place.note.empty() ? "" : " (" + place.note + ")") + "\n";
}

void text_browser(const BrowserReport& b, std::string& out) {
    out += "\n" + b.name + ": " + verdict_text(b.verdict) + "\n";
    for (const PlaceReport& p : b.places) out += place_line(p);
    text_findings(b.findings, out);
}

// A JSON string for any bytes: jansson takes only UTF-8, and a path need not be; other bytes show
// as '?'.
JsonPtr jstr(const std::string& text) {
    if (JsonPtr value{json_stringn(text.data(), text.size())}) return value;
    std::string ascii = text;
    std::replace_if(
        ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; },
        '?');
    return JsonPtr(json_stringn(ascii.data(), ascii.size()));
}

// Every value is owned until the statement that hands it to its parent.
void set(json_t* object, const char* key, JsonPtr value) {
    json_object_set_new(object, key, value.release());
}

void append(json_t* array, JsonPtr value) {
    json_array_append_new(array, value.release());
}

void put(json_t* object, const char* key, const std::string& text) {
    set(object, key, jstr(text));
}

void put_bool(json_t* object, const char* key, bool value) {
    set(object, key, JsonPtr(json_boolean(value)));
}

void put_int(json_t* object, const char* key, long long value) {
    set(object, key, JsonPtr(json_integer(value)));
}

void put_optional(json_t* object, const char* key, const std::optional<std::string>& text) {
    set(object, key, text ? jstr(*text) : JsonPtr(json_null()));
}

JsonPtr strings(const std::vector<std::string>& texts) {
    JsonPtr array(json_array());
    for (const std::string& t : texts) append(array.get(), jstr(t));
    return array;
}

JsonPtr json_findings(const std::vector<Finding>& findings) {
    JsonPtr array(json_array());
    for (const Finding& f : findings) {
        JsonPtr item(json_object());
        put(item.get(), "level", std::string(level_word(f.level)));
        put(item.get(), "code", f.code);
        put(item.get(), "message", f.message);
        append(array.get(), std::move(item));
    }
    return array;
}

JsonPtr json_facts(const FileFacts& facts) {
    JsonPtr o(json_object());
    put_bool(o.get(), "exists", facts.exists);
    put_bool(o.get(), "regular", facts.regular);
    put_bool(o.get(), "directory", facts.directory);
    put_bool(o.get(), "executable", facts.executable);
    set(o.get(), "owner_only",
        JsonPtr(facts.owner_only ? json_boolean(*facts.owner_only) : json_null()));
    return o;
}

JsonPtr json_manifest(const ManifestReport& m) {
    JsonPtr o(json_object());
    put(o.get(), "file", m.file);
    put_bool(o.get(), "parsed", m.parsed);
    put_optional(o.get(), "name", m.name);
    put_optional(o.get(), "path", m.path);
    put_optional(o.get(), "type", m.type);
    put(o.get(), "allowed_key", m.allowed_key);
    JsonPtr allowed(json_array());
    for (const AllowedEntry& e : m.allowed) {
        JsonPtr item(json_object());
        put(item.get(), "entry", e.text);
        put_bool(item.get(), "valid", e.valid);
        append(allowed.get(), std::move(item));
    }
    set(o.get(), "allowed", std::move(allowed));
    return o;
}

JsonPtr json_program(const ProgramReport& p) {
    JsonPtr o(json_object());
    put(o.get(), "path", p.path);
    set(o.get(), "file", json_facts(p.facts));
    put_bool(o.get(), "this_program", p.this_program);
    return o;
}

JsonPtr json_launch(const LaunchReport& l) {
    JsonPtr o(json_object());
    put_bool(o.get(), "attempted", l.attempted);
    put(o.get(), "program", l.program);
    set(o.get(), "args", strings(l.args));
    put(o.get(), "folder", l.folder);
    put_bool(o.get(), "answered", l.answered);
    put_int(o.get(), "milliseconds", l.milliseconds);
    put(o.get(), "reply", l.reply);
    put(o.get(), "version", l.version);
    put(o.get(), "defaultKeystoreDir", l.default_dir);
    put(o.get(), "error_output", l.error_output);
    return o;
}

JsonPtr json_places(const std::vector<PlaceReport>& places) {
    JsonPtr array(json_array());
    for (const PlaceReport& p : places) {
        JsonPtr item(json_object());
        put(item.get(), "scope", p.place.scope);
        const bool key = p.place.kind == ManifestPlace::Kind::registry_key;
        put(item.get(), key ? "registry_key" : "folder", p.place.source);
        put(item.get(), "file", p.place.file);
        put(item.get(), "note", p.place.note);
        put_bool(item.get(), "present", p.present);
        put_bool(item.get(), "used", p.used);
        append(array.get(), std::move(item));
    }
    return array;
}

JsonPtr json_sandboxes(const std::vector<SandboxSign>& signs) {
    JsonPtr array(json_array());
    for (const SandboxSign& s : signs) {
        JsonPtr item(json_object());
        put(item.get(), "kind", s.kind);
        put(item.get(), "evidence", s.evidence);
        append(array.get(), std::move(item));
    }
    return array;
}

JsonPtr json_browser(const BrowserReport& b) {
    JsonPtr o(json_object());
    put(o.get(), "browser", b.name);
    put(o.get(), "key", b.key);
    put(o.get(), "family", std::string(family_key(b.family)));
    put(o.get(), "verdict", std::string(verdict_key(b.verdict)));
    set(o.get(), "places", json_places(b.places));
    set(o.get(), "manifest", b.manifest ? json_manifest(*b.manifest) : JsonPtr(json_null()));
    set(o.get(), "program", b.program ? json_program(*b.program) : JsonPtr(json_null()));
    set(o.get(), "sandboxes", json_sandboxes(b.sandboxes));
    set(o.get(), "launch", json_launch(b.launch));
    set(o.get(), "extension_allowed",
        JsonPtr(b.extension_allowed ? json_boolean(*b.extension_allowed) : json_null()));
    set(o.get(), "findings", json_findings(b.findings));
    return o;
}

JsonPtr json_keystore(const KeystoreReport& k) {
    JsonPtr o(json_object());
    put(o.get(), "settings_folder", k.settings_folder);
    put(o.get(), "from_variable", k.variable);
    set(o.get(), "folder", json_facts(k.folder_facts));
    put(o.get(), "file", k.file);
    set(o.get(), "file_facts", json_facts(k.file_facts));
    set(o.get(), "credentials",
        JsonPtr(k.credentials ? json_integer(*k.credentials) : json_null()));
    set(o.get(), "findings", json_findings(k.findings));
    return o;
}

JsonPtr json_settings(const SettingsReport& s) {
    JsonPtr o(json_object());
    put(o.get(), "config_file", s.config_file);
    put_bool(o.get(), "config_present", s.config_present);
    put_bool(o.get(), "config_valid", s.config_valid);
    put_int(o.get(), "log_level", s.log_level);
    put_int(o.get(), "log_sdklevel", s.log_sdklevel);
    put_int(o.get(), "log_clear", s.log_clear);
    put_int(o.get(), "log_passwords", s.log_passwords);
    put(o.get(), "log_path", s.log_path);
    JsonPtr traces(json_array());
    for (const TraceFolder& t : s.traces) {
        JsonPtr item(json_object());
        put(item.get(), "folder", t.folder);
        put_bool(item.get(), "marker", t.marker);
        append(traces.get(), std::move(item));
    }
    set(o.get(), "traces", std::move(traces));
    set(o.get(), "findings", json_findings(s.findings));
    return o;
}

std::vector<std::string> set_up_names(const Report& report) {
    std::vector<std::string> names;
    for (const BrowserReport& b : report.browsers) {
        if (b.verdict == Verdict::set_up) names.push_back(b.name);
    }
    return names;
}

}  // namespace

int Report::exit_status() const {
    return std::any_of(browsers.begin(), browsers.end(),
                       [](const BrowserReport& b) { return b.verdict == Verdict::set_up; })
               ? 0
               : 1;
}

std::string quoted(const std::string& value) {
    const JsonPtr text = jstr(value);
    const JsonTextPtr dumped(json_dumps(text.get(), JSON_ENCODE_ANY | JSON_ENSURE_ASCII));
    return dumped ? dumped.get() : "\"?\"";
}

std::string render_text(const Report& report) {
    std::string out = "qaplyxbe " + report.version + " --diagnose\n";
    out += "this program: " + (report.program.empty() ? "unknown" : report.program) + "\n";
    if (report.extension_id) out += "extension checked: " + *report.extension_id + "\n";
    for (const BrowserReport& b : report.browsers) text_browser(b, out);
    out += "\nKeystore\n";
    text_findings(report.keystore.findings, out);
    out += "\nLog and trace\n";
    text_findings(report.settings.findings, out);
    const std::vector<std::string> names = set_up_names(report);
    if (names.empty()) {
        out += "\nNo browser is set up for this host.\n";
    } else {
        out += "\nSet up: ";
        for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
        out += ".\n";
    }
    return out;
}

std::string render_json(const Report& report) {
    const JsonPtr root(json_object());
    put(root.get(), "program", report.program);
    put(root.get(), "version", report.version);
    put_optional(root.get(), "extension_id", report.extension_id);
    JsonPtr browsers(json_array());
    for (const BrowserReport& b : report.browsers) append(browsers.get(), json_browser(b));
    set(root.get(), "browsers", std::move(browsers));
    set(root.get(), "keystore", json_keystore(report.keystore));
    set(root.get(), "settings", json_settings(report.settings));
    set(root.get(), "set_up", strings(set_up_names(report)));
    put_int(root.get(), "exit_status", report.exit_status());
    const JsonTextPtr text(json_dumps(root.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER));
    return text ? std::string(text.get()) + "\n" : "{}\n";
}

}  // namespace qap::host::diagnose
