// What the diagnosis (`qaplyxbe --diagnose`) needs from the operating system, behind one small
// interface so that each platform brings its own form of it: where each browser looks for the
// manifest and the signs of a sandboxed install (Linux: folders, in diagnose_linux.cpp; Windows:
// registry keys), facts about files, and starting a program with pipes the way a browser does
// (POSIX: diagnose_posix.cpp).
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
// first that holds a manifest.
struct ManifestPlace {
    std::string scope;   // "per-user" or "system"
    std::string source;  // where the browser looks: a folder, or a registry key
    std::string file;    // the manifest file that place leads to
    std::string note;    // which builds read it, when not all do; may be empty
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

struct FileFacts {
    bool exists = false;
    bool regular = false;     // a regular file, links followed
    bool directory = false;   // links followed
    bool executable = false;  // this user may run it
    bool owner_only = false;  // neither its group nor others have any right to it
};

FileFacts file_facts(const std::string& path);

// Whether two paths lead to the same file.
bool same_file(const std::string& a, const std::string& b);

// The file of the running program; absent when the platform does not tell.
std::optional<std::string> this_program();

// The folder part of a path ("/a/b/c" gives "/a/b").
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
