// PBE parameter sets (module "pbe").
#include "base/crypto/pbe.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/log/log.h"

struct qap_Pbe {
    std::optional<std::string> str;  // present exactly when hmac > 0
    int hmac = 0;
    int enc = 0;
    int iter = 1024;
};

namespace {

qap::LogModule mod("qapbase", "pbe", 0x20000);

constexpr int pbe_iterations = 1024;

struct Prefixes {
    const char* name;
    const char* digits;
    int value;
};

// Matching is by prefix, so the canonical digit forms read back as themselves and trailing text
// is ignored ("SHA256-foo" is 256).
constexpr Prefixes digests[] = {
    {"sha1", "1", 1},       {"sha224", "224", 224}, {"sha256", "256", 256},
    {"sha384", "384", 384}, {"sha512", "512", 512},
};
constexpr Prefixes ciphers[] = {
    {"3des", "3", 3},
    {"aes128", "128", 128},
    {"aes192", "192", 192},
    {"aes256", "256", 256},
};

template <std::size_t N>
int match(const char* text, const Prefixes (&table)[N]) {
    for (const Prefixes& p : table) {
        if (qap_strstartswithi(text, p.name) || qap_strstartswithi(text, p.digits)) return p.value;
    }
    return 0;
}

}  // namespace

int qap__pbe_init() {
    mod.enroll();
    return 0;
}

void qap__pbe_deinit() {}

qap_Pbe* qap_pbe_create(qap_Ctx* ctx, qap_Pbe** out, const char* mode) {
    (void)ctx;
    QAP_ASSERT_EMPTY_OUT(out);
    auto pbe = std::make_unique<qap_Pbe>();
    qap_pbe_set(pbe.get(), mode);
    *out = pbe.release();
    return *out;
}

qap_Pbe* qap_pbe_free(qap_Pbe* pbe) {
    delete pbe;
    return nullptr;
}

int qap_pbe_hmac(const qap_Pbe* pbe) {
    return QAP_PRESENT(pbe)->hmac;
}
int qap_pbe_enc(const qap_Pbe* pbe) {
    return QAP_PRESENT(pbe)->enc;
}
int qap_pbe_iter(const qap_Pbe* pbe) {
    return QAP_PRESENT(pbe)->iter;
}

const char* qap_pbe_str(const qap_Pbe* pbe) {
    return QAP_PRESENT(pbe)->str ? pbe->str->c_str() : nullptr;
}

int qap_pbe_set(qap_Pbe* pbe, const char* mode) {
    QAP_ASSERT(pbe != NULL);
    if (mode == nullptr ? !pbe->str : pbe->str && *pbe->str == mode) return 0;
    pbe->iter = pbe_iterations;
    if (mode == nullptr || *mode == '\0') {
        pbe->str.reset();
        pbe->hmac = 0;
        pbe->enc = 0;
        return 1;
    }
    pbe->hmac = match(mode, digests);
    // A slash with nothing after it leaves the cipher as it was.
    if (const char* slash = std::strchr(mode, '/'); slash != nullptr && slash[1] != '\0') {
        pbe->enc = match(slash + 1, ciphers);
    }
    pbe->str.reset();
    if (pbe->hmac > 0) {
        pbe->str = std::to_string(pbe->hmac);
        if (pbe->enc > 0) *pbe->str += "/" + std::to_string(pbe->enc);
    }
    return 1;
}

int qap_pbe_isPbe2(const qap_Pbe* pbe) {
    return pbe->str ? 1 : 0;
}
