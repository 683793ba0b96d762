// `qaplyxbe --diagnose` on Windows, over the real binary (under Wine): the test writes manifests
// into a temporary folder and registers them with the registry keys the browsers read, as an
// installer would, then checks what the diagnosis makes of them. A good per-user setup is set up
// with the started host's answer, each way a setup breaks is named for its browser, the key under
// HKEY_CURRENT_USER hides the machine's, a relative "path" is taken from the manifest's folder, and
// the host is started with each browser's arguments in its own folder and stopped, with what it
// started, when it does not answer.
//
// The registry is shared by every test in the Wine prefix: every key set here is removed again
// when its test ends (and one left by an interrupted run before it is set), and CTest runs these
// tests under the lock "wine_registry".
#include <windows.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "host/json.h"
#include "tests/diagnose/diagnose_support.h"
#include "tests/support/host_driver.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win_handle.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;
using namespace diagnose;

struct KeyCloser {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Where a browser reads a key: the user's keys, or the machine's in its 32-bit or 64-bit view.
enum class Hive { user, machine32, machine64 };

struct RegistryRoot {
    HKEY root;
    REGSAM view;
};

RegistryRoot root_of(Hive hive) {
    switch (hive) {
        case Hive::user:
            return {HKEY_CURRENT_USER, KEY_WOW64_64KEY};
        case Hive::machine32:
            return {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};
        case Hive::machine64:
            return {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY};
    }
    return {HKEY_CURRENT_USER, 0};
}

std::wstring wide(const std::string& utf8) {
    return fs_path(utf8).wstring();
}

// The key a browser of `vendor` ("Google\Chrome") reads for the host.
std::wstring hosts_key(const std::wstring& vendor) {
    return L"Software\\" + vendor + L"\\NativeMessagingHosts\\" + wide(host_name);
}

// The registry keys one test sets. Each goes when the test ends, together with the keys above it
// that had to be made for it.
class RegistryKeys {
  public:
    RegistryKeys() = default;
    RegistryKeys(const RegistryKeys&) = delete;
    RegistryKeys& operator=(const RegistryKeys&) = delete;
    ~RegistryKeys() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) remove_tree(it->first, it->second);
    }

    // Sets the default value of `subkey` to `value`, as an installer registers a manifest.
    void set_default(Hive hive, const std::wstring& subkey, const std::wstring& value) {
        remove_tree(hive, subkey);  // left by a run that stopped halfway
        made_.emplace_back(hive, first_missing(hive, subkey));
        const RegistryRoot r = root_of(hive);
        HKEY raw = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(r.root, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | r.view,
                                    nullptr, &raw, nullptr),
                  ERROR_SUCCESS);
        const Key key(raw);
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(::RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
    }

    static void remove_tree(Hive hive, const std::wstring& subkey) {
        const RegistryRoot r = root_of(hive);
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(r.root, subkey.c_str(), 0, KEY_ALL_ACCESS | r.view, &raw) !=
            ERROR_SUCCESS) {
            return;
        }
        {
            const Key key(raw);
            ::RegDeleteTreeW(key.get(), nullptr);
        }
        ::RegDeleteKeyExW(r.root, subkey.c_str(), r.view, 0);
    }

  private:
    // The topmost key on the way to `subkey` that is not there yet.
    static std::wstring first_missing(Hive hive, const std::wstring& subkey) {
        const RegistryRoot r = root_of(hive);
        for (std::size_t at = subkey.find(L'\\'); at != std::wstring::npos;
             at = subkey.find(L'\\', at + 1)) {
            const std::wstring part = subkey.substr(0, at);
            HKEY raw = nullptr;
            if (::RegOpenKeyExW(r.root, part.c_str(), 0, KEY_READ | r.view, &raw) !=
                ERROR_SUCCESS) {
                return part;
            }
            const Key key(raw);
        }
        return subkey;
    }

    std::vector<std::pair<Hive, std::wstring>> made_;
};

// One user for one test: APPDATA, LOCALAPPDATA and the profile folder in a temporary folder, and
// the keys registered for them.
class WindowsUser {
  public:
    WindowsUser() {
        fs::create_directories(appdata());
        fs::create_directories(local());
    }

    fs::path root() const { return dir_.path(); }
    fs::path appdata() const { return root() / "Roaming"; }
    fs::path local() const { return root() / "Local"; }
    std::string settings() const { return path_text(appdata() / "QAPDUN"); }

    // Writes the manifest made of `fields` to `file` and points the key of `vendor` at it: the
    // key's default value holds the manifest's path.
    std::string install(Hive hive, const wchar_t* vendor, const fs::path& file,
                        const ManifestFields& fields) {
        fs::create_directories(file.parent_path());
        write_file(path_text(file), fields.text());
        register_key(hive, vendor, file.wstring());
        return path_text(file);
    }

    void register_key(Hive hive, const wchar_t* vendor, const std::wstring& value) {
        keys_.set_default(hive, hosts_key(vendor), value);
    }

    static void unregister(Hive hive, const wchar_t* vendor) {
        RegistryKeys::remove_tree(hive, hosts_key(vendor));
    }

    Diagnosis diagnose(const std::vector<std::string>& args = {},
                       const std::map<std::string, std::optional<std::string>>& env = {}) const {
        HostOptions options;
        options.cwd = root();
        options.env = {{"APPDATA", path_text(appdata())},
                       {"LOCALAPPDATA", path_text(local())},
                       {"USERPROFILE", path_text(root())}};
        for (const auto& [name, value] : env) options.env[name] = value;
        return run_diagnosis(QAP_HOST_BINARY, args, options);
    }

  private:
    TempDir dir_;
    RegistryKeys keys_;
};

const wchar_t* const chrome = L"Google\\Chrome";
const wchar_t* const chromium = L"Chromium";
const wchar_t* const mozilla = L"Mozilla";

const json_t* place(const Diagnosis& d, const char* key, std::size_t index) {
    return json_array_get(json_object_get(browser(d, key), "places"), index);
}

bool flag(const json_t* object, const char* key) {
    return json_is_true(json_object_get(object, key));
}

std::string folder_text(const std::string& file) {
    return file.substr(0, file.find_last_of('/'));
}

// A path as Windows writes it, with backslashes.
std::string native_text(const fs::path& path) {
    std::string text = path_text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

TEST(DiagnoseWindows, GoodPerUserSetupIsSetUpAndItsHostAnswers) {
    WindowsUser u;
    // A registry key names the manifest, so its file may have any name.
    const std::string chrome_manifest =
        u.install(Hive::user, chrome, u.root() / "manifests/chrome.json", ManifestFields());
    const std::string firefox_manifest = u.install(
        Hive::user, mozilla, u.root() / "manifests/firefox.json", ManifestFields::firefox());
    KeystoreDoc doc;
    doc.credentials.push_back(issue_credential(Scheme::legacy, "Correct-Horse-7"));
    fs::create_directories(u.appdata() / "QAPDUN");
    write_file(u.settings() + "/keystore.xml", keystore_text(doc));

    const Diagnosis report = u.diagnose();
    EXPECT_EQ(report.status, 0) << report.out;
    EXPECT_EQ(report.err, "");
    for (const std::string& line : {
             std::string("\nChrome: set up\n"),
             "  per-user key HKEY_CURRENT_USER\\Software\\Google\\Chrome\\NativeMessagingHosts\\" +
                 std::string(host_name) + ": names " + chrome_manifest + ", used\n",
             std::string("  ok       \"name\" is \"com.qapdun.qaplyxbe\", as the registry key is "
                         "named and the extension calls it\n"),
             std::string("  ok       the program is this program\n"),
             "ms: version 3.1.2, defaultKeystoreDir " + u.settings() + "\n",
             std::string("\nFirefox: set up\n"),
             std::string("\nSet up: Chrome, Edge, Firefox.\n"),
         }) {
        EXPECT_NE(report.out.find(line), std::string::npos) << line << "\n" << report.out;
    }

    const Diagnosis d = u.diagnose({"--json"});
    EXPECT_EQ(strings(json_object_get(d.json.get(), "set_up")),
              (std::vector<std::string>{"Chrome", "Edge", "Firefox"}));
    EXPECT_EQ(json_integer_value(json_object_get(d.json.get(), "exit_status")), 0);
    EXPECT_EQ(verdict(d, "chromium"), "not_set_up");
    // Edge finds Chrome's key after its own and Chromium's.
    EXPECT_TRUE(flag(place(d, "edge", 2), "used"));
    EXPECT_EQ(text(place(d, "edge", 2), "registry_key"),
              "HKEY_CURRENT_USER\\Software\\Google\\Chrome\\NativeMessagingHosts\\" +
                  std::string(host_name));
    const std::string program = host_program();
    const std::map<std::string, std::vector<std::string>> started = {
        {"chrome", {origin, "--parent-window=0"}},
        {"edge", {origin, "--parent-window=0"}},
        {"firefox", {native_text(u.root() / "manifests/firefox.json"), addon_id}},
    };
    for (const auto& [key, args] : started) {
        SCOPED_TRACE(key);
        const json_t* launch = json_object_get(browser(d, key.c_str()), "launch");
        EXPECT_TRUE(flag(launch, "answered"));
        EXPECT_EQ(strings(json_object_get(launch, "args")), args);
        EXPECT_EQ(text(launch, "folder"), folder_text(program));
        EXPECT_EQ(text(launch, "defaultKeystoreDir"), u.settings());
        EXPECT_TRUE(flag(json_object_get(browser(d, key.c_str()), "program"), "this_program"));
    }
    EXPECT_EQ(text(json_object_get(browser(d, "firefox"), "manifest"), "file"), firefox_manifest);

    // The keystore loads; who else may read it is not claimed either way.
    const json_t* keystore = json_object_get(d.json.get(), "keystore");
    EXPECT_EQ(json_integer_value(json_object_get(keystore, "credentials")), 1);
    EXPECT_EQ(text(finding(keystore, "keystore_rights_unchecked"), "level"), "note");
    EXPECT_TRUE(
        json_is_null(json_object_get(json_object_get(keystore, "file_facts"), "owner_only")));
}

struct BrokenCase {
    const char* what;
    const char* browser;
    const char* code;      // the finding that names the fault
    const char* mentions;  // a part of its message, when it matters
    std::function<void(WindowsUser&, ManifestFields&)> make;
    bool registered = true;  // the manifest is written and its key set
};

// Each row breaks one thing in an otherwise good setup that names the real host.
const BrokenCase broken_cases[] = {
    {"no key, for a Chrome that has run here", "chrome", "no_manifest",
     "set the default value of HKEY_CURRENT_USER\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
     "com.qapdun.qaplyxbe to the manifest file's full path",
     [](WindowsUser& u, ManifestFields&) {
         fs::create_directories(u.local() / "Google/Chrome/User Data");
     },
     false},
    {"a key naming a manifest that is not there", "chrome", "manifest_missing",
     "/gone/manifest.json, which does not exist",
     [](WindowsUser& u, ManifestFields&) {
         u.register_key(Hive::user, chrome, (u.root() / "gone/manifest.json").wstring());
     },
     false},
    {"a key naming a relative path", "chrome", "manifest_path_refused", "not an absolute path",
     [](WindowsUser& u, ManifestFields&) {
         u.register_key(Hive::user, chrome, L"manifests\\chrome.json");
     },
     false},
    {"a manifest that is not JSON", "chrome", "manifest_not_json", "not a valid JSON object",
     [](WindowsUser&, ManifestFields& s) { s.raw = "{\"name\": \"com.qapdun.qaplyxbe\",\n"; }},
    {"a wrong name", "chrome", "name_mismatch", "the registry key's name",
     [](WindowsUser&, ManifestFields& s) { s.name = "com.qapdun.qaplyx"; }},
    {"a relative path to a program that is not there", "chrome", "program_missing",
     "/manifests/missing/qaplyxbe.exe does not exist",
     [](WindowsUser&, ManifestFields& s) { s.path = "missing\\qaplyxbe.exe"; }},
    {"a program that is not an .exe", "chrome", "program_not_executable", ".exe",
     [](WindowsUser& u, ManifestFields& s) {
         s.path = path_text(u.root() / "qaplyxbe.cmd");
         write_file(s.path, "@echo off\r\n");
     }},
    {"a type other than stdio", "chrome", "type_not_stdio", "\"socket\"",
     [](WindowsUser&, ManifestFields& s) { s.type = "socket"; }},
    {"an origin without its trailing slash", "chrome", "id_invalid", "abcdefghijklmnop\"",
     [](WindowsUser&, ManifestFields& s) {
         s.entries = {origin, "chrome-extension://abcdefghijklmnopabcdefghijklmnop"};
     }},
    {"an add-on id that is neither name@domain nor a GUID", "firefox", "id_invalid", "till at",
     [](WindowsUser&, ManifestFields& s) { s.entries = {"till at qapdun"}; }},
    {"a Firefox manifest under Chrome's key", "chrome", "other_family", "allowed_extensions",
     [](WindowsUser&, ManifestFields& s) { s = ManifestFields::firefox(); }},
};

// Every browser the installer registers is looked for under the key of its own vendor, and a key
// of one browser sets up no other that does not read it.
TEST(DiagnoseWindows, EachChromiumBrowserIsFoundUnderItsOwnKey) {
    const struct {
        const char* key;
        const wchar_t* vendor;
        const char* vendor_shown;
        std::vector<std::string> set_up;
    } cases[] = {
        {"chrome", chrome, "Google\\Chrome", {"Chrome", "Edge"}},
        {"chromium", chromium, "Chromium", {"Chromium", "Edge"}},
        {"edge", L"Microsoft\\Edge", "Microsoft\\Edge", {"Edge"}},
        {"brave", L"BraveSoftware\\Brave-Browser", "BraveSoftware\\Brave-Browser", {"Brave"}},
        {"vivaldi", L"Vivaldi", "Vivaldi", {"Vivaldi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        WindowsUser u;
        u.install(Hive::user, c.vendor, u.root() / "manifests/host.json", ManifestFields());
        const Diagnosis d = u.diagnose({"--json"});
        EXPECT_EQ(strings(json_object_get(d.json.get(), "set_up")), c.set_up) << d.out;
        EXPECT_EQ(text(place(d, c.key, 0), "registry_key"),
                  "HKEY_CURRENT_USER\\Software\\" + std::string(c.vendor_shown) +
                      "\\NativeMessagingHosts\\" + std::string(host_name));
        EXPECT_TRUE(flag(place(d, c.key, 0), "used"));
    }
}

TEST(DiagnoseWindows, EachBrokenSetupIsNamedForItsBrowser) {
    for (const BrokenCase& c : broken_cases) {
        SCOPED_TRACE(c.what);
        WindowsUser u;
        const bool firefox = std::string(c.browser) == "firefox";
        ManifestFields fields = firefox ? ManifestFields::firefox() : ManifestFields();
        c.make(u, fields);
        if (c.registered) {
            const char* file = firefox ? "manifests/firefox.json" : "manifests/chrome.json";
            u.install(Hive::user, firefox ? mozilla : chrome, u.root() / file, fields);
        }
        const Diagnosis d = u.diagnose({"--json"});
        const json_t* f = finding(browser(d, c.browser), c.code);
        ASSERT_NE(f, nullptr) << d.out;
        EXPECT_EQ(text(f, "level"), "problem");
        EXPECT_NE(text(f, "message").find(c.mentions), std::string::npos) << text(f, "message");
        // Nothing else in the otherwise good setup is taken for a fault.
        EXPECT_EQ(first_problem(browser(d, c.browser)), c.code) << d.out;
        EXPECT_EQ(verdict(d, c.browser), "not_set_up");
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(json_integer_value(json_object_get(d.json.get(), "exit_status")), 1);
        // The text report carries the same finding and verdict.
        const Diagnosis t = u.diagnose();
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find("  PROBLEM  " + text(f, "message") + "\n"), std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("\nNo browser is set up for this host.\n"), std::string::npos);
    }
}

TEST(DiagnoseWindows, ExtensionIdIsCheckedInItsFamilysManifests) {
    WindowsUser u;
    u.install(Hive::user, chrome, u.root() / "manifests/chrome.json", ManifestFields());
    u.install(Hive::user, mozilla, u.root() / "manifests/firefox.json", ManifestFields::firefox());
    const struct {
        const char* id;
        const char* browser;
        bool allowed;
        const char* other;  // the other family's browser, never set up for this id
    } cases[] = {
        {chrome_id, "chrome", true, "firefox"},
        {"abcdefghijklmnopabcdefghijklmnop", "chrome", false, "firefox"},
        {addon_id, "firefox", true, "chrome"},
        {"{0f8e2b1a-4c3d-4e5f-8a9b-0c1d2e3f4a5b}", "firefox", false, "chrome"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Diagnosis d = u.diagnose({"--json", "--extension-id", c.id});
        const json_t* b = browser(d, c.browser);
        EXPECT_EQ(flag(b, "extension_allowed"), c.allowed);
        EXPECT_NE(finding(b, c.allowed ? "extension_allowed" : "extension_not_allowed"), nullptr);
        EXPECT_EQ(verdict(d, c.browser), c.allowed ? "set_up" : "not_set_up");
        EXPECT_EQ(verdict(d, c.other), "not_checked");
        EXPECT_EQ(d.status, c.allowed ? 0 : 1);
    }
}

// "path" is taken relative to the manifest's folder, with either slash; the host is started from
// there, in its own folder.
TEST(DiagnoseWindows, RelativePathsAreTakenFromTheManifestsFolder) {
    WindowsUser u;
    fs::create_directories(u.root() / "app");
    fs::copy_file(fs_path(host_program()), u.root() / "app/qaplyxbe.exe");
    const struct {
        const char* manifest_folder;
        const char* path;
        const char* program;  // what it leads to, under the user's folder
    } cases[] = {
        {"app", "qaplyxbe.exe", "app/qaplyxbe.exe"},
        {"conf", "..\\app\\qaplyxbe.exe", "conf/../app/qaplyxbe.exe"},
        {"conf", "../app/qaplyxbe.exe", "conf/../app/qaplyxbe.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ManifestFields fields;
        fields.path = c.path;
        u.install(Hive::user, chromium, u.root() / c.manifest_folder / "chromium.json", fields);
        const Diagnosis d = u.diagnose({"--json"});
        EXPECT_EQ(verdict(d, "chromium"), "set_up") << d.out;
        const std::string program = path_text(u.root()) + "/" + c.program;
        EXPECT_EQ(text(json_object_get(browser(d, "chromium"), "program"), "path"), program);
        const json_t* launch = json_object_get(browser(d, "chromium"), "launch");
        EXPECT_TRUE(flag(launch, "answered"));
        EXPECT_EQ(text(launch, "folder"), folder_text(program));
        // A copy of the host, of this version.
        EXPECT_EQ(text(finding(browser(d, "chromium"), "other_program"), "level"), "note");
        EXPECT_EQ(d.status, 0);
    }
}

// The user's key comes first, even when it is broken and the machine has a good one; of the
// machine's, the 32-bit view's comes first.
TEST(DiagnoseWindows, UsersKeyHidesTheMachines) {
    WindowsUser u;
    const std::string wow64 = u.install(Hive::machine32, chromium,
                                        u.root() / "machine32/chromium.json", ManifestFields());
    u.install(Hive::machine64, chromium, u.root() / "machine64/chromium.json", ManifestFields());
    ManifestFields wrong;
    wrong.name = "com.qapdun.other";
    u.install(Hive::user, chromium, u.root() / "user/chromium.json", wrong);

    const Diagnosis hidden = u.diagnose({"--json"});
    EXPECT_EQ(verdict(hidden, "chromium"), "not_set_up");
    EXPECT_NE(finding(browser(hidden, "chromium"), "name_mismatch"), nullptr);
    const json_t* note = finding(browser(hidden, "chromium"), "hidden_manifest");
    ASSERT_NE(note, nullptr) << hidden.out;
    EXPECT_EQ(text(note, "level"), "warning");
    EXPECT_NE(text(note, "message").find(wow64), std::string::npos) << text(note, "message");
    EXPECT_TRUE(flag(place(hidden, "chromium", 0), "used"));
    EXPECT_EQ(text(place(hidden, "chromium", 1), "registry_key"),
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Chromium\\NativeMessagingHosts\\" +
                  std::string(host_name));
    EXPECT_TRUE(flag(place(hidden, "chromium", 1), "present"));
    EXPECT_TRUE(flag(place(hidden, "chromium", 2), "present"));

    WindowsUser::unregister(Hive::user, chromium);
    const Diagnosis machine = u.diagnose({"--json"});
    EXPECT_EQ(verdict(machine, "chromium"), "set_up") << machine.out;
    EXPECT_EQ(machine.status, 0);
    EXPECT_TRUE(flag(place(machine, "chromium", 1), "used"));
    EXPECT_FALSE(flag(place(machine, "chromium", 2), "used"));
    EXPECT_EQ(text(json_object_get(browser(machine, "chromium"), "manifest"), "file"), wow64);
}

// A copy of the recorder in `folder` under the user's folder; the path a manifest names.
std::string recorder_in(const WindowsUser& u, const char* folder) {
    fs::create_directories(u.root() / folder);
    const fs::path copy = u.root() / folder / "recorder.exe";
    fs::copy_file(fs::absolute(fs_path(QAP_RECORDER_BINARY)), copy);
    return path_text(copy);
}

TEST(DiagnoseWindows, StartsTheHostAsEachBrowserDoes) {
    WindowsUser u;
    ManifestFields c;
    c.path = recorder_in(u, "chromium-host");
    u.install(Hive::user, chromium, u.root() / "manifests/chromium.json", c);
    ManifestFields f = ManifestFields::firefox();
    f.path = recorder_in(u, "firefox-host");
    u.install(Hive::user, mozilla, u.root() / "manifests/firefox.json", f);

    const Diagnosis d = u.diagnose({"--json"});
    EXPECT_EQ(d.status, 1);  // the recorder never answers
    const std::string chromium_start =
        path_text(u.root() / "chromium-host") + "\n" + origin + "\n--parent-window=0\n\n";
    // Chromium reads its key, and Edge reads Chromium's after its own.
    EXPECT_EQ(read_file(path_text(u.root() / "chromium-host/seen.txt")),
              chromium_start + chromium_start);
    EXPECT_EQ(read_file(path_text(u.root() / "firefox-host/seen.txt")),
              path_text(u.root() / "firefox-host") + "\n" +
                  native_text(u.root() / "manifests/firefox.json") + "\n" + addon_id + "\n\n");
    EXPECT_NE(finding(browser(d, "firefox"), "no_reply"), nullptr) << d.out;
}

bool ended_within(DWORD pid, DWORD ms) {
    const Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    return !process || ::WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0;
}

TEST(DiagnoseWindows, HostThatDoesNotAnswerIsStoppedWithWhatItStarted) {
    WindowsUser u;
    ManifestFields f = ManifestFields::firefox();
    f.path = recorder_in(u, "silent");
    write_file(path_text(u.root() / "silent/hang"), "");
    u.install(Hive::user, mozilla, u.root() / "manifests/firefox.json", f);

    const auto start = std::chrono::steady_clock::now();
    const Diagnosis d = u.diagnose({"--json"}, {{"QAP_DIAGNOSE_TIMEOUT_MS", "2000"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const json_t* f_reply = finding(browser(d, "firefox"), "no_reply_in_time");
    ASSERT_NE(f_reply, nullptr) << d.out;
    EXPECT_EQ(text(f_reply, "level"), "problem");
    EXPECT_EQ(d.status, 1);
    // The host and the helper it started, each recorded before it waited.
    std::istringstream pids(read_file(path_text(u.root() / "silent/pids.txt")));
    std::vector<DWORD> started;
    for (DWORD pid = 0; pids >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 2u);
    for (const DWORD pid : started) EXPECT_TRUE(ended_within(pid, 5000)) << "process " << pid;
}

}  // namespace
}  // namespace qap::test
