// The Windows half of the host driver: the host started by CreateProcessW with pipes for its
// standard input and output, a file for its error stream, its own working folder and an
// environment block built from the test's options (a process Wine starts from Linux gets Wine's
// own APPDATA and profile folders instead; one started from a Windows process gets what it is
// given). Anonymous pipes cannot wait with a deadline, so one thread reads the host's output as it
// comes and the test waits for that thread's buffer.
#include <windows.h>
// psapi.h needs the types windows.h defines.
#include <psapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "tests/support/host_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win_handle.h"

namespace qap::test {

namespace {

using Clock = std::chrono::steady_clock;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
        ::DeleteProcThreadAttributeList(list);
        ::HeapFree(::GetProcessHeap(), 0, list);
    }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

std::wstring wide(const std::string& utf8) {
    return fs_path(utf8).wstring();
}

// Variables of the test's own environment that the host gets too: what any Windows program needs
// (the search path, the system folders, the temporary folder) and Wine's debug setting, which
// would otherwise let Wine's own messages into the host's error stream.
constexpr const wchar_t* inherited[] = {L"PATH", L"SystemRoot", L"SystemDrive", L"windir",
                                        L"TEMP", L"TMP",        L"WINEDEBUG"};

std::optional<std::wstring> own_variable(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    if (got == 0 || got >= n) return std::nullopt;
    value.resize(got);
    return value;
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// "NAME=value\0...\0\0", sorted by name without regard to case, as Windows keeps it. Names are
// matched without regard to case too, so an option replaces the inherited variable of any case.
std::wstring environment_block(const HostOptions& options) {
    std::map<std::wstring, std::pair<std::wstring, std::optional<std::wstring>>> vars;
    for (const wchar_t* name : inherited) {
        if (auto value = own_variable(name)) vars[upper(name)] = {name, *value};
    }
    for (const auto& [name, value] : options.env) {
        const std::wstring wname = wide(name);
        vars[upper(wname)] = {wname, value ? std::optional(wide(*value)) : std::nullopt};
    }
    std::wstring block;
    for (const auto& [key, entry] : vars) {
        if (!entry.second) continue;
        block += entry.first + L"=" + *entry.second;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it has blanks
// or quotes, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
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

// Inheritable handles exist only while this is held, so that a host started on another thread
// never inherits (and keeps open) the pipes of this one.
std::mutex& spawn_lock() {
    static std::mutex lock;
    return lock;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

}  // namespace

struct HostProcess::Process {
    Handle process;
    Handle input;   // the host's standard input, this end
    Handle output;  // the host's standard output, this end; read by `reader`

    std::mutex lock;
    std::condition_variable arrived;
    std::string buffer;  // read from the output, not yet taken
    bool ended = false;  // the output reached its end
    std::thread reader;

    void read_output() {
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            const bool ok = ::ReadFile(output.get(), chunk, sizeof chunk, &got, nullptr) != 0;
            const std::lock_guard<std::mutex> hold(lock);
            if (!ok || got == 0) {
                ended = true;
                arrived.notify_all();
                return;
            }
            buffer.append(chunk, got);
            arrived.notify_all();
        }
    }

    // Waits until `n` bytes are there or the output ended or the deadline passed.
    bool await(std::size_t n, Clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_until(hold, deadline, [&] { return buffer.size() >= n || ended; });
    }
};

HostProcess::HostProcess(const std::string& binary, const HostOptions& options)
    : process_(std::make_unique<Process>()) {
    const std::lock_guard<std::mutex> spawning(spawn_lock());
    SECURITY_ATTRIBUTES sa = inheritable();
    // The error stream goes to a file in the temporary folder, read by error_text().
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    std::wstring err_name;
    Handle err;
    for (unsigned n = ::GetCurrentProcessId() * 1000U + ::GetTickCount() % 1000U;; ++n) {
        err_name = (temp / (L"qaphost-stderr-" + std::to_wstring(n))).wstring();
        err = adopt(::CreateFileW(err_name.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (err) break;
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            throw std::runtime_error("cannot create the error stream file");
        }
    }
    err_file_ = err_name;

    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    constexpr DWORD pipe_size = 1 << 16;
    if (::CreatePipe(&in_read, &in_write, &sa, pipe_size) == 0) {
        throw std::runtime_error("cannot create pipes");
    }
    Handle child_in(in_read);
    process_->input.reset(in_write);
    if (::CreatePipe(&out_read, &out_write, &sa, pipe_size) == 0) {
        throw std::runtime_error("cannot create pipes");
    }
    Handle child_out(out_write);
    process_->output.reset(out_read);
    // This process's ends stay here.
    ::SetHandleInformation(process_->input.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(process_->output.get(), HANDLE_FLAG_INHERIT, 0);

    // Only the three standard handles are inherited, whatever else is inheritable.
    HANDLE handles[] = {child_in.get(), child_out.get(), err.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    AttributeList list(
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, list_size)));
    if (!list || ::InitializeProcThreadAttributeList(list.get(), 1, 0, &list_size) == 0 ||
        ::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    sizeof handles, nullptr, nullptr) == 0) {
        throw std::runtime_error("cannot set up the handle list");
    }

    const std::wstring program = std::filesystem::absolute(fs_path(binary)).wstring();
    std::wstring command = quoted(wide(binary));
    for (const std::string& arg : options.args) command += L" " + quoted(wide(arg));
    std::wstring env = environment_block(options);
    const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = child_out.get();
    startup.StartupInfo.hStdError = err.get();
    startup.lpAttributeList = list.get();
    PROCESS_INFORMATION info{};
    // Wine reports ERROR_INTERNAL_ERROR when a new process dies while Wine itself sets it up
    // (before any code of the program runs), now and then under load: such a start is tried
    // again. Every other failure, and a third internal error, fails the test.
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        if (::CreateProcessW(
                program.c_str(), command.data(), nullptr, nullptr, TRUE,
                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo,
                &info) != 0) {
            error = 0;
            break;
        }
        error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
    }
    if (error != 0) {
        throw std::runtime_error("cannot start " + binary + " (error " + std::to_string(error) +
                                 ")");
    }
    ::CloseHandle(info.hThread);
    process_->process.reset(info.hProcess);
    process_->reader = std::thread([p = process_.get()] { p->read_output(); });
}

HostProcess::~HostProcess() {
    if (!exit_status_) finish(std::chrono::milliseconds(10000));
    // The host has ended, and with it its end of the output: the reader has returned or will.
    if (process_->reader.joinable()) process_->reader.join();
    std::error_code ec;
    std::filesystem::remove(err_file_, ec);
}

pid_t HostProcess::pid() const {
    return static_cast<pid_t>(::GetProcessId(process_->process.get()));
}

bool HostProcess::kill() {
    return ::TerminateProcess(process_->process.get(), 1) != 0;
}

bool HostProcess::send_raw(std::string_view bytes) {
    while (!bytes.empty() && process_->input) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
        if (::WriteFile(process_->input.get(), bytes.data(), chunk, &written, nullptr) == 0 ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return bytes.empty();
}

bool HostProcess::read_exact(char* into, std::size_t n, Clock::time_point deadline) {
    if (!process_->await(n, deadline)) {
        timed_out_ = true;
        return false;
    }
    const std::lock_guard<std::mutex> hold(process_->lock);
    if (process_->buffer.size() < n) return false;  // the output ended first
    std::copy_n(process_->buffer.begin(), n, into);
    process_->buffer.erase(0, n);
    return true;
}

void HostProcess::close_input() {
    process_->input.reset();
}

HostProcess::End HostProcess::collect(Duration timeout) {
    End end;
    const auto deadline = Clock::now() + timeout;
    // Whatever is still on the output, until the host closes it.
    {
        std::unique_lock<std::mutex> hold(process_->lock);
        process_->arrived.wait_until(hold, deadline, [&] { return process_->ended; });
        end.trailing = std::move(process_->buffer);
        process_->buffer.clear();
    }
    if (!exit_status_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        HANDLE process = process_->process.get();
        if (::WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(
                                               left.count(), 0))) != WAIT_OBJECT_0) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, INFINITE);
            exit_status_ = -1;
        } else {
            DWORD code = 0;
            exit_status_ = ::GetExitCodeProcess(process, &code) != 0 ? static_cast<int>(code) : -1;
        }
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (::GetProcessMemoryInfo(process, &counters, sizeof counters) != 0) {
            peak_kib_ = static_cast<long>(counters.PeakWorkingSetSize / 1024);
        }
    }
    end.exit_status = *exit_status_;
    end.peak_kib = peak_kib_;
    close_input();
    return end;
}

}  // namespace qap::test
