// A Windows kernel handle held by the test helpers, closed when it goes (Windows builds only).
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace qap::test {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// CreateFileW, CreateNamedPipeW and their kind report failure as INVALID_HANDLE_VALUE, not null.
inline Handle adopt(HANDLE h) {
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace qap::test
