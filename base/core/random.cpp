// Random bytes and pseudo-GUIDs.
#include "base/core/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// A fixed block mixed into the generator before every draw. It adds no secret; OpenSSL seeds
// itself from the operating system, and RAND_status tells whether that worked.
constexpr std::array<unsigned char, 4096> make_seed_block() {
    std::array<unsigned char, 4096> block{};
    unsigned v = 0x9E3779B9u;
    for (auto& b : block) {
        v ^= v << 13;
        v ^= v >> 17;
        v ^= v << 5;
        b = static_cast<unsigned char>(v >> 24);
    }
    return block;
}
constexpr auto seed_block = make_seed_block();

}  // namespace

namespace qap {

std::optional<Secret> random_bytes(std::size_t count) {
    RAND_seed(seed_block.data(), static_cast<int>(seed_block.size()));
    if (RAND_status() != 1) return std::nullopt;
    Secret bytes(count);
    for (std::size_t done = 0; done < count;) {
        std::size_t piece = std::min<std::size_t>(count - done, 4096);
        if (RAND_bytes(bytes.bytes() + done, static_cast<int>(piece)) != 1) return std::nullopt;
        done += piece;
    }
    return bytes;
}

}  // namespace qap

std::optional<std::string> qap_new_pseudo_guid(qap_Ctx* ctx) {
    (void)ctx;
    std::optional<qap::Secret> bytes = qap::random_bytes(16);
    if (!bytes) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes->bytes()[i]);
        text += hex;
    }
    return text;
}
