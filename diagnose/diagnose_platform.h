// What the diagnosis (`qaplyxbe --diagnose`) needs from the operating system, behind one small
// interface so that each platform brings its own form of it: where each browser looks for the
// manifest, the signs of a sandboxed install, how a browser passes its arguments and what a person
// is told to do (Linux: folders, in diagnose_linux.cpp; Windows: registry keys, in
// diagnose_windows.cpp), facts about files, and starting a program with pipes the way a browser
// does (POSIX: diagnose_posix.cpp; Windows: diagnose_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qap::host::diagnose {

// The name extensions call the host by; its manifest file is this name plus ".json".
inline constexpr const char* host_name = "com.qapdun.qaplyxbe";

// The two manifest formats: they differ in the member that lists who may start the host and in
// the form of each entry.
enum class Family { chromium, firefox };

// One place a browser reads a manifest from. A browser tries its places in order and uses the
// first that holds a manifest. A folder holds one when the file is in it; a registry key as soon as
// its default value names a file: the browser then reads that file, or fails, and looks no
// further.
struct ManifestPlace {
    enum class Kind { folder, registry_key };
    Kind kind = Kind::folder;
    std::string scope;   // "per-user" or "system"
    std::string source;  // where the browser looks: the folder, or the registry key
    // The manifest file that place leads to; empty when a registry key names none.
    std::string file;
    // Which builds read it, when not all do, or what stands there when it names no file; may be
    // empty.
    std::string note;
    // Why the browser refuses the file a registry key names (a path that is not absolute); empty
    // when it reads it.
    std::string refused;
};

// A sign that the browser is (also) installed in a sandbox that cannot start this host.
struct SandboxSign {
    std::string kind;      // "Snap" or "Flatpak"
    std::string evidence;  // what was found
};

struct BrowserPlaces {
    std::string name;  // as a person calls it: "Chrome"
    std::string key;   // as support tools match it: "chrome"
    Family family = Family::chromium;
    std::vector<ManifestPlace> places;
    // The folder the browser keeps this user's profile in: once it exists, the browser has run
    // for this user. Empty when unknown.
    std::string profile;
    std::vector<SandboxSign> sandboxes;
    // Why some places could not be worked out (an unset variable); empty when all could.
    std::string missing;
};

// Every browser this platform supports, in a fixed order, with its places and the sandbox signs
// found now.
std::vector<BrowserPlaces> browser_places();

// The program a manifest's "path" leads the browser to; absent when the browser refuses that
// value (on Linux, any path that is not absolute).
std::optional<std::string> program_of(const std::string& manifest_file,
                                      const std::string& path_value);

// What the platform's browsers require of "path", for the finding that reports a refused one.
const char* program_path_rule();

// The arguments a browser of `family` starts the host with, for the extension whose allowed-list
// entry is `entry`, when it read the manifest at `manifest_file`.
std::vector<std::string> browser_arguments(Family family, const std::string& manifest_file,
                                           const std::string& entry);

// What the findings tell a person to do where the platforms differ. How to install the host for
// one browser:
std::string install_advice(const BrowserPlaces& where);
// the command that writes the manifests again, with the family's allowed extensions when `ids`
// (empty where the platform has none);
std::string install_command(Family family, bool ids);
// and, after "the program <path> ", why a program that is not executable cannot be started and
// what to do about it.
std::string not_executable_advice(const std::string& program, Family family);

// The variables the settings folder may come from, for the finding when none is set: "none of
// APPDATA, USERPROFILE and HOME is set".
const char* settings_root_unset();

struct FileFacts {
    bool exists = false;
    bool regular = false;     // a regular file, links followed
    bool directory = false;   // links followed
    bool executable = false;  // a program this user may start (what that takes is the platform's)
    // Neither its group nor others have any right to it; absent where the platform does not tell.
    std::optional<bool> owner_only;
};

FileFacts file_facts(const std::string& path);

// Whether two paths lead to the same file.
bool same_file(const std::string& a, const std::string& b);

// The file of the running program; absent when the platform does not tell.
std::optional<std::string> this_program();

// The folder part of a path ("/a/b/c" gives "/a/b"; on Windows a backslash separates too).
std::string folder_of(const std::string& path);

// Reads a whole regular file of at most `limit` bytes; absent with `error` set otherwise. Never
// blocks on a FIFO or device.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           std::string& error);

using Deadline = std::chrono::steady_clock::time_point;

// A program started with its standard input and output connected to this process and its error
// stream collected; stopped (and waited for) when the object goes.
class Child {
  public:
    // Starts `program` with `args` after it, in `folder`, with this process's environment. Absent
    // with `error` set when it cannot be started.
    static std::unique_ptr<Child> start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& folder, std::string& error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes all of `bytes` to the program's input; false when it no longer reads.
    bool write(std::string_view bytes);
    void close_input();

    enum class Read { done, ended, timed_out };
    // Fills `into` with exactly `n` bytes of the program's output, unless the output ends first or
    // the deadline passes.
    Read read(char* into, std::size_t n, Deadline deadline);

    // The exit status once the program ended by the deadline (-1 when a signal ended it); absent
    // while it still runs.
    std::optional<int> wait(Deadline deadline);
    // Ends the program (and what it started) at once.
    void kill();

    // What the program wrote to its error stream so far (the first few kilobytes).
    std::string error_output();

    // The platform's own state; only its implementation can make one, through start().
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qap::host::diagnose
