// Where each browser on Windows looks for the host's manifest: not in a folder but through the
// registry key `Software\<vendor>\NativeMessagingHosts\com.qapdun.qaplyxbe`, whose default value
// is the manifest file's full path, first under HKEY_CURRENT_USER, then under HKEY_LOCAL_MACHINE.
// Also how those browsers pass their arguments, and what a person does to register the host here.
//
// The Chromium family reads each key in the 32-bit registry view first, then in the 64-bit one;
// Firefox documents the same for HKEY_LOCAL_MACHINE since version 64 (before, it read only the
// 64-bit view). Under HKEY_CURRENT_USER the two views are one key (`Software` there is shared
// between them), so it is one place. This program is 64-bit: the 32-bit view of HKEY_LOCAL_MACHINE
// is the one shown under `SOFTWARE\WOW6432Node`. Edge also reads Chromium's and Chrome's keys when
// its own names no manifest, at each level before the next, as its documentation lists the whole
// order. Sandboxed installs are not looked for here: there are no sandbox signs.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/platform/platform.h"
#include "diagnose_platform.h"

namespace qap::host::diagnose {

namespace {

struct KeyCloser {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
// An open registry key, closed when it goes.
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// One level the browsers read: a root key in one registry view.
struct RootView {
    HKEY root;
    REGSAM view;
    const char* scope;
    const char* shown;  // the key's name up to the vendor, as the registry editor shows it
};

const RootView levels[] = {
    {HKEY_CURRENT_USER, KEY_WOW64_64KEY, "per-user", "HKEY_CURRENT_USER\\Software\\"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "system", "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "system", "HKEY_LOCAL_MACHINE\\SOFTWARE\\"},
};

struct Vendor {
    const char* name;  // the key under Software
    const char* note;  // when the browser reads another browser's key
};

struct WindowsBrowser {
    const char* name;
    const char* key;
    Family family;
    std::vector<Vendor> vendors;  // in the order the browser reads them at each level
    const char* profile_variable;
    const char* profile;  // under the folder the variable names
    // A note for the 32-bit view of HKEY_LOCAL_MACHINE, when only some builds read it.
    const char* wow64_note;
};

const std::vector<WindowsBrowser>& windows_browsers() {
    static const std::vector<WindowsBrowser> browsers = {
        {"Chrome",
         "chrome",
         Family::chromium,
         {{"Google\\Chrome", ""}},
         "LOCALAPPDATA",
         "Google/Chrome/User Data",
         ""},
        {"Chromium",
         "chromium",
         Family::chromium,
         {{"Chromium", ""}},
         "LOCALAPPDATA",
         "Chromium/User Data",
         ""},
        {"Edge",
         "edge",
         Family::chromium,
         {{"Microsoft\\Edge", ""},
          {"Chromium", "Chromium's key, which Edge reads too"},
          {"Google\\Chrome", "Chrome's key, which Edge reads too"}},
         "LOCALAPPDATA",
         "Microsoft/Edge/User Data",
         ""},
        {"Brave",
         "brave",
         Family::chromium,
         {{"BraveSoftware\\Brave-Browser", ""}},
         "LOCALAPPDATA",
         "BraveSoftware/Brave-Browser/User Data",
         ""},
        {"Vivaldi",
         "vivaldi",
         Family::chromium,
         {{"Vivaldi", ""}},
         "LOCALAPPDATA",
         "Vivaldi/User Data",
         ""},
        {"Firefox",
         "firefox",
         Family::firefox,
         {{"Mozilla", ""}},
         "APPDATA",
         "Mozilla/Firefox",
         "read by Firefox 64 and later"},
    };
    return browsers;
}

// The key under Software that a browser of `vendor` reads for the host.
std::string hosts_key(const Vendor& vendor) {
    return std::string(vendor.name) + "\\NativeMessagingHosts\\" + host_name;
}

std::string slashed(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string utf8(const std::wstring& text) {
    const std::u8string bytes = std::filesystem::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

// What the default value of a key holds: nothing when the key is missing, the key alone when it
// has no default string value, else that string with environment variables expanded (as the
// browsers read a REG_EXPAND_SZ value).
struct DefaultValue {
    bool key = false;
    std::optional<std::wstring> text;
};

DefaultValue default_value(HKEY root, REGSAM view, const std::wstring& subkey) {
    DefaultValue found;
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &raw) != ERROR_SUCCESS) {
        return found;
    }
    const Key key(raw);
    found.key = true;
    // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, expanded.
    constexpr DWORD strings = RRF_RT_REG_SZ;
    DWORD size = 0;
    LSTATUS status = ::RegGetValueW(key.get(), nullptr, nullptr, strings, nullptr, nullptr, &size);
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status = ::RegGetValueW(key.get(), nullptr, nullptr, strings, nullptr, text.data(), &size);
        if (status == ERROR_SUCCESS) {
            text.resize(std::min<std::size_t>(text.size(), size / sizeof(wchar_t)));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            found.text = std::move(text);
            break;
        }
    }
    return found;
}

// A drive and a separator, or two separators (a network share): what Windows calls absolute.
bool absolute(const std::string& path) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
                       path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    const bool share = path.size() >= 2 && (path[0] == '/' || path[0] == '\\') &&
                       (path[1] == '/' || path[1] == '\\');
    return drive || share;
}

ManifestPlace place_of(const RootView& level, const Vendor& vendor, const WindowsBrowser& b) {
    ManifestPlace place;
    place.kind = ManifestPlace::Kind::registry_key;
    place.scope = level.scope;
    place.source = level.shown + hosts_key(vendor);
    place.note = vendor.note;
    if (level.view == KEY_WOW64_32KEY && *b.wow64_note != '\0') place.note = b.wow64_note;
    const DefaultValue value = default_value(
        level.root, level.view, platform::fs_path("Software\\" + hosts_key(vendor)).wstring());
    if (!value.text) {
        if (value.key) place.note = "the key is there, but its default value holds no path";
        return place;
    }
    if (value.text->empty()) {
        place.note = "the key is there, but its default value is empty";
        return place;
    }
    const std::string named = utf8(*value.text);
    place.file = slashed(named);
    if (!absolute(named)) place.refused = "which is not an absolute path";
    return place;
}

}  // namespace

std::vector<BrowserPlaces> browser_places() {
    std::vector<BrowserPlaces> all;
    for (const WindowsBrowser& b : windows_browsers()) {
        BrowserPlaces places;
        places.name = b.name;
        places.key = b.key;
        places.family = b.family;
        for (const RootView& level : levels) {
            for (const Vendor& vendor : b.vendors) {
                places.places.push_back(place_of(level, vendor, b));
            }
        }
        const std::optional<std::string> base = platform::env(b.profile_variable);
        if (base && !base->empty()) places.profile = slashed(*base) + "/" + b.profile;
        all.push_back(std::move(places));
    }
    return all;
}

// Both families take "path" as it stands when it is absolute, and otherwise relative to the
// manifest's folder; either slash separates.
std::optional<std::string> program_of(const std::string& manifest_file,
                                      const std::string& path_value) {
    if (absolute(path_value)) return slashed(path_value);
    return folder_of(manifest_file) + "/" + slashed(path_value);
}

const char* program_path_rule() {
    return "on Windows the browsers take a path relative to the manifest's folder as well";
}

// The Chromium family also passes the handle of the browser window that asked, as
// --parent-window=<number>; 0 stands for none. Firefox passes the manifest's path in Windows' own
// form.
std::vector<std::string> browser_arguments(Family family, const std::string& manifest_file,
                                           const std::string& entry) {
    if (family == Family::chromium) return {entry, "--parent-window=0"};
    std::string native = manifest_file;
    std::replace(native.begin(), native.end(), '/', '\\');
    return {native, entry};
}

std::string install_advice(const BrowserPlaces& where) {
    const std::string key = where.places.empty() ? "its registry key" : where.places.front().source;
    return "write its manifest, and set the default value of " + key +
           " to the manifest file's full path (this user), or of the same key under "
           "HKEY_LOCAL_MACHINE (every user)";
}

std::string install_command(Family /*family*/, bool /*ids*/) {
    return "";
}

std::string not_executable_advice(const std::string& /*program*/, Family /*family*/) {
    return "is not an .exe file that this user can read, which is what a browser starts as the "
           "host: name the host's .exe in \"path\"";
}

const char* settings_root_unset() {
    return "neither APPDATA nor USERPROFILE is set";
}

}  // namespace qap::host::diagnose
