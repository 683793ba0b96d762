// The memory of a running host, for tests that look for secrets left in it: the bytes of its
// private writable pages (heap, stacks, the data of the program and its libraries) that are in
// memory. POSIX reads /proc (process_memory_posix.cpp); Windows reads through the process handle
// (process_memory_win.cpp).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qap::test {

// The memory of process `pid` once it waits for input: a host that has answered a request waits
// only in its read of the next one, after it has wiped what it no longer needs. On POSIX the
// process's state tells when it sleeps, and its memory is read then. Windows does not show that
// state as simply: the memory is read again until `settled` accepts it or 10 seconds pass, and the
// last reading is returned. Throws when the memory cannot be read at all.
std::string memory_once_waiting(pid_t pid, const std::function<bool(const std::string&)>& settled);

}  // namespace qap::test
