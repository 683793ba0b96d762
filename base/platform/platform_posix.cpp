// POSIX implementation of the platform layer (platform.h); platform_win.cpp is the Windows one.
#include "base/platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "temporary_name.h"

namespace qap::platform {

void prepare_process() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void set_binary_stdio() noexcept {}

int make_dir(const char* path) noexcept {
    if (::mkdir(path, 0700) == 0) return 0;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

bool local_time(std::time_t t, std::tm* out) noexcept {
    return ::localtime_r(&t, out) != nullptr;
}

bool utc_time(std::time_t t, std::tm* out) noexcept {
    return ::gmtime_r(&t, out) != nullptr;
}

std::time_t utc_mktime(std::tm* tm) noexcept {
    errno = 0;
    std::time_t t = ::timegm(tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return -1;
    return t;
}

char* tokenize(char* s, const char* delims, char** context) noexcept {
    return ::strtok_r(s, delims, context);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> user_data_root() {
    for (const char* name : {"APPDATA", "USERPROFILE", "HOME"}) {
        std::optional<std::string> v = env(name);
        if (v && !v->empty()) return v;
    }
    return std::nullopt;
}

namespace {

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void sync_directory(const std::string& dir) noexcept {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Opens without waiting (a FIFO without a peer would block a plain open for ever), then keeps the
// descriptor only when it is a regular file, in blocking mode again.
int open_regular(const char* path, int flags, mode_t mode = 0) noexcept {
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::FILE* stream_of(int fd, const char* mode) noexcept {
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
}

// A temporary file beside `target`, created owner-only; its name is written into `name`.
int make_temporary(const std::string& target, std::vector<char>& name) {
    const std::string templ = target + ".tmp-XXXXXX";
    name.assign(templ.begin(), templ.end());
    name.push_back('\0');
    return ::mkostemp(name.data(), O_CLOEXEC);
}

}  // namespace

struct FileLockAccess {
    static int fd(const FileLock& lock) { return static_cast<int>(lock.handle_); }
    static void adopt(FileLock& lock, int fd) {
        lock.release();
        lock.handle_ = fd;
    }
};

void FileLock::release() noexcept {
    if (handle_ == invalid) return;
    ::close(static_cast<int>(handle_));  // closing the descriptor drops its lock
    handle_ = invalid;
}

std::optional<std::string> FileLock::read(std::size_t limit) const noexcept {
    try {
        const int fd = static_cast<int>(handle_);
        struct stat st {};
        if (handle_ == invalid || ::fstat(fd, &st) != 0 || st.st_size < 0 ||
            static_cast<std::uintmax_t>(st.st_size) > limit) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n =
                ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        bytes.resize(at);
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

bool FileLock::rewrite(std::string_view bytes) const noexcept {
    const int fd = static_cast<int>(handle_);
    if (handle_ == invalid || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, bytes)) return false;
    return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

std::optional<std::string> file_identity(const char* path) {
    char resolved[PATH_MAX];
    if (path == nullptr || ::realpath(path, resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

std::FILE* open_read(const char* path) noexcept {
    return stream_of(open_regular(path, O_RDONLY), "rb");
}

std::FILE* open_write(const char* path, bool truncate) noexcept {
    const int fd = open_regular(path, O_WRONLY | O_CREAT | (truncate ? 0 : O_APPEND), 0600);
    // Emptied only once it is known to be a regular file.
    if (fd >= 0 && truncate && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    return stream_of(fd, truncate ? "wb" : "ab");
}

bool is_regular_file(const char* path) noexcept {
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string write_target(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) != nullptr) return resolved;
    }
    return path;
}

bool is_dangling_link(const char* path) noexcept {
    struct stat st {};
    return path != nullptr && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) &&
           ::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

LockResult lock_file(const char* path, std::chrono::milliseconds wait, FileLock& out) noexcept {
    const int fd = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return LockResult::cannot_open;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return err == EWOULDBLOCK ? LockResult::busy : LockResult::cannot_open;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FileLockAccess::adopt(out, fd);
    return LockResult::ok;
}

bool is_locked(const char* path) noexcept {
    const int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

WriteResult replace_file(const char* path, std::string_view bytes) noexcept {
    try {
        const std::string target = write_target(path);
        struct stat st {};
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
            return WriteResult::cannot_open;
        }
        const std::string dir = directory_of(target);
        std::vector<char> name;
        int fd = make_temporary(target, name);
        if (fd < 0) return WriteResult::cannot_open;
        bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
        if (ok && exists) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
        ok = (::close(fd) == 0) && ok;
        if (ok && ::rename(name.data(), target.c_str()) != 0) ok = false;
        if (!ok) {
            ::unlink(name.data());
            return WriteResult::short_write;
        }
        sync_directory(dir);
        return WriteResult::ok;
    } catch (...) {
        return WriteResult::cannot_open;
    }
}

WriteResult create_private_file(const char* path, std::string_view bytes, FileLock* hold) noexcept {
    try {
        const std::string target = path;
        std::vector<char> name;
        const int fd = make_temporary(target, name);
        if (fd < 0) return WriteResult::cannot_open;
        bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
        if (ok && hold != nullptr) ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // rename replaces whatever entry has the name, a link included, and never follows it.
        ok = ok && ::rename(name.data(), target.c_str()) == 0;
        if (!ok) {
            ::unlink(name.data());
            ::close(fd);
            return WriteResult::short_write;
        }
        if (hold != nullptr) {
            FileLockAccess::adopt(*hold, fd);
        } else {
            ::close(fd);
        }
        sync_directory(directory_of(target));
        return WriteResult::ok;
    } catch (...) {
        return WriteResult::cannot_open;
    }
}

bool remove_locked_file(const char* path, const FileLock& lock) noexcept {
    if (!lock.held()) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(FileLockAccess::fd(lock), &held) != 0 || ::lstat(path, &named) != 0) return false;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    return ::unlink(path) == 0;
}

void remove_stale_temporaries(const char* path) noexcept {
    try {
        const std::string target = write_target(path);
        const std::string dir = directory_of(target);
        const std::string base = target.substr(target.find_last_of('/') + 1);
        auto folder = std::unique_ptr<DIR, int (*)(DIR*)>(::opendir(dir.c_str()), ::closedir);
        if (!folder) return;
        const int dirfd = ::dirfd(folder.get());
        while (const dirent* entry = ::readdir(folder.get())) {
            if (!detail::is_temporary_of(entry->d_name, base)) continue;
            struct stat st {};
            if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                ::unlinkat(dirfd, entry->d_name, 0);
            }
        }
    } catch (...) {
        // Leftovers only cost space; a failure to list them changes nothing else.
    }
}

namespace {

constexpr std::size_t heap_probe = 1 << 20;

// The kernel backs a range of the heap with one large page only if nothing in that range was
// touched before the hint, and the allocator hands out its heap from the low end up: every block
// below the first such range lies on ordinary pages, each of which costs a page fault when first
// written (about 15 us on a virtual machine, where one large page costs a few hundred). A block
// taken once and never written covers the heap up to that range, so the blocks handed out next
// lie in large pages from the start. Growing the heap wrote the allocator's bookkeeping just past
// the probe block, so the range begins beyond it.
void skip_to_large_page(std::uintptr_t first, std::uintptr_t top, std::uintptr_t page) noexcept {
    // What one page-table page maps on a 64-bit kernel: 2 MiB with 4 KiB pages.
    const std::uintptr_t large = page * (page / sizeof(void*));
    const std::uintptr_t boundary = (first + heap_probe + page + large - 1) & ~(large - 1);
    // Kept for the life of the process: freed, its ordinary pages would be handed out again.
    static void* spacer = nullptr;
    if (spacer == nullptr && boundary + large <= top) spacer = std::malloc(boundary - first);
}

}  // namespace

void prefer_large_pages() noexcept {
    constexpr int reserve = 64 << 20;
    // Buffers up to 64 MiB come from the heap and are reused there instead of fresh mappings, and
    // freed memory stays with the process.
    mallopt(M_MMAP_THRESHOLD, reserve);
    mallopt(M_TRIM_THRESHOLD, 2 * reserve);
    // Grow the heap once by the reserve (untouched pages cost nothing) and give the whole mapping
    // the hint; later growth of the heap falls back to ordinary pages.
    mallopt(M_TOP_PAD, reserve);
    void* grow = std::malloc(heap_probe);
    const auto first = reinterpret_cast<std::uintptr_t>(grow);
    const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(grow);
    mallopt(M_TOP_PAD, 2 << 20);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = first & ~(page - 1);
    if (first == 0 || start >= top) return;
    // The heap's range is known only as addresses, so the pointer is made from one.
    if (::madvise(reinterpret_cast<void*>(start),  // NOLINT(performance-no-int-to-ptr)
                  top - start, MADV_HUGEPAGE) == 0) {
        skip_to_large_page(first, top, page);
    }
}

std::size_t heap_block_size(void* block) noexcept {
    return ::malloc_usable_size(block);
}

void wipe_resident(void* p, std::size_t n) noexcept {
    constexpr std::size_t most_pages = 256;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = begin + n;
    const std::uintptr_t first_page = begin & ~(page - 1);
    const std::size_t pages = (end - first_page + page - 1) / page;
    std::array<unsigned char, most_pages> resident{};
    // The range is known only as addresses, so the pointer is made from one.
    if (p == nullptr || n == 0 || pages > most_pages ||
        ::mincore(reinterpret_cast<void*>(first_page),  // NOLINT(performance-no-int-to-ptr)
                  end - first_page, resident.data()) != 0) {
        wipe(p, n);
        return;
    }
    for (std::size_t i = 0; i < pages; ++i) {
        if ((resident[i] & 1U) == 0) continue;
        const std::uintptr_t from = std::max(begin, first_page + i * page);
        const std::uintptr_t to = std::min(end, first_page + (i + 1) * page);
        wipe(static_cast<unsigned char*>(p) + (from - begin), to - from);
    }
}

}  // namespace qap::platform
