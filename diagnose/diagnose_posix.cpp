// The POSIX form of the diagnosis's platform interface: facts about files from stat and access,
// and starting a program with pipes, in its own folder, as a browser starts a native-messaging
// host. The program gets a process group of its own, so that a program that hangs is stopped with
// everything it started.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "diagnose_platform.h"

extern char** environ;

namespace qap::host::diagnose {

namespace {

constexpr std::size_t error_output_limit = 4096;

// A file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec, so that no started program holds another one's pipe open; the ends a program
    // gets as its standard streams are duplicated without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return true;
}

// The spawn settings, released when they go.
class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

int remaining_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000000));
}

// The program starts as a browser's child would: default signal handling and no blocked signals
// (this process ignores SIGPIPE), in a process group of its own so that it can be stopped whole.
bool set_attributes(SpawnAttributes& attributes) {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP |
                                                            POSIX_SPAWN_SETSIGDEF |
                                                            POSIX_SPAWN_SETSIGMASK) == 0 &&
           ::posix_spawnattr_setpgroup(attributes.get(), 0) == 0 &&
           ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) == 0 &&
           ::posix_spawnattr_setsigmask(attributes.get(), &none) == 0;
}

}  // namespace

struct Child::Impl {
    pid_t pid = -1;
    Fd input;
    Fd output;
    Fd errors;
    std::string error_text;
    std::optional<int> status;

    // Reads what is waiting on the error stream, keeping the first kilobytes; a program that
    // writes much there must not block on a full pipe while the diagnosis waits for its reply.
    void drain_errors() {
        char buf[1024];
        for (;;) {
            pollfd p{errors.get(), POLLIN, 0};
            if (errors.get() < 0 || ::poll(&p, 1, 0) <= 0) return;
            const ssize_t n = ::read(errors.get(), buf, sizeof buf);
            if (n <= 0) {
                errors.reset();
                return;
            }
            const std::size_t keep =
                std::min(static_cast<std::size_t>(n),
                         error_output_limit - std::min(error_output_limit, error_text.size()));
            error_text.append(buf, keep);
        }
    }

    bool reap(int options) {
        if (status) return true;
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, options);
        if (done != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return true;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
    if (!impl_->status) {
        kill();
        impl_->reap(0);
    }
}

std::unique_ptr<Child> Child::start(const std::string& program,
                                    const std::vector<std::string>& args, const std::string& folder,
                                    std::string& error) {
    // A program that ends before it read its request must not end the diagnosis with it.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    Pipe err;
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !actions.ok() || !attributes.ok() ||
        !set_attributes(attributes) ||
        ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO) != 0 ||
        ::posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str()) != 0) {
        error = std::string("cannot prepare the start: ") + std::strerror(errno);
        return nullptr;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    auto impl = std::make_unique<Impl>();
    // glibc reports a failed change of folder or exec here, with its errno.
    const int rc = ::posix_spawn(&impl->pid, program.c_str(), actions.get(), attributes.get(),
                                 argv.data(), environ);
    if (rc != 0) {
        error = std::strerror(rc);
        return nullptr;
    }
    impl->input = std::move(in.write);
    impl->output = std::move(out.read);
    impl->errors = std::move(err.read);
    return std::make_unique<Child>(std::move(impl));
}

bool Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (impl_->input.get() < 0) return false;
        const ssize_t n = ::write(impl_->input.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_input() {
    impl_->input.reset();
}

Child::Read Child::read(char* into, std::size_t n, Deadline deadline) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p[2] = {{impl_->output.get(), POLLIN, 0}, {impl_->errors.get(), POLLIN, 0}};
        const int ready = ::poll(p, impl_->errors.get() >= 0 ? 2 : 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Read::timed_out;
        impl_->drain_errors();
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t r = ::read(impl_->output.get(), into + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Read::ended;
        got += static_cast<std::size_t>(r);
    }
    return Read::done;
}

std::optional<int> Child::wait(Deadline deadline) {
    for (;;) {
        impl_->drain_errors();
        if (impl_->reap(WNOHANG)) return impl_->status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Child::kill() {
    if (impl_->status) return;
    // The whole group: a program that is a script leaves no child behind holding the pipes.
    if (::kill(-impl_->pid, SIGKILL) != 0) ::kill(impl_->pid, SIGKILL);
}

std::string Child::error_output() {
    impl_->drain_errors();
    return impl_->error_text;
}

FileFacts file_facts(const std::string& path) {
    FileFacts facts;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    facts.executable = facts.regular && ::access(path.c_str(), X_OK) == 0;
    facts.owner_only = (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    return facts;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<std::string> this_program() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.string();
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           std::string& error) {
    // Non-blocking, so that a FIFO standing at the name is refused instead of waited on.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > limit) {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            error = "it is larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace qap::host::diagnose
