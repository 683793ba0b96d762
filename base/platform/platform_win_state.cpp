// The Windows side of the small state files several host processes share (platform.h): what names
// a file whatever the spelling of its path, and reading and rewriting a file through the handle its
// lock holds. The lock covers one byte far past the end of the file, so reading and writing the
// data never meet it.
#include <windows.h>

#include <cstdint>

#include "base/platform/platform.h"
#include "win_handles.h"

namespace qap::platform {

namespace {

HANDLE handle_of(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
}

bool seek_start(HANDLE h) {
    LARGE_INTEGER zero{};
    return ::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

std::optional<std::string> FileLock::read(std::size_t limit) const noexcept {
    try {
        const HANDLE h = handle_of(handle_);
        LARGE_INTEGER size{};
        if (handle_ == invalid || ::GetFileSizeEx(h, &size) == 0 || size.QuadPart < 0 ||
            static_cast<std::uint64_t>(size.QuadPart) > limit || !seek_start(h)) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
        std::size_t at = 0;
        while (at < bytes.size()) {
            DWORD got = 0;
            if (::ReadFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &got,
                           nullptr) == 0 ||
                got == 0) {
                break;
            }
            at += got;
        }
        bytes.resize(at);
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

bool FileLock::rewrite(std::string_view bytes) const noexcept {
    const HANDLE h = handle_of(handle_);
    if (handle_ == invalid || !seek_start(h)) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
                0 ||
            written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return ::SetEndOfFile(h) != 0;
}

std::optional<std::string> file_identity(const char* path) {
    try {
        const auto name = detail::wide(path);
        if (!name || name->empty()) return std::nullopt;
        // Opened for its attributes only, following links: nothing waits.
        const detail::Handle h = detail::adopt<detail::Handle>(
            ::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, detail::share_all, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h) return std::nullopt;
        return detail::final_path(h.get());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace qap::platform
