// What the tests of `qaplyxbe --diagnose` share on every platform: the manifests they write, the
// ids in them, running the diagnosis over the real binary, and finding a browser, a finding and a
// verdict in its JSON report. Where a platform keeps its manifests (folders, registry keys) is its
// own test's business.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/json.h"
#include "tests/support/host_driver.h"
#include "tests/support/temp_dir.h"

namespace qap::test::diagnose {

constexpr const char* host_name = "com.qapdun.qaplyxbe";
constexpr const char* chrome_id = "iakipkopcpkdjmoanpnobhpcfiaiikol";
constexpr const char* origin = "chrome-extension://iakipkopcpkdjmoanpnobhpcfiaiikol/";
constexpr const char* addon_id = "till@qapdun.example";

// The host program of the build, as a manifest names it: its whole path, with "/".
inline std::string host_program() {
    return path_text(std::filesystem::absolute(fs_path(QAP_HOST_BINARY)));
}

struct Diagnosis {
    int status = -1;
    std::string out;
    std::string err;
    JsonPtr json;  // with --json
};

// A manifest as a test shapes it: a good one for the family unless a member is changed.
struct ManifestFields {
    std::string name = host_name;
    std::string path = host_program();
    std::string type = "stdio";
    std::string key = "allowed_origins";
    std::vector<std::string> entries{origin};
    std::string raw;  // written as it stands instead, when not empty

    static ManifestFields firefox() {
        ManifestFields m;
        m.key = "allowed_extensions";
        m.entries = {addon_id};
        return m;
    }

    std::string text() const {
        if (!raw.empty()) return raw;
        const JsonPtr list(json_array());
        for (const std::string& e : entries) {
            json_array_append_new(list.get(), json_string(e.c_str()));
        }
        const JsonPtr o(json_object());
        json_object_set_new(o.get(), "name", json_string(name.c_str()));
        json_object_set_new(o.get(), "path", json_string(path.c_str()));
        json_object_set_new(o.get(), "type", json_string(type.c_str()));
        json_object_set(o.get(), key.c_str(), list.get());
        const JsonTextPtr dumped(json_dumps(o.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER));
        return dumped.get();
    }
};

// Runs `binary --diagnose <args>` with `options` (their args are replaced) and parses the report
// when it is JSON. The input stays open: the diagnosis must not wait for it. Line ends are "\n"
// whatever the platform's console writes.
inline Diagnosis run_diagnosis(const std::string& binary, const std::vector<std::string>& args,
                               HostOptions options) {
    options.args = {"--diagnose"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    HostProcess process(binary, options);
    const HostProcess::End end = process.wait(std::chrono::seconds(60));
    Diagnosis d{end.exit_status, end.trailing, process.error_text(), nullptr};
    for (std::size_t at = d.out.find("\r\n"); at != std::string::npos;
         at = d.out.find("\r\n", at)) {
        d.out.erase(at, 1);
    }
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        json_error_t error;
        d.json.reset(json_loads(d.out.c_str(), 0, &error));
        EXPECT_TRUE(d.json) << error.text << "\n" << d.out;
    }
    return d;
}

inline const json_t* browser(const Diagnosis& d, const char* key) {
    std::size_t i = 0;
    const json_t* b = nullptr;
    json_array_foreach(json_object_get(d.json.get(), "browsers"), i, b) {
        if (std::string(json_string_value(json_object_get(b, "key"))) == key) return b;
    }
    ADD_FAILURE() << "no browser " << key;
    return json_object();
}

inline std::string text(const json_t* object, const char* key) {
    const char* value = json_string_value(json_object_get(object, key));
    return value != nullptr ? value : "";
}

inline std::string verdict(const Diagnosis& d, const char* key) {
    return text(browser(d, key), "verdict");
}

// The finding with `code` in a section's findings; null when there is none.
inline const json_t* finding(const json_t* section, const std::string& code) {
    std::size_t i = 0;
    const json_t* f = nullptr;
    json_array_foreach(json_object_get(section, "findings"), i, f) {
        if (text(f, "code") == code) return f;
    }
    return nullptr;
}

// The code of a section's first finding of level "problem"; empty when there is none.
inline std::string first_problem(const json_t* section) {
    std::size_t i = 0;
    const json_t* f = nullptr;
    json_array_foreach(json_object_get(section, "findings"), i, f) {
        if (text(f, "level") == "problem") return text(f, "code");
    }
    return "";
}

inline std::vector<std::string> strings(const json_t* array) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const json_t* s = nullptr;
    json_array_foreach(array, i, s) out.emplace_back(json_string_value(s));
    return out;
}

}  // namespace qap::test::diagnose
