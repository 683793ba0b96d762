// Windows implementation of the platform layer (platform.h), built with MinGW-w64;
// platform_posix.cpp is the POSIX one. Paths arrive in UTF-8 with "/" and become wide strings at
// each system call. Every handle is opened non-inheritable and lives in one RAII type. Files are
// opened with all three sharing modes, so that a reader in one host process never stops another
// one's replacement (a rename over the file) or removal. Byte-range locks are taken on one byte far
// past the end of the file: Windows locks are mandatory, and a lock over the data would stop others
// reading it.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>

#include "base/platform/platform.h"
#include "temporary_name.h"
#include "win_handles.h"

namespace qap::platform {

namespace {

using detail::adopt;
using detail::final_path;
using detail::Handle;
using detail::share_all;
using detail::wide;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names that start "\\.\" or "\\?\" (either slash) reach the system's namespace of devices and
// pipes directly ("\\.\pipe\name", "\\?\pipe\name"). The host's files never have such names,
// so they are refused before anything is opened: opening a pipe would connect to its server.
bool in_device_namespace(std::string_view path) {
    return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
           (path[2] == '.' || path[2] == '?') && is_separator(path[3]);
}

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

std::optional<BY_HANDLE_FILE_INFORMATION> info_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) return std::nullopt;
    return info;
}

// A file on a disk: a pipe, console, printer or other device is refused, and so is a folder, and
// (unless `links`) a link or any other reparse point standing at the name.
bool is_disk_file(HANDLE h, bool links) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    const auto info = info_of(h);
    if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    return links || (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Opens `path` and keeps the handle only when it is a regular file on a disk. CreateFileW never
// waits: a pipe without a free instance fails at once, and a pipe or device that does open is
// refused by its type. FILE_FLAG_OPEN_REPARSE_POINT in `flags` opens a link itself, which is then
// refused, so nothing is reached through a link.
Handle open_regular(const char* path, DWORD access, DWORD disposition, DWORD flags = 0) {
    const auto name = wide(path);
    if (!name || name->empty() || in_device_namespace(path)) return {};
    Handle h =
        adopt<Handle>(::CreateFileW(name->c_str(), access | FILE_READ_ATTRIBUTES, share_all,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    if (!h || !is_disk_file(h.get(), (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0)) return {};
    return h;
}

// A C stream over the handle, which it then owns.
std::FILE* stream_of(Handle h, int flags, const char* mode) {
    if (!h) return nullptr;
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h.get()), flags);
    if (fd < 0) return nullptr;
    h.release();  // the descriptor owns it now
    std::FILE* f = ::_fdopen(fd, mode);
    if (f == nullptr) ::_close(fd);
    return f;
}

bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (::WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// One byte far past any real end of file, so that the lock never covers data.
bool try_lock(HANDLE h, DWORD mode) {
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    return ::LockFileEx(h, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock(HANDLE h) {
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    ::UnlockFileEx(h, 0, 1, 0, &at);
}

struct Temporary {
    std::wstring name;
    Handle handle;
};

// A new file "<target>.tmp-XXXXXX" beside `target`, opened for writing and locking.
std::optional<Temporary> make_temporary(const std::string& target) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = target + std::string(detail::temporary_infix);
        for (std::size_t i = 0; i < detail::temporary_suffix; ++i) name += letters[pick(source)];
        const auto wname = wide(name);
        if (!wname) return std::nullopt;
        Handle h =
            adopt<Handle>(::CreateFileW(wname->c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h) return Temporary{*wname, std::move(h)};
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

// Renames `from` over `to` (one step on NTFS, flushed before it returns). A scanner or indexer may
// hold the target for a moment without letting it be replaced; that is waited out briefly.
bool rename_over(const std::wstring& from, const std::wstring& to) {
    constexpr int attempts = 20;
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
            attempt + 1 == attempts) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The reparse tag of the entry at `name` itself (0 when it is none, or cannot be read).
DWORD reparse_tag(const std::wstring& name) {
    const Handle h = adopt<Handle>(
        ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!h ||
        ::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info) == 0 ||
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return 0;
    }
    return info.ReparseTag;
}

// Whether whatever stands at `name` is a regular file this user may write, or nothing stands there:
// a folder, a device ("NUL") or a read-only file is refused. The handle is closed again at once,
// since a file held open cannot be renamed over.
bool writable_or_missing(const std::wstring& name) {
    const Handle existing =
        adopt<Handle>(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    return is_disk_file(existing.get(), true);
}

// The C runtime converts instants from 1970 to 3000 only. The Gregorian calendar repeats every 400
// years (146097 days, a whole number of weeks), so any instant is moved by whole 400-year eras
// into 2370-2769, converted there, and its year moved back: the result is POSIX's.
constexpr std::time_t era_seconds = 146097LL * 86400;
constexpr long long era_years = 400;
constexpr long long window_first_year = 2370;

long long floor_div(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool move_year(std::tm* tm, long long eras) {
    const long long year = tm->tm_year + eras * era_years;
    if (year < INT_MIN || year > INT_MAX) return false;
    tm->tm_year = static_cast<int>(year);
    return true;
}

template <typename Convert>
bool convert_in_window(std::time_t t, std::tm* out, Convert convert) {
    constexpr std::time_t limit = std::time_t{1} << 62;  // years beyond an int either way
    if (t > limit || t < -limit) return false;
    // Into [era_seconds, 2 * era_seconds): 2370 to 2769, clear of both ends of the range.
    const long long eras = floor_div(t, era_seconds) - 1;
    const std::time_t moved = t - eras * era_seconds;
    return convert(out, &moved) == 0 && move_year(out, eras);
}

}  // namespace

void prepare_process() noexcept {
    // A browser starts the host with nobody at its screen: a missing disk fails the call instead.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void set_binary_stdio() noexcept {
    // Text mode would turn "\n" into "\r\n" in replies and end the input at a 0x1A byte. The
    // console trace on the error stream keeps its bytes too, as on every platform.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

int make_dir(const char* path) noexcept {
    try {
        const auto name = wide(path);
        if (!name || name->empty()) return ENOENT;
        // No security descriptor: the folder gets the ACL its parent passes on, which under the
        // user's profile gives the user, SYSTEM and the administrators access and nobody else.
        if (::CreateDirectoryW(name->c_str(), nullptr) != 0) return 0;
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(name->c_str());
        if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return 0;
        }
        return errno_of(error);
    } catch (...) {
        return ENOMEM;
    }
}

bool local_time(std::time_t t, std::tm* out) noexcept {
    return convert_in_window(
        t, out, [](std::tm* tm, const std::time_t* at) { return ::localtime_s(tm, at); });
}

bool utc_time(std::time_t t, std::tm* out) noexcept {
    return convert_in_window(t, out,
                             [](std::tm* tm, const std::time_t* at) { return ::gmtime_s(tm, at); });
}

std::time_t utc_mktime(std::tm* tm) noexcept {
    // The year into 2370-2769; fields that carry it far out of there once normalised make the
    // runtime refuse the value, as they would overflow elsewhere.
    const long long eras = floor_div(tm->tm_year + 1900LL - window_first_year, era_years);
    std::tm moved = *tm;
    moved.tm_year = static_cast<int>(tm->tm_year - eras * era_years);
    const std::time_t t = ::_mkgmtime(&moved);
    if (t == static_cast<std::time_t>(-1) || !move_year(&moved, eras)) return -1;
    *tm = moved;
    return t + eras * era_seconds;
}

char* tokenize(char* s, const char* delims, char** context) noexcept {
    return ::strtok_s(s, delims, context);
}

std::optional<std::string> env(const char* name) {
    const auto wname = wide(name);
    if (!wname || wname->empty()) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        // 0 is both an empty value and a failure; only the error tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return detail::narrow(value);
        }
        value.resize(n);  // too small: n is the size it needs, with the terminating NUL
    }
}

std::optional<std::string> user_data_root() {
    for (const char* name : {"APPDATA", "USERPROFILE", "HOME"}) {
        std::optional<std::string> v = env(name);
        if (!v || v->empty()) continue;
        std::replace(v->begin(), v->end(), '\\', '/');
        // Names are joined to it with "/": "C:/" becomes "C:", and "C:" + "/QAPDUN" is the root's.
        while (v->size() > 1 && v->back() == '/') v->pop_back();
        return v;
    }
    return std::nullopt;
}

struct FileLockAccess {
    static HANDLE handle(const FileLock& lock) {
        return reinterpret_cast<HANDLE>(lock.handle_);  // NOLINT(performance-no-int-to-ptr)
    }
    static void adopt(FileLock& lock, Handle h) {
        lock.release();
        lock.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    }
};

void FileLock::release() noexcept {
    if (handle_ == invalid) return;
    // Closing the handle drops its locks.
    ::CloseHandle(FileLockAccess::handle(*this));
    handle_ = invalid;
}

std::FILE* open_read(const char* path) noexcept {
    try {
        return stream_of(open_regular(path, GENERIC_READ, OPEN_EXISTING), _O_RDONLY | _O_BINARY,
                         "rb");
    } catch (...) {
        return nullptr;
    }
}

std::FILE* open_write(const char* path, bool truncate) noexcept {
    try {
        // Append-only access makes each write land at the end, whoever else appends meanwhile.
        Handle h = open_regular(path, truncate ? GENERIC_WRITE : FILE_APPEND_DATA, OPEN_ALWAYS);
        // Emptied only once it is known to be a regular file.
        if (h && truncate && ::SetEndOfFile(h.get()) == 0) return nullptr;
        return stream_of(std::move(h), _O_WRONLY | _O_BINARY | (truncate ? 0 : _O_APPEND),
                         truncate ? "wb" : "ab");
    } catch (...) {
        return nullptr;
    }
}

bool is_regular_file(const char* path) noexcept {
    try {
        // Opened for its attributes only (a folder too), which reads and waits on nothing.
        const auto name = wide(path);
        if (!name || name->empty() || in_device_namespace(path)) return false;
        const Handle h =
            adopt<Handle>(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return h && is_disk_file(h.get(), true);
    } catch (...) {
        return false;
    }
}

std::string write_target(const char* path) {
    const auto name = wide(path);
    if (!name || name->empty() || in_device_namespace(path) ||
        reparse_tag(*name) != IO_REPARSE_TAG_SYMLINK) {
        return path;
    }
    const Handle h = adopt<Handle>(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, share_all,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return path;  // a dangling link: the rename replaces the link itself
    return final_path(h.get()).value_or(path);
}

bool is_dangling_link(const char* path) noexcept {
    try {
        const auto name = wide(path);
        if (!name || name->empty() || in_device_namespace(path) ||
            reparse_tag(*name) != IO_REPARSE_TAG_SYMLINK) {
            return false;
        }
        const Handle h = adopt<Handle>(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, share_all,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
        const DWORD error = ::GetLastError();
        return !h && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    } catch (...) {
        return false;
    }
}

LockResult lock_file(const char* path, std::chrono::milliseconds wait, FileLock& out) noexcept {
    try {
        Handle h = open_regular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                FILE_FLAG_OPEN_REPARSE_POINT);
        if (!h) return LockResult::cannot_open;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!try_lock(h.get(), LOCKFILE_EXCLUSIVE_LOCK)) {
            if (::GetLastError() != ERROR_LOCK_VIOLATION) return LockResult::cannot_open;
            if (std::chrono::steady_clock::now() >= deadline) return LockResult::busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FileLockAccess::adopt(out, std::move(h));
        return LockResult::ok;
    } catch (...) {
        return LockResult::cannot_open;
    }
}

bool is_locked(const char* path) noexcept {
    try {
        const Handle h =
            open_regular(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!h) return false;
        if (try_lock(h.get(), 0)) {
            unlock(h.get());
            return false;
        }
        return ::GetLastError() == ERROR_LOCK_VIOLATION;
    } catch (...) {
        return false;
    }
}

WriteResult replace_file(const char* path, std::string_view bytes) noexcept {
    try {
        const std::string target = write_target(path);
        const auto wtarget = wide(target);
        if (!wtarget || wtarget->empty() || in_device_namespace(target)) {
            return WriteResult::cannot_open;
        }
        // Whatever stands at the name must be a regular file this user may write: a folder, a
        // device ("NUL") or a read-only file fails here, and only a missing one is made new.
        if (!writable_or_missing(*wtarget)) return WriteResult::cannot_open;
        std::optional<Temporary> temp = make_temporary(target);
        if (!temp) return WriteResult::cannot_open;
        bool ok = write_all(temp->handle.get(), bytes) && ::FlushFileBuffers(temp->handle.get());
        temp->handle.reset();
        // The new file keeps the ACL its folder passed on to it; see platform.h.
        ok = ok && rename_over(temp->name, *wtarget);
        if (!ok) {
            ::DeleteFileW(temp->name.c_str());
            return WriteResult::short_write;
        }
        return WriteResult::ok;
    } catch (...) {
        return WriteResult::cannot_open;
    }
}

WriteResult create_private_file(const char* path, std::string_view bytes, FileLock* hold) noexcept {
    try {
        const auto wtarget = wide(path);
        if (!wtarget || wtarget->empty()) return WriteResult::cannot_open;
        std::optional<Temporary> temp = make_temporary(path);
        if (!temp) return WriteResult::cannot_open;
        bool ok = write_all(temp->handle.get(), bytes) && ::FlushFileBuffers(temp->handle.get());
        if (ok && hold != nullptr) ok = try_lock(temp->handle.get(), LOCKFILE_EXCLUSIVE_LOCK);
        // A rename replaces a file or a file link standing at the name without following it. A
        // junction or folder link is a folder, which a rename cannot replace: the link itself is
        // removed (RemoveDirectoryW never follows it) and the rename tried again.
        if (ok && !rename_over(temp->name, *wtarget)) {
            const DWORD attributes = ::GetFileAttributesW(wtarget->c_str());
            const DWORD folder_link = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
            ok = attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & folder_link) == folder_link &&
                 ::RemoveDirectoryW(wtarget->c_str()) != 0 && rename_over(temp->name, *wtarget);
        }
        if (!ok) {
            temp->handle.reset();
            ::DeleteFileW(temp->name.c_str());
            return WriteResult::short_write;
        }
        if (hold != nullptr) FileLockAccess::adopt(*hold, std::move(temp->handle));
        return WriteResult::ok;
    } catch (...) {
        return WriteResult::cannot_open;
    }
}

bool remove_locked_file(const char* path, const FileLock& lock) noexcept {
    try {
        if (!lock.held()) return false;
        const auto name = wide(path);
        if (!name || name->empty()) return false;
        const auto held = info_of(FileLockAccess::handle(lock));
        // The entry at the name itself (a link there is not the held file), opened for deletion,
        // so that the file compared is the file deleted.
        const Handle named = adopt<Handle>(::CreateFileW(
            name->c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        const auto found = named ? info_of(named.get()) : std::nullopt;
        // Both lie in the folder of `path`, on one volume; Wine reports no volume for a handle
        // whose file was renamed since it was opened, so a missing one is not a difference.
        if (!held || !found ||
            (held->dwVolumeSerialNumber != 0 &&
             held->dwVolumeSerialNumber != found->dwVolumeSerialNumber) ||
            held->nFileIndexHigh != found->nFileIndexHigh ||
            held->nFileIndexLow != found->nFileIndexLow) {
            return false;
        }
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        return ::SetFileInformationByHandle(named.get(), FileDispositionInfo, &dispose,
                                            sizeof dispose) != 0;
    } catch (...) {
        return false;
    }
}

void remove_stale_temporaries(const char* path) noexcept {
    try {
        const std::string target = write_target(path);
        const std::string dir = directory_of(target);
        const std::string base = name_of(target);
        const auto pattern = wide(dir + "/" + base + std::string(detail::temporary_infix) + "*");
        if (!pattern) return;
        WIN32_FIND_DATAW entry{};
        const detail::FindHandle listing =
            adopt<detail::FindHandle>(::FindFirstFileW(pattern->c_str(), &entry));
        if (!listing) return;
        do {
            const std::string name = detail::narrow(entry.cFileName);
            if (!detail::is_temporary_of(name, base)) continue;
            // Regular files only: a folder or a link of that name stays.
            if ((entry.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
                continue;
            }
            if (const auto file = wide(dir + "/" + name)) ::DeleteFileW(file->c_str());
        } while (::FindNextFileW(listing.get(), &entry) != 0);
    } catch (...) {
        // Leftovers only cost space; a failure to list them changes nothing else.
    }
}

void prefer_large_pages() noexcept {}

void wipe_resident(void* p, std::size_t n) noexcept {
    wipe(p, n);
}

std::size_t heap_block_size(void* block) noexcept {
    return ::_msize(block);
}

}  // namespace qap::platform
