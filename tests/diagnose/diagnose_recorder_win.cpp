// A program that stands in for the host where a test of `qaplyxbe --diagnose` on Windows checks how
// the host is started (Windows builds only). Each start appends one record to "seen.txt" beside the
// program: its working folder and its arguments, one per line, then an empty line. It then ends
// without a reply, unless a file "hang" lies beside it: then it appends its process id to
// "pids.txt", starts one copy of itself (with the argument "--child", which records and waits but
// starts nothing) that inherits its standard handles, and waits a minute, as a host that hangs
// with a helper of its own would.
#include <windows.h>
// shellapi.h needs the types windows.h defines.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LocalDeleter {
    void operator()(LPWSTR* p) const noexcept { ::LocalFree(p); }
};

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::string utf8(const std::wstring& text) {
    const std::u8string bytes = fs::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::wstring> arguments() {
    int n = 0;
    const std::unique_ptr<LPWSTR, LocalDeleter> argv(::CommandLineToArgvW(::GetCommandLineW(), &n));
    if (!argv) return {};
    return std::vector<std::wstring>(argv.get() + 1, argv.get() + n);
}

fs::path own_file() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

void record(const fs::path& folder, const std::vector<std::wstring>& args) {
    std::ofstream seen(folder / "seen.txt", std::ios::binary | std::ios::app);
    seen << utf8(fs::current_path().generic_wstring()) << "\n";
    for (const std::wstring& arg : args) seen << utf8(arg) << "\n";
    seen << "\n";
}

// A copy of this program with its standard handles, and no window.
void start_child(const fs::path& self) {
    std::wstring command = L"\"" + self.wstring() + L"\" --child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(self.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) != 0) {
        const Handle process(info.hProcess);
        const Handle thread(info.hThread);
    }
}

}  // namespace

int main() {
    const fs::path self = own_file();
    const fs::path folder = self.parent_path();
    const std::vector<std::wstring> args = arguments();
    record(folder, args);
    if (!fs::exists(folder / "hang")) return 0;
    {
        std::ofstream pids(folder / "pids.txt", std::ios::binary | std::ios::app);
        pids << ::GetCurrentProcessId() << "\n";
    }
    if (args.empty() || args.front() != L"--child") start_child(self);
    ::Sleep(60000);
    return 0;
}
