// What the host's protocol tests share: a session folder (application data, home and working
// folder) in which the real host binary runs, request texts, reading reply members, and enrolling a
// device credential through the host with a certificate from the test PKI.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/host_driver.h"
#include "tests/support/pki_checks.h"
#include "tests/support/temp_dir.h"

namespace qap::test {

// {"operation":{"name":<name>,"id":<id>},"params":<params>}
std::string op_request(const std::string& name, const std::string& id,
                       const std::string& params = "{}");

// The string member `key` of a reply object; throws when there is none.
std::string reply_field(const std::string& reply, const char* key);
// A compact reply without its "errorDetail" member: for the tests that judge what a refusal does,
// while the refusal tables of docs/operations.md (refusals_test.cpp) judge every detail.
std::string without_detail(const std::string& reply);
// A JSON string literal for `text` (quotes included).
std::string json_quoted(const std::string& text);

class HostSession {
  public:
    HostSession();

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::filesystem::path& appdata() const { return appdata_; }
    const std::filesystem::path& workdir() const { return workdir_; }
    // The keystore library's default folder for this session's application data.
    std::string default_dir() const { return path_text(appdata_) + "/QAPDUN"; }
    std::string default_keystore() const { return default_dir() + "/keystore.xml"; }

    // Starts the host (ending one that runs); `env` adds to or overrides APPDATA and HOME.
    HostProcess& start(const std::vector<std::string>& args = {},
                       const std::map<std::string, std::optional<std::string>>& env = {});
    HostProcess& host() { return *host_; }
    // Another host process in the same folders, beside the one start() runs (a second tab).
    std::unique_ptr<HostProcess> spawn(
        const std::vector<std::string>& args = {},
        const std::map<std::string, std::optional<std::string>>& env = {}) const;
    // One request and its reply.
    std::string call(const std::string& name, const std::string& id,
                     const std::string& params = "{}");
    // Ends the host and checks that it exited with 0 and wrote nothing but reply frames.
    void expect_clean_exit();

  private:
    TempDir dir_;
    std::filesystem::path appdata_;
    std::filesystem::path workdir_;
    std::unique_ptr<HostProcess> host_;
};

// A device credential obtained through the host: createRequest, a certificate issued for its
// request by the test PKI, insertCredential.
struct Enrolment {
    std::string create_reply;
    std::string insert_reply;
    std::string request_id;
    std::string alias;
    std::string fingerprint_hex;  // of the issued certificate, uppercase
};

struct EnrolOptions {
    std::string cuv = "51824753556";
    std::string name1 = "till-01";
    std::string password = "Correct-Horse-7";
    std::optional<std::string> keystore;  // keystoreFilePath; absent: the default keystore
    bool export_files = false;            // give insertCredential the password
    std::string legal_name = "Fennwick Trading Pty Ltd";

    EnrolOptions& device(std::string business_number, std::string device_name) {
        cuv = std::move(business_number);
        name1 = std::move(device_name);
        return *this;
    }
    EnrolOptions& in(std::string keystore_path) {
        keystore = std::move(keystore_path);
        return *this;
    }
    EnrolOptions& exporting() {
        export_files = true;
        return *this;
    }
};

// Fails the test (and returns what it has) when a step does not succeed.
Enrolment enrol(HostSession& session, const EnrolOptions& options = {});

// The aliases `host` lists for the default keystore; fails the test when the listing is refused.
std::set<std::string> listed_aliases(HostProcess& host);

// Files under `dir` whose bytes contain `text`.
std::vector<std::string> files_containing(const std::filesystem::path& dir,
                                          const std::string& text);

}  // namespace qap::test
