// Certificates for the host's requests and signature checks, by OpenSSL and the test PKI.
#include "tests/host/pki_checks.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "base/crypto/ossl.h"
#include "tests/support/test_pki.h"

namespace qap::test {

namespace {

// OpenSSL keeps the RC2 cipher of PKCS#12 certificate bags in its legacy provider; loading any
// provider explicitly ends the implicit use of "default", so both are held. They are unloaded by
// an exit handler registered after OpenSSL's own, so that it runs before OpenSSL cleans up.
ProviderPtr default_provider;
ProviderPtr legacy_provider;

void unload_providers() {
    legacy_provider.reset();
    default_provider.reset();
}

bool load_providers() {
    static const bool loaded = [] {
        default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
        legacy_provider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
        std::atexit(unload_providers);
        return default_provider && legacy_provider;
    }();
    return loaded;
}

}  // namespace

std::string fingerprint_hex(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

Issued issue_for(const std::string& p10_b64) {
    const TestPki& pki = TestPki::get();
    X509Ptr cert = pki.issue_cert(p10_b64);
    return {b64(pkcs7_der({cert.get(), pki.intermediate(), pki.root()})),
            fingerprint_hex(cert.get())};
}

std::optional<std::string> verified_content(const std::string& b64_cms,
                                            std::string* signer_fingerprint) {
    std::string der;
    try {
        der = unb64(b64_cms);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) return std::nullopt;
    X509StorePtr store = TestPki::get().trust_store();
    BioPtr out(BIO_new(BIO_s_mem()));
    if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
        return std::nullopt;
    }
    X509BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
    if (sk_X509_num(signers.get()) != 1) return std::nullopt;
    if (signer_fingerprint != nullptr)
        *signer_fingerprint = fingerprint_hex(sk_X509_value(signers.get(), 0));
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<std::size_t>(n));
}

std::optional<P12Contents> open_p12(const std::string& der, const std::string& password) {
    if (!load_providers()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1) return std::nullopt;
    return P12Contents{EvpPkeyPtr(key), X509Ptr(cert), X509StackPtr(ca)};
}

}  // namespace qap::test
