// Runs a check in a child process without root's override of permission bits, so that tests about
// read-only files and folders mean the same when the suite runs as root (as it does in CI).
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

namespace qap::test {

// Calls `check` as the current user when that is not root; as root, forks, hands `owned` (a test
// folder, recursively) to the unprivileged user, drops to that user in the child and calls `check`
// there. Returns `check`'s result (0 means passed). Windows has no root that overrides permission
// bits, so there `check` runs as the current user.
inline int run_unprivileged(const std::filesystem::path& owned, const std::function<int()>& check) {
#ifdef _WIN32
    (void)owned;
    return check();
#else
    constexpr uid_t nobody_id = 65534;
    if (::geteuid() != 0) return check();
    ::chown(owned.c_str(), nobody_id, nobody_id);
    for (const auto& e : std::filesystem::recursive_directory_iterator(owned)) {
        ::lchown(e.path().c_str(), nobody_id, nobody_id);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0) ::_exit(99);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
#endif
}

}  // namespace qap::test
