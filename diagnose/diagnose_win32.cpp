// The Windows form of the diagnosis's platform interface: facts about files, and starting a
// program with pipes, in its own folder, the way a browser starts a native-messaging host. Paths
// are UTF-8 with "/" in the program and become wide strings with "\" at each system call.
//
// The program is started directly by CreateProcessW, with no command interpreter around it. Its
// output and error stream come through named pipes read with overlapped I/O, so that every wait
// has a deadline; its input is an anonymous pipe, since a request is far smaller than the pipe's
// buffer. It runs in a job object of its own, so that a program that hangs is stopped with
// everything it started.
//
// "Executable" here is what the diagnosis starts: a regular file whose name ends in ".exe" and
// that this user can open for reading. Who else may open a file is in its ACL, which is not read:
// owner_only stays unknown.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/platform/platform.h"
#include "diagnose_platform.h"

namespace qap::host::diagnose {

namespace {

constexpr std::size_t error_output_limit = 4096;
constexpr DWORD pipe_buffer = 65536;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
// A kernel handle, closed when it goes.
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, not null.
Handle adopt(HANDLE h) {
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The attribute list that names the only handles a started program inherits, released when it
// goes. The handles must outlive it.
class InheritedHandles {
  public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    bool set(HANDLE* handles, std::size_t n) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) return false;
        list_ = list;
        return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                           n * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::unique_ptr<std::max_align_t[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The path as Windows writes it, for a system call.
std::wstring native(const std::string& utf8) {
    std::wstring wide = platform::fs_path(utf8).wstring();
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

std::string utf8_of(const std::wstring& text) {
    const std::u8string bytes = std::filesystem::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

// The system's text for an error code, with the code.
std::string system_message(DWORD error) {
    std::array<wchar_t, 512> text{};
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string message = utf8_of(std::wstring(text.data(), n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return (message.empty() ? "error" : message) + " (error " + std::to_string(error) + ")";
}

// One argument as the C runtime's command-line parser reads it back: quoted when it has blanks or
// quotes, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

int remaining_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000000));
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

// A pipe from the program: this end, read with overlapped I/O, and the program's end, inheritable.
struct PipeEnds {
    Handle ours;
    Handle theirs;
};

// A pipe of a name nobody else can have taken: only one instance, created here first, with
// clients on other machines refused.
bool make_reading_pipe(PipeEnds& ends) {
    std::random_device source;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::wstring name = L"\\\\.\\pipe\\qaplyxbe-diagnose-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(source()) + std::to_wstring(source());
        ends.ours = adopt(::CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            pipe_buffer, 0, nullptr));
        if (!ends.ours) continue;
        SECURITY_ATTRIBUTES sa = inheritable();
        ends.theirs = adopt(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                          &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(ends.theirs);
    }
    return false;
}

// The reading end of a pipe from the program, never blocking: at most one read is in flight, and
// its event is signalled when it completes. Keeps the first `limit` bytes that arrive and reads
// (and drops) the rest, so that the program never blocks on a full pipe.
class Reader {
  public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        // The read in flight writes into this object until it is cancelled and done.
        if (pending_) {
            DWORD got = 0;
            ::CancelIoEx(pipe_.get(), &overlapped_);
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE);
        }
    }

    bool open(Handle pipe, std::size_t limit) {
        pipe_ = std::move(pipe);
        limit_ = limit;
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return static_cast<bool>(event_);
    }

    // Takes what completed and starts the next read, until one is in flight or the pipe ended.
    void collect() {
        while (!ended_) {
            if (pending_) {
                DWORD got = 0;
                if (::GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE) == 0) {
                    if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
                    pending_ = false;
                    ended_ = true;  // the program closed its end
                    return;
                }
                pending_ = false;
                data_.append(buffer_.data(), std::min<std::size_t>(got, limit_ - data_.size()));
                continue;
            }
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = event_.get();
            if (::ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                           &overlapped_) == 0 &&
                ::GetLastError() != ERROR_IO_PENDING) {
                ended_ = true;
                return;
            }
            // Done at once or later: GetOverlappedResult tells which.
            pending_ = true;
        }
    }

    bool ended() const { return ended_; }
    HANDLE event() const { return event_.get(); }
    std::string& data() { return data_; }

  private:
    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    std::array<char, 4096> buffer_{};
    bool pending_ = false;
    bool ended_ = false;
    std::string data_;
    std::size_t limit_ = 0;
};

// A job that ends every process in it once it is closed or terminated; null where the system
// refuses one (the program then is stopped alone).
Handle make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                          sizeof limits) == 0) {
        return {};
    }
    return job;
}

bool ends_in_exe(const std::string& path) {
    constexpr std::string_view exe = ".exe";
    if (path.size() <= exe.size()) return false;
    return std::equal(
        exe.begin(), exe.end(), path.end() - static_cast<std::ptrdiff_t>(exe.size()),
        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::optional<BY_HANDLE_FILE_INFORMATION> identity_of(const std::string& path) {
    const Handle h =
        adopt(::CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || ::GetFileInformationByHandle(h.get(), &info) == 0) return std::nullopt;
    return info;
}

}  // namespace

struct Child::Impl {
    Handle process;
    Handle job;
    Handle input;
    Reader output;
    Reader errors;
    std::optional<int> status;

    bool reap() {
        if (status) return true;
        if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        status = ::GetExitCodeProcess(process.get(), &code) != 0 ? static_cast<int>(code) : -1;
        return true;
    }

    // Waits until `main` is signalled, the error stream has news or the deadline passes; false for
    // the deadline.
    bool await(HANDLE main, Deadline deadline) {
        HANDLE handles[2] = {main, errors.event()};
        const DWORD n = errors.ended() ? 1 : 2;
        const DWORD got =
            ::WaitForMultipleObjects(n, handles, FALSE, static_cast<DWORD>(remaining_ms(deadline)));
        return got != WAIT_TIMEOUT && got != WAIT_FAILED;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
    if (!impl_->reap()) {
        kill();
        // Ending is quick once asked; the wait is bounded all the same.
        ::WaitForSingleObject(impl_->process.get(), 5000);
    }
}

std::unique_ptr<Child> Child::start(const std::string& program,
                                    const std::vector<std::string>& args, const std::string& folder,
                                    std::string& error) {
    auto impl = std::make_unique<Impl>();
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    PipeEnds out;
    PipeEnds err;
    if (::CreatePipe(&in_read, &in_write, &sa, pipe_buffer) == 0) {
        error = "cannot prepare the start: " + system_message(::GetLastError());
        return nullptr;
    }
    const Handle child_in(in_read);
    impl->input.reset(in_write);
    if (::SetHandleInformation(impl->input.get(), HANDLE_FLAG_INHERIT, 0) == 0 ||
        !make_reading_pipe(out) || !make_reading_pipe(err) ||
        !impl->output.open(std::move(out.ours), std::size_t{1} << 30) ||
        !impl->errors.open(std::move(err.ours), error_output_limit)) {
        error = "cannot prepare the start: " + system_message(::GetLastError());
        return nullptr;
    }

    // Only the three standard handles are inherited, whatever else is inheritable.
    std::array<HANDLE, 3> handles = {child_in.get(), out.theirs.get(), err.theirs.get()};
    InheritedHandles inherited;
    if (!inherited.set(handles.data(), handles.size())) {
        error = "cannot prepare the start: " + system_message(::GetLastError());
        return nullptr;
    }

    const std::wstring application = native(program);
    std::wstring command = quoted(application);
    for (const std::string& arg : args) command += L" " + quoted(platform::fs_path(arg).wstring());
    const std::wstring directory = native(folder);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = out.theirs.get();
    startup.StartupInfo.hStdError = err.theirs.get();
    startup.lpAttributeList = inherited.get();
    PROCESS_INFORMATION info{};
    // Suspended until it is in its job, so that nothing it starts escapes the job.
    if (::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, directory.c_str(), &startup.StartupInfo, &info) == 0) {
        error = system_message(::GetLastError());
        return nullptr;
    }
    const Handle thread(info.hThread);
    impl->process.reset(info.hProcess);
    impl->job = make_job();
    if (impl->job && ::AssignProcessToJobObject(impl->job.get(), impl->process.get()) == 0) {
        impl->job.reset();
    }
    ::ResumeThread(thread.get());
    return std::make_unique<Child>(std::move(impl));
}

bool Child::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!impl_->input) return false;
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), pipe_buffer));
        if (::WriteFile(impl_->input.get(), bytes.data(), chunk, &written, nullptr) == 0 ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void Child::close_input() {
    impl_->input.reset();
}

Child::Read Child::read(char* into, std::size_t n, Deadline deadline) {
    std::string& data = impl_->output.data();
    for (;;) {
        impl_->output.collect();
        impl_->errors.collect();
        if (data.size() >= n) {
            std::copy_n(data.begin(), n, into);
            data.erase(0, n);
            return Read::done;
        }
        if (impl_->output.ended()) return Read::ended;
        if (!impl_->await(impl_->output.event(), deadline)) return Read::timed_out;
    }
}

std::optional<int> Child::wait(Deadline deadline) {
    for (;;) {
        impl_->errors.collect();
        if (impl_->reap()) return impl_->status;
        if (!impl_->await(impl_->process.get(), deadline)) {
            return impl_->reap() ? impl_->status : std::nullopt;
        }
    }
}

void Child::kill() {
    if (impl_->status) return;
    if (impl_->job) {
        ::TerminateJobObject(impl_->job.get(), 1);
    } else {
        ::TerminateProcess(impl_->process.get(), 1);
    }
}

std::string Child::error_output() {
    impl_->errors.collect();
    return impl_->errors.data();
}

FileFacts file_facts(const std::string& path) {
    FileFacts facts;
    if (path.empty()) return facts;
    // Attributes only: nothing is opened, so a pipe's name connects to nothing.
    const DWORD attributes = ::GetFileAttributesW(native(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return facts;
    facts.exists = true;
    facts.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular = platform::is_regular_file(path.c_str());
    facts.executable =
        facts.regular && ends_in_exe(path) && File(platform::open_read(path.c_str()));
    return facts;
}

bool same_file(const std::string& a, const std::string& b) {
    const auto ia = identity_of(a);
    const auto ib = identity_of(b);
    return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
           ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

std::optional<std::string> this_program() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return platform::path_text(std::filesystem::path(buffer));
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // "C:/x" gives "C:/", the drive's root, not "C:", the drive's current folder.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           std::string& error) {
    // The platform layer opens regular files only, and never waits on a pipe or device.
    const File file(platform::open_read(path.c_str()));
    if (!file) {
        const DWORD code = ::GetLastError();
        const FileFacts facts = file_facts(path);
        error = facts.directory                  ? "it is a folder"
                : facts.exists && !facts.regular ? "it is not a regular file"
                                                 : system_message(code);
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        text.append(buffer.data(), n);
        if (text.size() > limit) {
            error = "it is larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        if (n < buffer.size()) break;
    }
    if (std::ferror(file.get()) != 0) {
        error = "it cannot be read";
        return std::nullopt;
    }
    return text;
}

}  // namespace qap::host::diagnose
