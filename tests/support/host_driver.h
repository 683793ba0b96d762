// Runs the real host program the way a browser does: spawned with a chosen environment, working
// folder and argument, fed length-framed requests on its standard input, its framed replies read
// back from its standard output. Every wait has a deadline, so a host that hangs fails the test
// instead of stopping the suite.
//
//   qap::test::HostProcess host(QAP_HOST_BINARY, {.cwd = dir, .env = {{"APPDATA", appdata}}});
//   std::string reply = host.request(R"({"operation":{"name":"init","id":"0"},"params":{}})");
//   auto end = host.finish();   // closes its input; exit status and any bytes after the frames
//
// The framing is shared (host_driver.cpp); starting, feeding and reading the process is each
// platform's own: fork and pipes (host_driver_posix.cpp), CreateProcessW and pipes
// (host_driver_win.cpp).
//
// A browser drops every reply frame over 1,048,576 bytes, so a frame over that fails the running
// test wherever it is read. The largest frame that any host wrote to the program is printed when
// the program ends ("largest reply frame: N bytes"), so a run's output tells how close it came.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qap::test {

struct HostOptions {
    std::vector<std::string> args;  // after the program path
    std::filesystem::path cwd;      // working folder; the driver's own when empty
    // The environment besides what every program needs, which is passed on (PATH and the
    // sanitizer settings; on Windows also the system folders, TEMP and TMP); a variable mapped to
    // std::nullopt is left out. Values are UTF-8.
    std::map<std::string, std::optional<std::string>> env;
};

class HostProcess {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration default_timeout{60000};

    HostProcess(const std::string& binary, const HostOptions& options);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Writes one frame: the little-endian length of `body`, then `body`.
    void send(std::string_view body);
    // Writes bytes as they are (a length word of one's own, a partial frame, ...). False when the
    // host no longer reads.
    bool send_raw(std::string_view bytes);
    static std::string frame(std::string_view body);
    static std::string length_word(std::uint32_t length);

    // The body of the next reply frame; absent when the output ends first or the deadline passes
    // (timed_out() then tells which).
    std::optional<std::string> receive(Duration timeout = default_timeout);
    // The largest reply frame that browsers pass on, and the largest body any host has sent this
    // program so far.
    static constexpr std::uint32_t browser_frame_limit = 1048576;
    static std::uint32_t largest_frame();

    // send + receive; throws std::runtime_error when no reply frame comes.
    std::string request(std::string_view body, Duration timeout = default_timeout);
    bool timed_out() const { return timed_out_; }

    // Ends the conversation: closes the host's input, reads what is left of its output and waits
    // for it to exit. `exit_status` is -1 when it had to be killed or did not exit normally.
    struct End {
        int exit_status = -1;
        std::string trailing;  // output bytes that were not read as reply frames
        long peak_kib = 0;     // the host's peak resident memory, in KiB
    };
    End finish(Duration timeout = default_timeout);
    // Waits for the host to end without closing its input.
    End wait(Duration timeout = default_timeout);
    // Ends the host at once, the way a crash would; finish() or wait() then collects it.
    bool kill();

    // What the host wrote to its error stream so far.
    std::string error_text() const;

    // The host's process id, for signals and resource limits applied from outside.
    pid_t pid() const;

  private:
    struct Process;  // the platform's own handles of the running host

    bool read_exact(char* into, std::size_t n, std::chrono::steady_clock::time_point deadline);
    End collect(Duration timeout);
    void close_input();

    std::unique_ptr<Process> process_;
    std::filesystem::path err_file_;
    bool timed_out_ = false;
    std::optional<int> exit_status_;
    long peak_kib_ = 0;
};

}  // namespace qap::test
