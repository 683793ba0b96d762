// `qaplyxbe --diagnose` over the real binary, in a temporary home folder with the system folders
// moved under a temporary root (QAP_DIAGNOSE_SYSTEM_ROOT): each way an installation breaks is
// named for the browser it breaks, a good installation made by scripts/install.sh is reported as
// set up with the started host's answer, the host is started with each browser's arguments in
// its own folder, and no argument a browser passes selects the diagnosis.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"
#include "tests/diagnose/diagnose_support.h"
#include "tests/support/host_driver.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/temp_dir.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;

using namespace diagnose;

// A home folder and a system root for one test.
class Machine {
  public:
    // Only the home folder is made here. The system root stays absent until write() creates
    // something below it, so a test that puts nothing there also covers a root that does not
    // exist.
    Machine() { fs::create_directories(home()); }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path system() const { return dir_.path() / "sys"; }
    fs::path root() const { return dir_.path(); }

    // The default place, which holds while XDG_CONFIG_HOME is unset or relative. The file is named
    // after host_name, the same text a default ManifestFields puts in "name", so a test that wants
    // a mismatch changes the member and not the file.
    fs::path chromium_user() const {
        return home() / ".config/chromium/NativeMessagingHosts" /
               (std::string(host_name) + ".json");
    }
    fs::path chromium_system() const {
        return system() / "etc/chromium/native-messaging-hosts" /
               (std::string(host_name) + ".json");
    }
    fs::path firefox_user() const {
        return home() / ".mozilla/native-messaging-hosts" / (std::string(host_name) + ".json");
    }
    // Both config.json and keystore.xml are looked for here, and the default log path lies below
    // it, in logs/messages.log.
    fs::path settings() const { return home() / "QAPDUN"; }

    // The mode is set after the file is written, so the umask of the test run has no say in it.
    // Tests depend on the exact bits: a keystore with 0644 is reported differently from one with
    // 0600, and a script needs 0755 to be started.
    static void write(const fs::path& file, const std::string& text,
                      fs::perms mode = fs::perms(0644)) {
        fs::create_directories(file.parent_path());
        write_file(file.string(), text);
        fs::permissions(file, mode);
    }

    // A program that records its working folder and arguments, then does what `body` says.
    fs::path script(const std::string& name, const std::string& body) const {
        // The shell's printf repeats its format for each operand, so the record has one line for
        // the folder and one per argument. It goes to root()/<name>.seen, outside the "programs"
        // folder the script lies in, and ">" empties it first, so only the latest start is kept.
        fs::path file = root() / "programs" / name;
        write(file,
              "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > " +
                  (root() / (name + ".seen")).string() + "\n" + body + "\n",
              fs::perms(0755));
        return file;
    }

    // Runs the diagnosis against this machine alone. The working folder is root(), which is
    // neither the home nor a program's folder, so a host found running in its program's folder
    // must have been put there by the diagnosis.
    Diagnosis diagnose(const std::vector<std::string>& args = {},
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       const std::string& binary = QAP_HOST_BINARY) const {
        HostOptions options;
        options.cwd = root();
        options.env = {{"HOME", home().string()}, {"QAP_DIAGNOSE_SYSTEM_ROOT", system().string()}};
        // These come after HOME and the system root, so a test's value replaces a default of the
        // same name. An entry without a value stands for a variable that is not set, which differs
        // from one set to an empty text.
        for (const auto& [name, value] : env) options.env[name] = value;
        return run_diagnosis(binary, args, options);
    }

  private:
    TempDir dir_;
};

// Installs the real host with scripts/install.sh for Chromium and Firefox in the machine's home.
fs::path install(const Machine& m) {
    // The script is run by bash, so its path is the first argument and its own options follow. A
    // failed install is recorded with EXPECT and does not stop the caller: the path is returned
    // all the same, and the checks that follow then fail too.
    HostOptions options;
    const std::string script_file = std::string(QAP_SOURCE_DIR) + "/scripts/install.sh";
    options.args = {script_file,        "install",      "--binary", QAP_HOST_BINARY, "--browsers",
                    "chromium,firefox", "--chrome-ids", chrome_id,  "--firefox-ids", addon_id};
    // The script installs below HOME, so pointing it at the machine's home keeps the real user's
    // manifests and programs untouched.
    options.env = {{"HOME", m.home().string()}};
    HostProcess script("/bin/bash", options);
    const HostProcess::End end = script.wait(std::chrono::seconds(60));
    EXPECT_EQ(end.exit_status, 0) << end.trailing << script.error_text();
    // The installed copy, a different file from QAP_HOST_BINARY. Tests pass this path to
    // diagnose() when the diagnosing program must be the one the manifests name.
    return m.home() / ".local/lib/qaplyxbe/qaplyxbe";
}

TEST(Diagnose, NoManifestAnywhereLeavesEveryBrowserNotSetUp) {
    Machine m;
    const Diagnosis d = m.diagnose({"--json"});
    // Status 1 means that the diagnosis ran and found no browser set up; 0 needs at least one, and
    // 2 is kept for arguments it cannot accept.
    EXPECT_EQ(d.status, 1);
    for (const char* key : {"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(verdict(d, key), "not_set_up");
        EXPECT_NE(finding(browser(d, key), "no_manifest"), nullptr);
    }
    // A browser this user has run is told as a problem, one never run only as a note.
    fs::create_directories(m.home() / ".mozilla");
    // The same machine is diagnosed again with one empty folder added. Firefox's finding rises to
    // a problem, while Chromium, which has no profile folder here, keeps its note.
    const Diagnosis again = m.diagnose({"--json"});
    EXPECT_EQ(text(finding(browser(again, "firefox"), "no_manifest"), "level"), "problem");
    EXPECT_EQ(text(finding(browser(again, "chromium"), "no_manifest"), "level"), "note");
    EXPECT_NE(m.diagnose().out.find("No browser is set up for this host."), std::string::npos);
}

// The per-user folders of the Chromium family move with an absolute XDG_CONFIG_HOME; Firefox's
// never does; the system folders are those the packages write.
TEST(Diagnose, LooksWhereEachBrowserLooks) {
    Machine m;
    // The XDG rules call for an absolute path, so "relative/config" must give the same folder as
    // no value at all. With "/x" the folder becomes /x/chromium/NativeMessagingHosts; nothing is
    // created there, since the report lists a place whether or not it exists.
    const struct {
        const char* xdg;  // nullptr: unset
        fs::path chromium_folder;
    } cases[] = {
        {nullptr, m.home() / ".config/chromium/NativeMessagingHosts"},
        {"relative/config", m.home() / ".config/chromium/NativeMessagingHosts"},
        {"/x", "/x/chromium/NativeMessagingHosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "unset");
        const Diagnosis d = m.diagnose(
            {"--json"},
            {{"XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt}});
        // The order of "places" is part of what is checked: index 0 is the per-user folder and the
        // system folders follow. The system ones are expected below system(), which shows that
        // QAP_DIAGNOSE_SYSTEM_ROOT was applied to them.
        const json_t* chromium = json_object_get(browser(d, "chromium"), "places");
        EXPECT_EQ(text(json_array_get(chromium, 0), "folder"), c.chromium_folder.string());
        EXPECT_EQ(text(json_array_get(chromium, 1), "folder"),
                  (m.system() / "etc/chromium/native-messaging-hosts").string());
        // Firefox has two system folders, lib and lib64, where Chromium has one. All three of its
        // places are compared in every case, so an XDG value that leaked into them would show.
        const json_t* firefox = json_object_get(browser(d, "firefox"), "places");
        EXPECT_EQ(text(json_array_get(firefox, 0), "folder"),
                  (m.home() / ".mozilla/native-messaging-hosts").string());
        EXPECT_EQ(text(json_array_get(firefox, 1), "folder"),
                  (m.system() / "usr/lib/mozilla/native-messaging-hosts").string());
        EXPECT_EQ(text(json_array_get(firefox, 2), "folder"),
                  (m.system() / "usr/lib64/mozilla/native-messaging-hosts").string());
        EXPECT_EQ(text(json_array_get(json_object_get(browser(d, "edge"), "places"), 1), "folder"),
                  (m.system() / "etc/opt/edge/native-messaging-hosts").string());
    }
}

// One row of the table below. "level" also settles what the whole run must give: a "problem" means
// not_set_up and status 1, any other level means the browser is still set up and the status is 0.
struct BrokenCase {
    const char* what;
    const char* browser;
    const char* code;  // the finding that names the fault
    const char* level;
    // Called before the manifest is written, so it may change the fields, the machine around them,
    // or both. A row that leaves the fields alone tests a fault outside the manifest.
    std::function<void(Machine&, ManifestFields&)> make;
};

// Each row breaks one thing in an otherwise good manifest that names the real host.
const BrokenCase broken_cases[] = {
    {"a manifest that is not JSON", "chromium", "manifest_not_json", "problem",
     [](Machine&, ManifestFields& s) { s.raw = "{\"name\": \"com.qapdun.qaplyxbe\",\n"; }},
    {"a wrong name", "chromium", "name_mismatch", "problem",
     [](Machine&, ManifestFields& s) { s.name = "com.qapdun.qaplyx"; }},
    {"a relative path", "chromium", "path_relative", "problem",
     [](Machine&, ManifestFields& s) { s.path = "qaplyxbe"; }},
    {"a missing program", "chromium", "program_missing", "problem",
     [](Machine& m, ManifestFields& s) { s.path = (m.root() / "moved/qaplyxbe").string(); }},
    {"a program without the execute bit", "chromium", "program_not_executable", "problem",
     [](Machine& m, ManifestFields& s) {
         // A copy of the real host, so that the missing execute bit is the one thing wrong with
         // it. Changing the mode of QAP_HOST_BINARY itself would break the other tests.
         s.path = (m.root() / "qaplyxbe").string();
         fs::copy_file(QAP_HOST_BINARY, s.path);
         fs::permissions(s.path, fs::perms(0644));
     }},
    {"an origin without its trailing slash", "chromium", "id_invalid", "problem",
     [](Machine&, ManifestFields& s) {
         // The good origin stays first, so the finding can only come from the second entry. That
         // one has a well-formed id, 32 letters from a to p, and lacks nothing but the final "/".
         s.entries = {origin, "chrome-extension://abcdefghijklmnopabcdefghijklmnop"};
     }},
    {"an add-on id that is neither name@domain nor a GUID", "firefox", "id_invalid", "problem",
     [](Machine&, ManifestFields& s) { s.entries = {"till at qapdun"}; }},
    {"a type other than stdio", "chromium", "type_not_stdio", "problem",
     [](Machine&, ManifestFields& s) { s.type = "socket"; }},
    {"a Firefox manifest in Chromium's folder", "chromium", "other_family", "problem",
     [](Machine&, ManifestFields& s) { s = ManifestFields::firefox(); }},
    {"a host that cannot open its log file", "chromium", "init_failed", "problem",
     [](Machine& m, ManifestFields&) {
         // No file can be created under /proc, not even by root, so opening the log fails
         // whichever user runs the test. The manifest is good, which means the fault shows only
         // once the host has been started.
         Machine::write(m.settings() / "config.json", R"({"log_path":"/proc/none/x.log"})");
     }},
    {"a program that is not a host", "firefox", "no_reply", "problem",
     [](Machine& m, ManifestFields& s) { s.path = m.script("text", "echo hello").string(); }},
    {"a Snap of the browser beside it", "chromium", "sandbox_snap", "warning",
     [](Machine& m, ManifestFields&) { Machine::write(m.system() / "snap/bin/chromium", ""); }},
    {"a Flatpak of the browser beside it", "firefox", "sandbox_flatpak", "warning",
     [](Machine& m, ManifestFields&) {
         // The folder alone is enough for the warning; no Flatpak needs to be installed.
         fs::create_directories(m.home() / ".var/app/org.mozilla.firefox");
     }},
};

TEST(Diagnose, EachBrokenInstallationIsNamedForItsBrowser) {
    for (const BrokenCase& c : broken_cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each row, so nothing a former row left behind can cause a finding in
        // this one.
        Machine m;
        const bool firefox = std::string(c.browser) == "firefox";
        ManifestFields fields = firefox ? ManifestFields::firefox() : ManifestFields();
        // This must come before fields.text() is written: the rows change the fields in memory,
        // and a change made after the write would never reach the manifest.
        c.make(m, fields);
        Machine::write(firefox ? m.firefox_user() : m.chromium_user(), fields.text());
        const Diagnosis d = m.diagnose({"--json"});
        const json_t* f = finding(browser(d, c.browser), c.code);
        ASSERT_NE(f, nullptr) << d.out;
        EXPECT_EQ(text(f, "level"), c.level);
        // A warning leaves the browser usable, so for such a row first_problem() must be empty,
        // the verdict set_up and the status 0. For a problem row the first problem has to be the
        // row's own code, not one that follows from it.
        const bool only_warned = std::string(c.level) != "problem";
        // Nothing else in the otherwise good manifest is taken for a fault.
        EXPECT_EQ(first_problem(browser(d, c.browser)), only_warned ? "" : c.code) << d.out;
        EXPECT_EQ(verdict(d, c.browser), only_warned ? "set_up" : "not_set_up");
        EXPECT_EQ(d.status, only_warned ? 0 : 1);
        // The text report carries the same finding, marked as such.
        const std::string tag = only_warned ? "  WARNING  " : "  PROBLEM  ";
        // A second run, without --json, on the unchanged machine. The closing line end in the
        // searched text makes the message fill the rest of its line, so nothing may be added after
        // it.
        EXPECT_NE(m.diagnose().out.find(tag + text(f, "message") + "\n"), std::string::npos);
    }
}

// A program that is not a host may be gone before the diagnosis writes "init" to it, or not; the
// finding rests on what it wrote, so every run names it with the same words.
TEST(Diagnose, ProgramThatIsNotAHostGetsTheSameFindingEveryRun) {
    // A reply starts with a four-byte length in the machine's byte order. The first four bytes of
    // "hello" are 68 65 6c 6c in hex, which a little-endian machine reads as 0x6c6c6568, or
    // 1819043176. The cases that end without output have no length word and get the other message.
    const struct {
        const char* what;
        const char* body;
        const char* says;
    } cases[] = {
        {"text, then the end", "echo hello",
         "its output is not a reply to \"init\": a length word of 1819043176 bytes"},
        {"its input closed, then text", "exec 0<&-; echo hello",
         "its output is not a reply to \"init\": a length word of 1819043176 bytes"},
        {"the end at once", "exit 0", "it ended its output without replying to \"init\""},
        {"its input closed, then the end", "exec 0<&-; exit 3",
         "it ended its output without replying to \"init\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        ManifestFields fields;
        fields.path = m.script("text", c.body).string();
        Machine::write(m.chromium_user(), fields.text());
        // Whether the program is gone before "init" is written varies with timing, so one run
        // could pass by luck. The script and the manifest are the same for all five runs; timing
        // is all that can differ.
        for (int run = 0; run < 5; ++run) {
            const Diagnosis d = m.diagnose({"--json"});
            const json_t* f = finding(browser(d, "chromium"), "no_reply");
            ASSERT_NE(f, nullptr) << d.out;
            EXPECT_NE(text(f, "message").find(c.says), std::string::npos) << text(f, "message");
        }
    }
}

// The per-user manifest is the one read while it exists, even when it is broken and a good system
// manifest stands behind it.
TEST(Diagnose, PerUserManifestHidesTheSystemOne) {
    Machine m;
    // The system manifest is good and the per-user one differs only in its name, so the not_set_up
    // verdict below can come only from the per-user file having been read.
    Machine::write(m.chromium_system(), ManifestFields().text());
    ManifestFields wrong;
    wrong.name = "com.qapdun.other";
    Machine::write(m.chromium_user(), wrong.text());

    const Diagnosis hidden = m.diagnose({"--json"});
    const json_t* chromium = browser(hidden, "chromium");
    EXPECT_EQ(verdict(hidden, "chromium"), "not_set_up");
    EXPECT_NE(finding(chromium, "name_mismatch"), nullptr);
    const json_t* note = finding(chromium, "hidden_manifest");
    ASSERT_NE(note, nullptr) << hidden.out;
    EXPECT_EQ(text(note, "level"), "warning");
    // The warning must name the file that is passed over, so that the user learns which manifest
    // has no effect.
    EXPECT_NE(text(note, "message").find(m.chromium_system().string()), std::string::npos);
    const json_t* places = json_object_get(chromium, "places");
    // "present" and "used" are separate answers: both files exist, but only the per-user one is
    // read.
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(places, 0), "used")));
    EXPECT_FALSE(json_is_true(json_object_get(json_array_get(places, 1), "used")));
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(places, 1), "present")));

    // With the per-user file gone the system manifest takes over, without any change to it. Status
    // 0 then follows from Chromium alone, though no other browser is set up.
    fs::remove(m.chromium_user());
    const Diagnosis system = m.diagnose({"--json"});
    EXPECT_EQ(verdict(system, "chromium"), "set_up");
    EXPECT_EQ(system.status, 0);
    EXPECT_EQ(text(json_object_get(browser(system, "chromium"), "manifest"), "file"),
              m.chromium_system().string());
}

TEST(Diagnose, GoodInstallationIsSetUpAndItsHostAnswers) {
    Machine m;
    const fs::path program = install(m);
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::legacy, "Correct-Horse-7"));
    // Mode 0600 matters: a keystore that others can read is reported as keystore_open instead of
    // keystore_loads, which is looked for further down.
    Machine::write(m.settings() / "keystore.xml", keystore_text(doc), fs::perms(0600));

    // The installed copy diagnoses itself here, which is what makes the line "the program is this
    // program" true for both browsers.
    const Diagnosis text_report = m.diagnose({}, {}, program.string());
    EXPECT_EQ(text_report.status, 0) << text_report.out;
    EXPECT_EQ(text_report.err, "");
    // The search starts at the unit, so the time in front of it, which changes from run to run,
    // plays no part. The folder comes from the started host's own reply.
    const std::string answered =
        "ms: version 3.1.2, defaultKeystoreDir " + m.settings().string() + "\n";
    for (const std::string& line :
         {std::string("\nChromium: set up\n"), std::string("\nFirefox: set up\n"),
          std::string("  ok       the program is this program\n"), answered,
          std::string("\nSet up: Chromium, Firefox.\n")}) {
        EXPECT_NE(text_report.out.find(line), std::string::npos) << line << "\n" << text_report.out;
    }

    const Diagnosis d = m.diagnose({"--json"}, {}, program.string());
    // The vectors are compared in order, so Chromium has to come before Firefox.
    EXPECT_EQ(strings(json_object_get(d.json.get(), "set_up")),
              (std::vector<std::string>{"Chromium", "Firefox"}));
    EXPECT_EQ(json_integer_value(json_object_get(d.json.get(), "exit_status")), 0);
    for (const char* key : {"chromium", "firefox"}) {
        SCOPED_TRACE(key);
        const json_t* launch = json_object_get(browser(d, key), "launch");
        EXPECT_TRUE(json_is_true(json_object_get(launch, "answered")));
        EXPECT_EQ(text(launch, "version"), "3.1.2");
        EXPECT_EQ(text(launch, "defaultKeystoreDir"), m.settings().string());
        EXPECT_EQ(text(launch, "folder"), program.parent_path().string());
        EXPECT_TRUE(json_is_true(
            json_object_get(json_object_get(browser(d, key), "program"), "this_program")));
    }
    const json_t* keystore = json_object_get(d.json.get(), "keystore");
    EXPECT_EQ(json_integer_value(json_object_get(keystore, "credentials")), 1);
    EXPECT_NE(
        text(finding(keystore, "keystore_loads"), "message").find("the host started for Chromium"),
        std::string::npos);

    // The build's own program is another file of the same version.
    const Diagnosis other = m.diagnose({"--json"});
    // Now QAP_HOST_BINARY diagnoses while the manifests still name the installed copy. That
    // difference is worth a note but is no fault, so the verdict stays set_up.
    EXPECT_EQ(text(finding(browser(other, "chromium"), "other_program"), "level"), "note");
    EXPECT_EQ(verdict(other, "chromium"), "set_up");
}

TEST(Diagnose, ExtensionIdIsCheckedInItsFamilysManifests) {
    Machine m;
    const fs::path program = install(m);
    // The form of the id picks the family: 32 letters or a whole origin go to Chromium,
    // name@domain or a GUID in braces to Firefox. Each family has one id the install allowed and
    // one that is well formed but not listed.
    const struct {
        const char* id;
        const char* browser;
        bool allowed;
        const char* other;  // the other family's browser, never set up for this id
    } cases[] = {
        {chrome_id, "chromium", true, "firefox"},
        {origin, "chromium", true, "firefox"},
        {"abcdefghijklmnopabcdefghijklmnop", "chromium", false, "firefox"},
        {addon_id, "firefox", true, "chromium"},
        {"{0f8e2b1a-4c3d-4e5f-8a9b-0c1d2e3f4a5b}", "firefox", false, "chromium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Diagnosis d = m.diagnose({"--json", "--extension-id", c.id}, {}, program.string());
        const json_t* b = browser(d, c.browser);
        EXPECT_EQ(json_is_true(json_object_get(b, "extension_allowed")), c.allowed);
        EXPECT_NE(finding(b, c.allowed ? "extension_allowed" : "extension_not_allowed"), nullptr);
        // The installation itself is good, so the id alone turns the verdict. The other family is
        // not_checked and cannot lift the status: an id that is not allowed gives 1 although both
        // browsers were installed.
        EXPECT_EQ(verdict(d, c.browser), c.allowed ? "set_up" : "not_set_up");
        EXPECT_EQ(verdict(d, c.other), "not_checked");
        EXPECT_EQ(d.status, c.allowed ? 0 : 1);
    }
    const Diagnosis bad = m.diagnose({"--extension-id", "abc"});
    // "abc" has none of the accepted forms, so the run ends with status 2 and an error text before
    // any report is written to the output.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("'abc' is neither"), std::string::npos) << bad.err;
}

// The program is started with the arguments each browser passes, in the program's own folder, and
// one that does not answer is stopped at the deadline with what it started.
TEST(Diagnose, StartsTheHostAsEachBrowserDoes) {
    Machine m;
    // The script records its arguments and then becomes the real host through exec, with the same
    // arguments, input and output. The diagnosis therefore gets a true reply, and the record shows
    // how the start was made.
    const fs::path chromium =
        m.script("chromium-host", std::string("exec ") + QAP_HOST_BINARY + " \"$@\"");
    const fs::path firefox =
        m.script("firefox-host", std::string("exec ") + QAP_HOST_BINARY + " \"$@\"");
    ManifestFields c;
    c.path = chromium.string();
    Machine::write(m.chromium_user(), c.text());
    ManifestFields f = ManifestFields::firefox();
    f.path = firefox.string();
    Machine::write(m.firefox_user(), f.text());

    const Diagnosis d = m.diagnose({"--json"});
    EXPECT_EQ(d.status, 0) << d.out;
    // Both scripts lie in root()/programs, so one folder serves for both records.
    const std::string folder = chromium.parent_path().string();
    // Chromium passes the calling origin alone. Firefox passes the path of the manifest it read
    // and then the add-on id, so its record has three lines to Chromium's two.
    EXPECT_EQ(read_file((m.root() / "chromium-host.seen").string()), folder + "\n" + origin + "\n");
    EXPECT_EQ(read_file((m.root() / "firefox-host.seen").string()),
              folder + "\n" + m.firefox_user().string() + "\n" + addon_id + "\n");
    EXPECT_EQ(verdict(d, "chromium"), "set_up");
    EXPECT_EQ(verdict(d, "firefox"), "set_up");
}

TEST(Diagnose, HostThatDoesNotAnswerIsStopped) {
    Machine m;
    const fs::path pid_file = m.root() / "pid";
    ManifestFields fields;
    // "$$" is the shell's process id, and exec keeps it, so the number in the file is also that of
    // the sleep that never answers.
    fields.path = m.script("silent", "echo $$ > " + pid_file.string() + "; exec sleep 60").string();
    Machine::write(m.chromium_user(), fields.text());
    const auto start = std::chrono::steady_clock::now();
    // The deadline must leave the shell time to write its pid before it is stopped, even on a
    // loaded machine where starting a shell has been seen to take most of a second.
    const Diagnosis d = m.diagnose({"--json"}, {{"QAP_DIAGNOSE_TIMEOUT_MS", "3000"}});
    // The bound lies between the 3-second deadline and the 60-second sleep. A diagnosis that
    // waited for the program to end by itself would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const json_t* f = finding(browser(d, "chromium"), "no_reply_in_time");
    ASSERT_NE(f, nullptr) << d.out;
    EXPECT_EQ(text(f, "level"), "problem");
    EXPECT_EQ(d.status, 1);
    const pid_t pid = std::stoi(read_file(pid_file.string()));
    // Signal 0 delivers nothing and only tests whether the process exists. One that was stopped
    // but not yet reaped still counts as existing, so this also needs its exit to have been
    // collected.
    EXPECT_NE(::kill(pid, 0), 0) << "the silent host still runs";
}

TEST(Diagnose, KeystoreAndSettingsAreReported) {
    Holder back_office;
    back_office.name1 = "Back Office";
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::legacy, "Correct-Horse-7"));
    doc.credentials.push_back(issue_credential(Scheme::legacy, "Correct-Horse-7", back_office));
    const std::string two = keystore_text(doc);
    // An empty "credentials" means the report must have no count, which holds when the keystore is
    // missing or cannot be read as one. A keystore open to others still loads: it gets its own
    // finding and its count of 2.
    const struct {
        const char* what;
        std::string keystore;  // empty: none
        fs::perms mode;
        const char* code;
        std::optional<long long> credentials;
    } cases[] = {
        {"no keystore", "", fs::perms(0600), "keystore_missing", std::nullopt},
        {"an owner-only keystore", two, fs::perms(0600), "keystore_loads", 2},
        {"a keystore others can read", two, fs::perms(0644), "keystore_open", 2},
        {"a keystore that does not load", "<keystore", fs::perms(0600), "keystore_does_not_load",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        if (!c.keystore.empty()) Machine::write(m.settings() / "keystore.xml", c.keystore, c.mode);
        // Kept for comparison after the run: the diagnosis may read the keystore but must leave
        // every byte as it was.
        const std::string before =
            c.keystore.empty() ? "" : read_file((m.settings() / "keystore.xml").string());
        const Diagnosis d = m.diagnose({"--json"});
        const json_t* keystore = json_object_get(d.json.get(), "keystore");
        EXPECT_NE(finding(keystore, c.code), nullptr) << d.out;
        const json_t* count = json_object_get(keystore, "credentials");
        // json_is_integer() is false for a missing member as well as for null, so either form of
        // "no count" passes.
        EXPECT_EQ(c.credentials.has_value(), json_is_integer(count));
        if (c.credentials) {
            EXPECT_EQ(json_integer_value(count), *c.credentials);
        }
        if (!c.keystore.empty()) {
            EXPECT_EQ(read_file((m.settings() / "keystore.xml").string()), before);
        }
    }

    Machine m;
    Machine::write(m.settings() / "config.json",
                   R"({"log_level":6,"log_sdklevel":"5","log_clear":0,"log_path":"/tmp/x.log"})");
    const Diagnosis d = m.diagnose({"--json"});
    const json_t* settings = json_object_get(d.json.get(), "settings");
    EXPECT_EQ(json_integer_value(json_object_get(settings, "log_level")), 6);
    // "5" is a text where a number is needed, so this member falls back to 4 and a config_member
    // finding tells of it. The other three members of the same file keep their values.
    EXPECT_EQ(json_integer_value(json_object_get(settings, "log_sdklevel")), 4);
    EXPECT_EQ(json_integer_value(json_object_get(settings, "log_clear")), 0);
    EXPECT_EQ(text(settings, "log_path"), "/tmp/x.log");
    EXPECT_NE(finding(settings, "config_member"), nullptr);

    // This is not JSON at all, so the file gives no settings and each value below is a default:
    // level 8 and the log under the settings folder.
    Machine::write(m.settings() / "config.json", "log_level=6");
    const Diagnosis invalid = m.diagnose({"--json"});
    const json_t* defaults = json_object_get(invalid.json.get(), "settings");
    EXPECT_NE(finding(defaults, "config_invalid"), nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(defaults, "log_level")), 8);
    EXPECT_EQ(text(defaults, "log_path"), (m.settings() / "logs/messages.log").string());
}

TEST(Diagnose, TraceMarkerInTheProgramsFolderIsReported) {
    Machine m;
    const fs::path program = install(m);
    // An empty file is enough, since its presence is the marker. It lies beside the installed
    // copy, not in the build's folder, where it would outlast this test.
    Machine::write(program.parent_path() / "wq.txt", "");
    const Diagnosis d = m.diagnose({"--json"}, {}, program.string());
    const json_t* traces = json_object_get(json_object_get(d.json.get(), "settings"), "traces");
    ASSERT_EQ(json_array_size(traces), 1u) << d.out;
    EXPECT_EQ(text(json_array_get(traces, 0), "folder"), program.parent_path().string());
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(traces, 0), "marker")));
}

// What a browser passes never selects the diagnosis: the host answers as usual and writes nothing
// but its reply frame.
TEST(Diagnose, BrowserArgumentsNeverSelectIt) {
    const std::string manifest = "/.mozilla/native-messaging-hosts/com.qapdun.qaplyxbe.json";
    // The option counts only as the whole first argument. The rows put its text inside a path, in
    // second place as an add-on id, and with letters added after or before it; none of these may
    // start a diagnosis.
    const std::vector<std::vector<std::string>> cases = {
        {origin},
        {"/home/alice" + manifest, addon_id},
        {"/home/alice/--diagnose" + manifest, addon_id},
        {"/home/alice" + manifest, "--diagnose"},
        {"--diagnose-x"},
        {"x--diagnose"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        TempDir dir;
        HostOptions options;
        options.args = args;
        options.cwd = dir.path();
        options.env = {{"HOME", dir.path().string()}};
        HostProcess host(QAP_HOST_BINARY, options);
        // Operation 3 does not exist, so the reply is a fixed error that needs no keystore.
        // Getting exactly this frame proves that the host loop is running and not the diagnosis.
        EXPECT_EQ(host.request(R"({"operation":{"name":"x","id":"3"},"params":{}})"),
                  R"({"errorCode":4448,"errorMessage":"Unsupported op_id 3",)"
                  R"("errorDetail":"No operation has the number 3; the operations are 0, 1, 5 )"
                  R"(to 10, 15 and 21."})");
        const HostProcess::End end = host.finish();
        EXPECT_EQ(end.exit_status, 0);
        // Anything printed besides the reply would break the framing for the browser, so the
        // output must hold nothing more once the host has ended.
        EXPECT_EQ(end.trailing, "");
    }
}

}  // namespace
}  // namespace qap::test
