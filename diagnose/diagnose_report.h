// The findings of `qaplyxbe --diagnose` and their two renderings: text for a person and one JSON
// document for support tools. Both carry the same findings; the JSON adds the facts behind them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diagnose_platform.h"

namespace qap::host::diagnose {

enum class Level { ok, note, warning, problem };

struct Finding {
    Level level = Level::note;
    std::string code;     // stable, for support tools to match
    std::string message;  // for a person: what was found and what to do about it
};

struct PlaceReport {
    ManifestPlace place;
    bool present = false;
    bool used = false;  // the manifest the browser reads
};

struct AllowedEntry {
    std::string text;
    bool valid = false;  // has the form the family requires
};

// What the manifest the browser reads says; members that are absent or not strings stay absent.
struct ManifestReport {
    std::string file;
    bool parsed = false;
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::string allowed_key;  // the member the family reads the allowed extensions from
    std::vector<AllowedEntry> allowed;
};

struct ProgramReport {
    std::string path;  // the program the browser would start
    FileFacts facts;
    bool this_program = false;
};

// The host started as the browser starts it, and its answer to "init".
struct LaunchReport {
    bool attempted = false;
    std::string program;
    std::vector<std::string> args;
    std::string folder;
    bool answered = false;  // replied to "init" with a result
    long long milliseconds = 0;
    std::string reply;  // the "init" reply as received; empty when none came
    std::string version;
    std::string default_dir;
    std::string error_output;
};

enum class Verdict { set_up, not_set_up, not_checked };

struct BrowserReport {
    std::string name;
    std::string key;
    Family family = Family::chromium;
    std::vector<PlaceReport> places;
    std::optional<ManifestReport> manifest;
    std::optional<ProgramReport> program;
    std::vector<SandboxSign> sandboxes;
    LaunchReport launch;
    std::optional<bool> extension_allowed;  // with --extension-id of this family
    std::vector<Finding> findings;
    Verdict verdict = Verdict::not_set_up;
};

struct KeystoreReport {
    std::string settings_folder;  // empty when no variable names one
    std::string variable;         // the variable it came from
    std::string file;
    FileFacts folder_facts;
    FileFacts file_facts;
    std::optional<long long> credentials;  // when it loaded
    std::vector<Finding> findings;
};

struct TraceFolder {
    std::string folder;
    bool marker = false;  // wq.txt is there
};

struct SettingsReport {
    std::string config_file;
    bool config_present = false;
    bool config_valid = false;
    int log_level = 0;
    int log_sdklevel = 0;
    int log_clear = 0;
    int log_passwords = 0;
    std::string log_path;
    std::vector<TraceFolder> traces;
    std::vector<Finding> findings;
};

struct Report {
    std::string program;  // this program's file
    std::string version;
    std::optional<std::string> extension_id;
    std::vector<BrowserReport> browsers;
    KeystoreReport keystore;
    SettingsReport settings;

    // 0 when at least one browser is set up, 1 otherwise.
    int exit_status() const;
};

std::string render_text(const Report& report);
std::string render_json(const Report& report);

// A value taken from a file, shown as a JSON string literal: quotes and control characters in it
// cannot make the report read as something it is not.
std::string quoted(const std::string& value);

}  // namespace qap::host::diagnose
