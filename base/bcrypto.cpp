// Cryptography of the base library (module "crypto").
#include "base/bcrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/platform.h"

namespace {

qap::LogModule mod("qapbase", "crypto", 0x400);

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

enum class RandomKind { guid, salt };

std::optional<std::string> random_text(std::size_t count, RandomKind kind) {
    RAND_seed(seed_block.data(), static_cast<int>(seed_block.size()));
    if (RAND_status() != 1) return std::nullopt;
    std::vector<unsigned char> bytes(count);
    for (std::size_t done = 0; done < count;) {
        std::size_t piece = std::min<std::size_t>(count - done, 4096);
        if (RAND_bytes(bytes.data() + done, static_cast<int>(piece)) != 1) return std::nullopt;
        done += piece;
    }
    std::string text;
    if (kind == RandomKind::guid) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            text += hex;
        }
    } else {
        text.resize(4 * ((bytes.size() + 2) / 3));
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
        text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    }
    qap::platform::wipe(bytes.data(), bytes.size());
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

int qap__crypto_init() {
    static bool done = false;
    if (!done) {
        done = true;
        mod.enroll();
    }
    return 0;
}

void qap__crypto_deinit() {}

std::optional<std::string> qap_new_pseudo_guid(qap_Ctx* ctx) {
    (void)ctx;
    return random_text(16, RandomKind::guid);
}

std::optional<std::string> qap_new_salt(qap_Ctx* ctx) {
    (void)ctx;
    return random_text(20, RandomKind::salt);
}
