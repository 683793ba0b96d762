// Reading a host's memory on Linux: its state from /proc/<pid>/stat, its private writable mappings
// from /proc/<pid>/maps, the pages present or swapped out from /proc/<pid>/pagemap, their bytes
// from /proc/<pid>/mem.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"

namespace qap::test {

namespace {

// Waits until process `pid` sleeps.
void wait_until_waiting(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end != std::string::npos && stat.compare(end, 3, ") S") == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the host does not come to wait for a request");
}

// A file descriptor, closed when it goes out of scope.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// The bytes of the private writable mappings of process `pid` that are in memory or swapped out.
// A page never touched holds nothing and is not read, since reading it would make the kernel back
// it; mappings of a gibibyte or more are reserved address space (AddressSanitizer's shadow) and are
// left out.
std::string writable_memory(pid_t pid) {
    constexpr std::uint64_t reserved = std::uint64_t{1} << 30;
    constexpr std::uint64_t present_or_swapped = std::uint64_t{3} << 62;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    const Descriptor mem(::open((proc + "/mem").c_str(), O_RDONLY));
    const Descriptor pagemap(::open((proc + "/pagemap").c_str(), O_RDONLY));
    if (!maps || mem.fd < 0 || pagemap.fd < 0) {
        throw std::runtime_error("cannot read the host's memory");
    }
    std::string bytes;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        fields >> range >> perms;
        if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        const std::size_t dash = range.find('-');
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - start >= reserved) continue;
        std::vector<std::uint64_t> pages((end - start) / page);
        const std::size_t table = pages.size() * sizeof(std::uint64_t);
        const auto entry = static_cast<off_t>(start / page * sizeof(std::uint64_t));
        if (::pread(pagemap.fd, pages.data(), table, entry) != static_cast<ssize_t>(table)) {
            continue;
        }
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if ((pages[i] & present_or_swapped) == 0) continue;
            const std::size_t at = bytes.size();
            bytes.resize(at + page);
            const ssize_t n =
                ::pread(mem.fd, bytes.data() + at, page, static_cast<off_t>(start + i * page));
            bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    }
    return bytes;
}

}  // namespace

std::string memory_once_waiting(pid_t pid,
                                const std::function<bool(const std::string&)>& /*settled*/) {
    wait_until_waiting(pid);
    return writable_memory(pid);
}

}  // namespace qap::test
