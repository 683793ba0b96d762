// The OpenSSL version shim (OpenSSL 3.0).
#include "bcrypto_shim.h"

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "base/crypto/ossl.h"

namespace {

// Once a provider is loaded explicitly OpenSSL no longer falls back to "default" by itself, so
// it is held here from set-up to tear-down, and "legacy" from its first use to tear-down.
qap::ProviderPtr default_provider;
qap::ProviderPtr legacy_provider;

}  // namespace

bool bcshim_init() {
    static bool unload_at_exit = false;
    if (!default_provider) default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    // A process that ends without the tear-down must still unload them, and before OpenSSL's own
    // exit handler frees what they refer to: exit handlers run in reverse order of registration,
    // and OpenSSL registered its handler when the first provider was loaded.
    if (!unload_at_exit) unload_at_exit = std::atexit(bcshim_deinit) == 0;
    return default_provider != nullptr;
}

bool bcshim_load_legacy() {
    if (!legacy_provider) legacy_provider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    return legacy_provider != nullptr;
}

void bcshim_deinit() {
    legacy_provider.reset();
    default_provider.reset();
}

int bcshim_X509_SIG_get_nid(const X509_SIG* sig) {
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    if (alg == nullptr) return NID_undef;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return OBJ_obj2nid(obj);
}

X509_SIG* bcshim_PKCS8_encrypt_pbe2(int prf_nid, const EVP_CIPHER* cipher, const char* pass,
                                    int passlen, const unsigned char* salt, int saltlen, int iter,
                                    const PKCS8_PRIV_KEY_INFO* p8inf) {
    if (cipher == nullptr || pass == nullptr || p8inf == nullptr || iter < 1) return nullptr;
    // OpenSSL reads a default-sized salt from a present pointer with length 0; an empty salt is
    // passed as absent, which makes OpenSSL draw a random one instead.
    auto* salt_bytes = saltlen > 0 ? const_cast<unsigned char*>(salt) : nullptr;
    auto alg = qap::owned<X509_ALGOR_free>(
        PKCS5_pbe2_set_iv(cipher, iter, salt_bytes, saltlen > 0 ? saltlen : 0, nullptr, prf_nid));
    if (!alg) return nullptr;
    X509_SIG* sig =
        PKCS8_set0_pbe(pass, passlen, const_cast<PKCS8_PRIV_KEY_INFO*>(p8inf), alg.get());
    if (sig != nullptr) static_cast<void>(alg.release());  // the algorithm now belongs to `sig`
    return sig;
}
