// POSIX implementation of the platform layer.
#include "base/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qap::platform {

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

const char* env(const char* name) noexcept {
    return std::getenv(name);
}

std::optional<std::string> user_data_root() {
    for (const char* name : {"APPDATA", "USERPROFILE", "HOME"}) {
        const char* v = env(name);
        if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::nullopt;
}

namespace {

// The file a write to `path` lands in: the target of a symbolic link, else the path itself.
std::string resolve_target(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) != nullptr) return resolved;
    }
    return path;
}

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

}  // namespace

WriteResult replace_file(const char* path, std::string_view bytes) noexcept {
    try {
        const std::string target = resolve_target(path);
        struct stat st {};
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
            return WriteResult::cannot_open;
        }
        const std::string dir = directory_of(target);
        std::string templ = target + ".tmp-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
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

std::FILE* open_append(const char* path) noexcept {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (f == nullptr) ::close(fd);
    return f;
}

void prefer_large_pages() noexcept {
    constexpr int reserve = 64 << 20;
    // Buffers up to 64 MiB come from the heap and are reused there instead of fresh mappings, and
    // freed memory stays with the process.
    mallopt(M_MMAP_THRESHOLD, reserve);
    mallopt(M_TRIM_THRESHOLD, 2 * reserve);
    // Grow the heap once by the reserve (untouched pages cost nothing) and give the whole mapping
    // the hint; later growth of the heap falls back to ordinary pages.
    mallopt(M_TOP_PAD, reserve);
    void* grow = std::malloc(1 << 20);
    const auto first = reinterpret_cast<std::uintptr_t>(grow);
    const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(grow);
    mallopt(M_TOP_PAD, 2 << 20);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = first & ~(page - 1);
    // The heap's range is known only as addresses, so the pointer is made from one.
    if (first != 0 && start < top)
        ::madvise(reinterpret_cast<void*>(start),  // NOLINT(performance-no-int-to-ptr)
                  top - start, MADV_HUGEPAGE);
}

void wipe(void* p, std::size_t n, unsigned char fill) noexcept {
    if (p == nullptr || n == 0) return;
    std::memset(p, fill, n);
    // The compiler must assume the memory is read after the stores, so it cannot drop them as
    // stores to memory about to be released. Whole keystores pass through here, so the stores are
    // the library's fast memset rather than a byte loop.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace qap::platform
