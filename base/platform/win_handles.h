// What both Windows files of the platform layer share: kernel handles in RAII types, the sharing
// mode every file is opened with, the conversions between the UTF-8 of the program and the UTF-16
// of the system calls, and the path of an open file.
#pragma once

#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qap::platform::detail {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
// A kernel handle, closed when it goes.
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE h) const noexcept { ::FindClose(h); }
};
// A folder listing, closed when it goes.
using FindHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, FindCloser>;

// CreateFileW and FindFirstFileW report failure as INVALID_HANDLE_VALUE, not as null.
template <typename Owner>
Owner adopt(HANDLE h) {
    return Owner(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16 for a system call; absent for text that is not UTF-8 or holds a NUL, which the
// call would take for the end of the name.
inline std::optional<std::wstring> wide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > INT_MAX || utf8.find('\0') != std::string_view::npos) return std::nullopt;
    const int size = static_cast<int>(utf8.size());
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
    return out;
}

inline std::optional<std::wstring> wide(const char* utf8) {
    if (utf8 == nullptr) return std::nullopt;
    return wide(std::string_view(utf8));
}

// UTF-16 from the system to UTF-8 (a lone surrogate becomes U+FFFD).
inline std::string narrow(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// The path of the open file as the system names it, in the host's form ("C:/dir/file").
inline std::optional<std::string> final_path(HANDLE h) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n);
    }
    std::wstring_view text = buffer;
    if (text.starts_with(L"\\\\?\\UNC\\")) {
        buffer = L"\\\\" + std::wstring(text.substr(8));
        text = buffer;
    } else if (text.starts_with(L"\\\\?\\")) {
        text.remove_prefix(4);
    }
    std::string out = narrow(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace qap::platform::detail
