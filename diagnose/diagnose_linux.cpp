// Where each browser on Linux looks for the host's manifest, per user and system-wide, the signs
// that a browser is installed as a Snap or a Flatpak, whose sandbox cannot start this host, how the
// browsers start the host, and how the host is installed here (make install, the packages). The
// folders are those the README lists. QAP_DIAGNOSE_SYSTEM_ROOT, when set, is put in front of
// every system-wide path (manifest folders, /snap, /var/lib/flatpak), so that tests and support
// can point the diagnosis at a copy of a machine's folders; nothing but the diagnosis reads it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnose_platform.h"

namespace qap::host::diagnose {

namespace {

std::string manifest_name() {
    return std::string(host_name) + ".json";
}

struct SystemFolder {
    const char* folder;
    const char* note;
};

struct LinuxBrowser {
    const char* name;
    const char* key;
    Family family;
    // The profile folder, under $XDG_CONFIG_HOME for the Chromium family and under the home folder
    // for Firefox; the per-user manifests lie in a folder inside it.
    const char* profile;
    std::vector<SystemFolder> system_folders;
    const char* snap;     // the Snap's name; nullptr when there is none
    const char* flatpak;  // the Flatpak's application id
};

const std::vector<LinuxBrowser>& linux_browsers() {
    static const std::vector<LinuxBrowser> browsers = {
        {"Chrome",
         "chrome",
         Family::chromium,
         "google-chrome",
         {{"/etc/opt/chrome/native-messaging-hosts", ""}},
         nullptr,
         "com.google.Chrome"},
        {"Chromium",
         "chromium",
         Family::chromium,
         "chromium",
         {{"/etc/chromium/native-messaging-hosts", ""}},
         "chromium",
         "org.chromium.Chromium"},
        {"Edge",
         "edge",
         Family::chromium,
         "microsoft-edge",
         {{"/etc/opt/edge/native-messaging-hosts", ""}},
         nullptr,
         "com.microsoft.Edge"},
        {"Brave",
         "brave",
         Family::chromium,
         "BraveSoftware/Brave-Browser",
         {},
         "brave",
         "com.brave.Browser"},
        {"Vivaldi", "vivaldi", Family::chromium, "vivaldi", {}, "vivaldi", "com.vivaldi.Vivaldi"},
        {"Firefox",
         "firefox",
         Family::firefox,
         ".mozilla",
         {{"/usr/lib/mozilla/native-messaging-hosts", "read by Debian's firefox-esr"},
          {"/usr/lib64/mozilla/native-messaging-hosts", "read by 64-bit Fedora's Firefox"}},
         "firefox",
         "org.mozilla.firefox"},
    };
    return browsers;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool exists(const std::string& path) {
    return file_facts(path).exists;
}

// Like the browsers, an XDG_CONFIG_HOME that is not absolute counts as unset.
std::string config_home(const std::string& home) {
    std::string xdg = variable("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    return home.empty() ? "" : home + "/.config";
}

std::vector<SandboxSign> sandbox_signs(const LinuxBrowser& b, const std::string& home,
                                       const std::string& root) {
    std::vector<SandboxSign> signs;
    auto look = [&](const char* kind, const std::string& path) {
        if (exists(path)) signs.push_back({kind, path});
    };
    if (b.snap != nullptr) {
        look("Snap", root + "/snap/bin/" + b.snap);
        if (signs.empty()) look("Snap", root + "/snap/" + b.snap);
    }
    const std::size_t snaps = signs.size();
    if (!home.empty()) look("Flatpak", home + "/.var/app/" + b.flatpak);
    if (signs.size() == snaps) look("Flatpak", root + "/var/lib/flatpak/exports/bin/" + b.flatpak);
    if (signs.size() == snaps && !home.empty()) {
        look("Flatpak", home + "/.local/share/flatpak/exports/bin/" + b.flatpak);
    }
    return signs;
}

}  // namespace

std::vector<BrowserPlaces> browser_places() {
    const std::string home = variable("HOME");
    const std::string config = config_home(home);
    const std::string root = variable("QAP_DIAGNOSE_SYSTEM_ROOT");
    std::vector<BrowserPlaces> all;
    for (const LinuxBrowser& b : linux_browsers()) {
        BrowserPlaces places;
        places.name = b.name;
        places.key = b.key;
        places.family = b.family;
        const std::string base = b.family == Family::firefox ? home : config;
        if (base.empty()) {
            places.missing = "HOME is not set, so the per-user folder is unknown";
        } else {
            places.profile = base + "/" + b.profile;
            const std::string folder =
                places.profile +
                (b.family == Family::firefox ? "/native-messaging-hosts" : "/NativeMessagingHosts");
            places.places.push_back({ManifestPlace::Kind::folder, "per-user", folder,
                                     folder + "/" + manifest_name(), "", ""});
        }
        for (const SystemFolder& s : b.system_folders) {
            const std::string folder = root + s.folder;
            places.places.push_back({ManifestPlace::Kind::folder, "system", folder,
                                     folder + "/" + manifest_name(), s.note, ""});
        }
        places.sandboxes = sandbox_signs(b, home, root);
        all.push_back(std::move(places));
    }
    return all;
}

std::optional<std::string> program_of(const std::string& /*manifest_file*/,
                                      const std::string& path_value) {
    if (path_value.empty() || path_value.front() != '/') return std::nullopt;
    return path_value;
}

const char* program_path_rule() {
    return "on Linux the browsers start only a program named by its absolute path";
}

// The Chromium family passes the extension's origin; Firefox the manifest's path and the add-on's
// id.
std::vector<std::string> browser_arguments(Family family, const std::string& manifest_file,
                                           const std::string& entry) {
    if (family == Family::chromium) return {entry};
    return {manifest_file, entry};
}

std::string install_advice(const BrowserPlaces& where) {
    const bool packaged = std::any_of(where.places.begin(), where.places.end(),
                                      [](const ManifestPlace& p) { return p.scope == "system"; });
    return std::string("make install") +
           (packaged ? " (this user), or the deb or rpm package (every user)" : "");
}

std::string install_command(Family family, bool ids) {
    if (!ids) return "make install";
    return family == Family::chromium ? "make install CHROME_IDS=..."
                                      : "make install FIREFOX_IDS=...";
}

std::string not_executable_advice(const std::string& program, Family family) {
    return std::string("is not executable for this user, so the browser cannot ") +
           (family == Family::chromium ? "start it (it says \"Native host has exited.\")"
                                       : "start it") +
           ": chmod 755 " + program;
}

const char* settings_root_unset() {
    return "none of APPDATA, USERPROFILE and HOME is set";
}

}  // namespace qap::host::diagnose
