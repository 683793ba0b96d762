// Wiping memory that held a secret (platform.h), the same on every platform.
#include <openssl/crypto.h>

#include <cstring>

#include "base/platform/platform.h"

namespace qap::platform {

void wipe(void* p, std::size_t n, unsigned char fill) noexcept {
    if (p == nullptr || n == 0) return;
    if (fill == 0) {
        OPENSSL_cleanse(p, n);
        return;
    }
    // OPENSSL_cleanse writes only zeros. The fill byte is stored with memset, and the compiler must
    // assume the memory is read after the stores, so it cannot drop them as stores to memory about
    // to be released.
    std::memset(p, fill, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace qap::platform
