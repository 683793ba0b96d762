// Reading a host's memory on Windows: its committed writable regions, found with VirtualQueryEx
// and read with ReadProcessMemory through a handle opened for that.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "tests/support/process_memory.h"
#include "tests/support/win_handle.h"

namespace qap::test {

namespace {

constexpr DWORD writable =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// The bytes of the committed writable regions of `process`. Regions of a gibibyte or more are
// reserved address space and are left out.
std::string writable_memory(HANDLE process) {
    constexpr SIZE_T reserved = SIZE_T{1} << 30;
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto last = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    std::string bytes;
    MEMORY_BASIC_INFORMATION region{};
    while (at < last && ::VirtualQueryEx(process, reinterpret_cast<void*>(at), &region,
                                         sizeof region) == sizeof region) {
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        if (region.State == MEM_COMMIT && (region.Protect & writable) != 0 &&
            (region.Protect & PAGE_GUARD) == 0 && region.RegionSize < reserved) {
            for (SIZE_T offset = 0; offset < region.RegionSize; offset += system.dwPageSize) {
                const std::size_t from = bytes.size();
                bytes.resize(from + system.dwPageSize);
                SIZE_T got = 0;
                if (::ReadProcessMemory(process, reinterpret_cast<void*>(base + offset),
                                        bytes.data() + from, system.dwPageSize, &got) == 0) {
                    got = 0;
                }
                bytes.resize(from + got);
            }
        }
        at = base + region.RegionSize;
    }
    return bytes;
}

}  // namespace

std::string memory_once_waiting(pid_t pid, const std::function<bool(const std::string&)>& settled) {
    const Handle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    if (!process) throw std::runtime_error("cannot open the host to read its memory");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string memory = writable_memory(process.get());
        if (memory.empty()) throw std::runtime_error("cannot read the host's memory");
        if (settled(memory) || std::chrono::steady_clock::now() >= deadline) return memory;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qap::test
