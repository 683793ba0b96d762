// The diagnosis of the host's own files for this user (see diagnose_local.h). The settings follow
// the host's rules for config.json: integers except log_path, a member of another type or out of
// range keeps its default, a file that is not JSON is ignored whole. Where the platform cannot tell
// who else may open a file (Windows: its ACL), that is said, never assumed.
#include "diagnose_local.h"

#include <jansson.h>

#include <climits>
#include <cstdlib>

#include "base/log/log.h"
#include "base/platform/platform.h"
#include "host/json.h"

namespace qap::host::diagnose {

namespace {

// The limit load_config hands to read_small_file, 1,048,576 bytes. When no text comes back, the
// file is reported as unusable with the error text and the defaults stay in force.
constexpr std::size_t config_limit = std::size_t{1024} * 1024;
constexpr const char* marker_file = "wq.txt";

// The variables the folder under which the host keeps its settings and default keystore may come
// from, in the order the host tries them; the platform layer says which of them it takes.
constexpr const char* root_variables[] = {"APPDATA", "USERPROFILE", "HOME"};

// Levels count from 1 and the table from 0, so 1 gives "off", 4 gives "warning" and 8 gives "all".
// A number outside 1 to 8 gives "?" instead of an index beyond the table.
const char* level_name(int level) {
    static const char* const names[] = {"off",  "fatal", "error", "warning",
                                        "info", "debug", "trace", "all"};
    return level >= 1 && level <= 8 ? names[level - 1] : "?";
}

// Adds exactly one finding, from the first test that fits. The order matters: rights mean
// something only once the path is known to exist and to be a folder. owner_only has three states:
// empty means the platform could not tell and yields a note, false yields a warning with the chmod
// to run, and true yields ok.
void judge_folder(KeystoreReport& k) {
    const std::string& folder = k.settings_folder;
    if (!k.folder_facts.exists) {
        k.findings.push_back(
            {Level::note, "settings_folder_missing",
             "the settings folder " + folder + " did not exist: the host makes it when it starts"});
    } else if (!k.folder_facts.directory) {
        k.findings.push_back({Level::problem, "settings_folder_not_folder",
                              folder + " is not a folder: the host cannot keep its settings, log "
                                       "and keystore there; move that file away"});
    } else if (!k.folder_facts.owner_only.has_value()) {
        k.findings.push_back({Level::note, "settings_folder_rights_unchecked",
                              "the settings folder " + folder +
                                  " exists; who else may open it is not checked here"});
    } else if (!*k.folder_facts.owner_only) {
        k.findings.push_back(
            {Level::warning, "settings_folder_open",
             "others may open the settings folder " + folder + ": chmod 700 " + folder});
    } else {
        k.findings.push_back(
            {Level::ok, "settings_folder", "the settings folder " + folder + " is owner-only"});
    }
}

// Goes through the same steps as judge_folder for the keystore file, from its facts alone. A
// missing file is only a note, because a new user has none, while something else at that path,
// such as a folder, is a problem. Whether the content loads is left to judge_keystore_count, which
// needs a host's reply.
void judge_file(KeystoreReport& k) {
    if (!k.file_facts.exists) {
        k.findings.push_back({Level::note, "keystore_missing",
                              "no keystore " + k.file +
                                  " yet: the host creates it when the first credential is stored"});
    } else if (!k.file_facts.regular) {
        k.findings.push_back({Level::problem, "keystore_not_file",
                              k.file + " is not a regular file: the host refuses to read it"});
    } else if (!k.file_facts.owner_only.has_value()) {
        k.findings.push_back(
            {Level::note, "keystore_rights_unchecked",
             "the keystore " + k.file + " exists; who else may read it is not checked here"});
    } else if (!*k.file_facts.owner_only) {
        k.findings.push_back({Level::warning, "keystore_open",
                              "others may read the keystore " + k.file + ": chmod 600 " + k.file});
    } else {
        k.findings.push_back({Level::ok, "keystore", "the keystore " + k.file + " is owner-only"});
    }
}

// jansson gives a null pointer both for an absent member and for one that is not a string, so the
// two cases come out alike as an empty string.
std::string string_of(const json_t* object, const char* key) {
    const char* text = json_string_value(json_object_get(object, key));
    return text != nullptr ? text : "";
}

// A member that the host reads as an integer; `accept` says which values it takes.
void read_int(const json_t* config, const char* key, bool (*accept)(json_int_t), int& value,
              SettingsReport& s) {
    // An absent member is no mistake: the value keeps the default the caller put in it, and no
    // finding is added.
    const json_t* member = json_object_get(config, key);
    if (member == nullptr) return;
    // The type is tested before the value, and `accept` sees the full json_int_t before the cast
    // to int. With any_int, 3000000000 is therefore refused here rather than cut down to some
    // other number.
    if (json_is_integer(member) && accept(json_integer_value(member))) {
        value = static_cast<int>(json_integer_value(member));
        return;
    }
    // JSON_ENCODE_ANY lets jansson write a bare value that is neither an object nor an array. For
    // "log_clear": "0" the member is a string, so the finding shows "0" with its quotes and says
    // that 1, the untouched default, applies.
    const JsonTextPtr shown(json_dumps(member, JSON_COMPACT | JSON_ENCODE_ANY));
    s.findings.push_back({Level::warning, "config_member",
                          std::string("\"") + key + "\" is " + (shown ? shown.get() : "?") +
                              ", which the host does not take, so " + std::to_string(value) +
                              " applies"});
}

// Keeps the later cast to int free of loss. -1 is refused although it fits an int, so a member set
// to -1 leaves the default in place and is reported.
bool any_int(json_int_t n) {
    return n >= INT_MIN && n <= INT_MAX && n != -1;
}
bool level_int(json_int_t n) {
    return n >= QAP_LOG_OFF && n <= QAP_LOG_ALL;
}

// The values in `s` must already hold the defaults, since read_int changes one only when its
// member is accepted and otherwise quotes it as the value that applies. The members are judged one
// by one, so a bad log_level does not stop log_clear from being taken.
void read_config(const json_t* config, SettingsReport& s) {
    read_int(config, "log_level", level_int, s.log_level, s);
    read_int(config, "log_sdklevel", level_int, s.log_sdklevel, s);
    read_int(config, "log_clear", any_int, s.log_clear, s);
    read_int(config, "log_passwords", any_int, s.log_passwords, s);
    const json_t* path = json_object_get(config, "log_path");
    // An absent log_path falls through both branches without a finding. A string is taken as it
    // stands, even an empty one; another type leaves the default path that settings_facts has set.
    if (json_is_string(path)) {
        s.log_path = json_string_value(path);
    } else if (path != nullptr) {
        s.findings.push_back({Level::warning, "config_member",
                              "\"log_path\" is not a string, so the default log file applies"});
    }
}

void load_config(SettingsReport& s) {
    std::string error;
    if (!file_facts(s.config_file).exists) {
        s.findings.push_back(
            {Level::note, "config_absent", "no " + s.config_file + ": the defaults apply"});
        return;
    }
    // Set before the file is read, so a file that exists but cannot be used ends with
    // config_present true and config_valid not set here.
    s.config_present = true;
    const std::optional<std::string> text = read_small_file(s.config_file, config_limit, error);
    json_error_t parse{};
    // Without text nothing is parsed, and config is null just as after a syntax error. An array
    // such as [1] does parse, which is why the object test follows separately.
    const JsonPtr config(text ? json_loadb(text->data(), text->size(), 0, &parse) : nullptr);
    if (!config || !json_is_object(config.get())) {
        // The missing text has to be asked about first: in that case `parse` was never filled in
        // and its line and message would say nothing. A null config with text present means a
        // syntax error, and a config that is not null means valid JSON of the wrong kind.
        const std::string why = !text    ? error
                                : config ? std::string("it holds no JSON object")
                                         : "line " + std::to_string(parse.line) + ": " + parse.text;
        s.findings.push_back({Level::warning, "config_invalid",
                              s.config_file + " is not usable (" + why +
                                  "): the host ignores it whole and the defaults apply"});
        return;
    }
    s.config_valid = true;
    read_config(config.get(), s);
}

}  // namespace

KeystoreReport keystore_facts() {
    KeystoreReport k;
    const std::optional<std::string> root = platform::user_data_root();
    // Without a root there is no path to look at, so the report goes back with this one problem
    // and with settings_folder and file never assigned.
    if (!root) {
        k.findings.push_back({Level::problem, "no_settings_folder",
                              std::string(settings_root_unset()) +
                                  ": the host cannot start (it replies \"Failed to initialise "
                                  "library\")"});
        return k;
    }
    k.settings_folder = *root + "/QAPDUN";
    // This only finds a name to show in the report; the folder itself comes from user_data_root. A
    // variable that is set but empty is passed over, so with APPDATA empty and HOME filled the
    // name is HOME, provided USERPROFILE is unset or empty too.
    for (const char* name : root_variables) {
        const std::optional<std::string> value = platform::env(name);
        if (!value || value->empty()) continue;
        k.variable = name;
        break;
    }
    k.file = k.settings_folder + "/keystore.xml";
    k.folder_facts = file_facts(k.settings_folder);
    k.file_facts = file_facts(k.file);
    judge_folder(k);
    judge_file(k);
    return k;
}

void judge_keystore_count(KeystoreReport& k, const std::string& reply, const std::string& asked) {
    // A missing keystore, or something else in its place, already has its finding from judge_file,
    // and a count would add nothing about this file.
    if (!k.file_facts.regular) return;
    // An empty reply is not JSON, so the parse gives null and the note below is added instead of a
    // problem: the keystore has not been shown to be bad.
    const JsonPtr value(json_loads(reply.c_str(), 0, nullptr));
    if (!json_is_object(value.get())) {
        k.findings.push_back({Level::note, "keystore_not_checked",
                              "whether the keystore loads was not checked: no host answered"});
        return;
    }
    const std::string count = string_of(value.get(), "count");
    // The count is expected as a JSON string. {"count":"12"} passes and is stored as 12, while a
    // reply with an errorCode, or without a count in string form, is taken as a failed load and
    // quoted whole in the finding.
    if (json_object_get(value.get(), "errorCode") != nullptr || count.empty()) {
        k.findings.push_back({Level::problem, "keystore_does_not_load",
                              "the keystore does not load (asked " + asked + "): " + reply +
                                  "; the host's log file says why. Keep a copy of the file and "
                                  "restore a backup"});
        return;
    }
    k.credentials = std::strtoll(count.c_str(), nullptr, 10);
    k.findings.push_back({Level::ok, "keystore_loads",
                          "the keystore loads (asked " + asked + "): " + count + " credential" +
                              (count == "1" ? "" : "s")});
}

SettingsReport settings_facts(const std::string& settings_folder,
                              const std::vector<std::string>& program_folders) {
    SettingsReport s;
    // Defaults come first, because load_config replaces only what config.json validly sets. With
    // no settings folder it is not called, and these values are what the report shows.
    s.log_level = QAP_LOG_ALL;
    s.log_sdklevel = QAP_LOG_WARN;
    s.log_clear = 1;
    if (!settings_folder.empty()) {
        s.config_file = settings_folder + "/config.json";
        s.log_path = settings_folder + "/logs/messages.log";
        load_config(s);
    }
    // Built after load_config so that it states the values in effect, whether they came from the
    // file or from the defaults. Any complaint about config.json therefore stands before it in the
    // findings.
    s.findings.push_back(
        {Level::note, "log",
         "log file " + s.log_path + " (" +
             (s.log_clear != 0 ? "emptied at every host start" : "appended to") + "), log_level " +
             std::to_string(s.log_level) + " (" + level_name(s.log_level) + "), log_sdklevel " +
             std::to_string(s.log_sdklevel) + " (" + level_name(s.log_sdklevel) + ")"});
    for (const std::string& folder : program_folders) {
        // Only the marker's presence counts; its content is not read. The result is kept twice, as
        // data in `traces` and as a sentence in the findings.
        const bool marker = file_facts(folder + "/" + marker_file).exists;
        s.traces.push_back({folder, marker});
        s.findings.push_back(
            marker ? Finding{Level::note, "trace_on",
                             std::string(marker_file) + " is in " + folder +
                                 ": every host started there writes a trace file wq-<n>.log "
                                 "beside it (remove wq.txt to stop)"}
                   : Finding{Level::note, "trace_off",
                             "no " + std::string(marker_file) + " in " + folder +
                                 ": no trace file is written"});
    }
    return s;
}

}  // namespace qap::host::diagnose
