// The POSIX half of the host driver: the host forked and exec'd over pipes, read with poll
// against deadlines, and reaped with wait4 (which also gives its peak memory).
#include "tests/support/host_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qap::test {

struct HostProcess::Process {
    pid_t pid = -1;
    int in_fd = -1;   // the host's standard input
    int out_fd = -1;  // the host's standard output
};

namespace {

using Clock = std::chrono::steady_clock;

// Variables of the test's own environment that the host gets too: the search path and the
// sanitizer settings of a sanitizer build.
constexpr const char* inherited[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

std::vector<std::string> child_environment(const HostOptions& options) {
    std::map<std::string, std::optional<std::string>> vars;
    for (const char* name : inherited) {
        if (const char* value = std::getenv(name)) vars[name] = value;
    }
    for (const auto& [name, value] : options.env) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

HostProcess::HostProcess(const std::string& binary, const HostOptions& options)
    : process_(std::make_unique<Process>()) {
    // A host that stopped reading must not end the test process when a frame is written to it.
    ::signal(SIGPIPE, SIG_IGN);
    char err_templ[] = "/tmp/qaphost-stderr-XXXXXX";
    const int err_fd = ::mkstemp(err_templ);
    if (err_fd < 0) throw std::runtime_error("cannot create the error stream file");
    err_file_ = err_templ;

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create pipes");
    }
    // The child changes folder before it starts the program.
    const std::string program = std::filesystem::absolute(binary).string();
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    pid_t& pid = process_->pid;
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    process_->in_fd = in_pipe[1];
    process_->out_fd = out_pipe[0];
}

HostProcess::~HostProcess() {
    if (!exit_status_) finish(std::chrono::milliseconds(10000));
    if (process_->out_fd >= 0) ::close(process_->out_fd);
    std::error_code ec;
    std::filesystem::remove(err_file_, ec);
}

pid_t HostProcess::pid() const {
    return process_->pid;
}

bool HostProcess::kill() {
    return ::kill(process_->pid, SIGKILL) == 0;
}

bool HostProcess::send_raw(std::string_view bytes) {
    while (!bytes.empty() && process_->in_fd >= 0) {
        const ssize_t n = ::write(process_->in_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

bool HostProcess::read_exact(char* into, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{process_->out_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out_ = true;
            return false;
        }
        const ssize_t r = ::read(process_->out_fd, into + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void HostProcess::close_input() {
    if (process_->in_fd >= 0) ::close(process_->in_fd);
    process_->in_fd = -1;
}

HostProcess::End HostProcess::collect(Duration timeout) {
    End end;
    const auto deadline = Clock::now() + timeout;
    // Whatever is still on the output, until the host closes it.
    char buf[4096];
    for (;;) {
        pollfd p{process_->out_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) break;
        const ssize_t r = ::read(process_->out_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        end.trailing.append(buf, static_cast<std::size_t>(r));
    }
    if (!exit_status_) {
        int status = 0;
        pid_t done = 0;
        rusage usage{};
        const pid_t pid = process_->pid;
        while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            exit_status_ = -1;
        } else {
            exit_status_ = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        peak_kib_ = usage.ru_maxrss;
    }
    end.exit_status = *exit_status_;
    end.peak_kib = peak_kib_;
    close_input();
    return end;
}

}  // namespace qap::test
