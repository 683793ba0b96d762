// Faults and facts only POSIX offers a test: permission bits, FIFOs, file size limits and the
// environment's time zone by name. A test that needs one starts with QAP_SKIP_ON_WINDOWS(reason),
// so that the Windows build reports it as skipped with its reason; on Windows these helpers only
// report failure, for the code after the skip still has to compile there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
#include <string>

#include "base/platform/platform.h"

// Skips the rest of the test on Windows, naming the POSIX-only fault it needs.
#define QAP_SKIP_ON_WINDOWS(reason) \
    if constexpr (qap::platform::is_windows) GTEST_SKIP() << "POSIX only: " << (reason)

namespace qap::test {

// The type and permission bits of the entry at `path` itself (a link is not followed); 0 when it
// cannot be read.
inline unsigned file_mode(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return 0;
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
#endif
}

inline bool set_mode(const std::string& path, unsigned mode) {
#ifdef _WIN32
    (void)path;
    (void)mode;
    return false;
#else
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
#endif
}

inline bool make_fifo(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Limits the size of files process `pid` writes (0: this process). Returns false when the limit
// cannot be set.
inline bool limit_file_size(pid_t pid, std::uint64_t bytes) {
#ifdef _WIN32
    (void)pid;
    (void)bytes;
    return false;
#else
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (pid != 0) limit.rlim_max = limit.rlim_cur;
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
#endif
}

// This process's file size limit while the object lives; a write beyond it fails instead of
// ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes) {
#ifndef _WIN32
        std::signal(SIGXFSZ, SIG_IGN);
        held_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 && limit_file_size(0, bytes);
#else
        (void)bytes;
#endif
    }
    ~FileSizeLimit() {
#ifndef _WIN32
        if (held_) ::setrlimit(RLIMIT_FSIZE, &old_);
#endif
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool held() const {
        return held_;
    }

  private:
    bool held_ = false;
#ifndef _WIN32
    rlimit old_{};
#endif
};

// Sets the time zone of this process by its tz database name (Windows knows no such names).
inline bool set_time_zone(const char* name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    const bool ok = name != nullptr ? ::setenv("TZ", name, 1) == 0 : ::unsetenv("TZ") == 0;
    ::tzset();
    return ok;
#endif
}

}  // namespace qap::test
