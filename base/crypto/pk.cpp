// Password keys (module "pk").
#include "base/crypto/pk.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/core/assert.h"
#include "base/core/secret.h"
#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pbe.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"

struct qap_Pk {
    const char* rpwd = nullptr;  // borrowed from the caller
    qap::StringPtr salt;
    std::optional<qap::Secret> dpwd;
    // Which password `dpwd` was derived from: a digest of a per-key random nonce and that password,
    // so the cached passphrase is used only for the password that produced it. Absent when the
    // digest could not be computed, which matches no password.
    std::array<unsigned char, 16> nonce{};
    std::optional<qap::Secret> dpwd_source;
    qap::PbePtr pbe;

    void forget_dpwd() {
        dpwd.reset();
        dpwd_source.reset();
    }
};

namespace {

qap::LogModule mod("qapbase", "pk", 0x40000);

// The fixed parameters of the passphrase derivation; stored keys depend on them.
constexpr int dpwd_iterations = 10000;
constexpr int dpwd_bytes = 50;
constexpr int dpwd_prf = 256;

// The digest that ties a derived passphrase to the password it came from; absent when it cannot
// be computed.
std::optional<qap::Secret> source_of(const qap_Pk* pk, const char* rpwd) {
    qap::Secret digest(32);
    qap::EvpMdCtxPtr md(EVP_MD_CTX_new());
    unsigned int len = 0;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), pk->nonce.data(), pk->nonce.size()) != 1 ||
        EVP_DigestUpdate(md.get(), rpwd, std::strlen(rpwd)) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest.bytes(), &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
}

bool derived_from(const qap_Pk* pk, const char* rpwd) {
    if (!pk->dpwd) return false;
    const std::optional<qap::Secret> source = source_of(pk, rpwd);
    return source && pk->dpwd_source &&
           CRYPTO_memcmp(source->bytes(), pk->dpwd_source->bytes(), source->size()) == 0;
}

qap::PbePtr copy_of(qap_Ctx* ctx, const qap_Pbe* pbe) {
    QAP_ASSERT(pbe != NULL);
    qap::PbePtr copy;
    qap_pbe_create(ctx, qap::out(copy), qap_pbe_str(pbe));
    return copy;
}

}  // namespace

int qap__pk_init() {
    mod.enroll();
    return 0;
}

void qap__pk_deinit() {}

qap_Pk* qap_pk_create(qap_Ctx* ctx, qap_Pk** out, const char* rpwd, const char* b64salt,
                      const qap_Pbe* pbe) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(rpwd != NULL && *rpwd != '\0');
    QAP_ASSERT(pbe != NULL);
    auto pk = std::make_unique<qap_Pk>();
    pk->rpwd = rpwd;
    if (RAND_bytes(pk->nonce.data(), static_cast<int>(pk->nonce.size())) != 1) ERR_clear_error();
    const char* salt = b64salt != nullptr ? b64salt : "";
    if (qap_base64decode_array(ctx, qap::out(pk->salt), salt, std::strlen(salt)) != 0) {
        qap::raise(ctx, mod, "qap_pk_create", __LINE__, QAP_ERR_CRYPTO, "Cannot decode salt.");
    }
    pk->pbe = copy_of(ctx, pbe);
    *out = pk.release();
    return *out;
}

qap_Pk* qap_pk_free(qap_Pk* pk) {
    delete pk;
    return nullptr;
}

const char* qap_pk_rpwd(const qap_Pk* pk) {
    return QAP_PRESENT(pk)->rpwd;
}

const char* qap_pk_dpwd(qap_Ctx* ctx, qap_Pk* pk) {
    QAP_PRESENT(pk);
    QAP_ASSERT(pk->rpwd != NULL);
    if (!derived_from(pk, pk->rpwd)) {
        pk->forget_dpwd();
        pk->dpwd =
            qap_crypto_kdf(ctx, pk->rpwd, pk->salt.get(), dpwd_iterations, dpwd_bytes, dpwd_prf);
        pk->dpwd_source = source_of(pk, pk->rpwd);
    }
    return pk->dpwd->c_str();
}

const char* qap_pk_pwd(qap_Ctx* ctx, qap_Pk* pk) {
    return qap_pk_isPbe2(QAP_PRESENT(pk)) ? qap_pk_dpwd(ctx, pk) : pk->rpwd;
}

void qap_pk_rpwd_set(qap_Pk* pk, const char* rpwd) {
    QAP_PRESENT(pk)->rpwd = rpwd;
}

void qap_pk_pbe_set(qap_Ctx* ctx, qap_Pk* pk, const qap_Pbe* pbe) {
    QAP_PRESENT(pk)->pbe = copy_of(ctx, pbe);
}

const qap_Pbe* qap_pk_pbe(const qap_Pk* pk) {
    return QAP_PRESENT(pk)->pbe.get();
}

const qap_String* qap_pk_salt(const qap_Pk* pk) {
    return QAP_PRESENT(pk)->salt.get();
}

int qap_pk_isPbe2(const qap_Pk* pk) {
    return qap_pbe_isPbe2(QAP_PRESENT(pk)->pbe.get());
}
