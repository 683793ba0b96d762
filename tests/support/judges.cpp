// The shared judges: CMS signatures verified by OpenSSL against the test root, PKCS#12 files opened
// by PKCS12_parse.
#include "tests/support/judges.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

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

std::optional<std::string> der_of_base64(std::string_view b64) {
    try {
        return unb64(b64);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<VerifiedCms> verify_cms(std::string_view cms_b64) {
    const std::optional<std::string> der = der_of_base64(cms_b64);
    if (!der) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size())));
    X509StorePtr store = TestPki::get().trust_store();
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms || CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
        ERR_print_errors_fp(stderr);
        return std::nullopt;
    }
    X509BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
    if (sk_X509_num(signers.get()) != 1) return std::nullopt;
    X509* signer = sk_X509_value(signers.get(), 0);
    if (X509_up_ref(signer) != 1) return std::nullopt;
    VerifiedCms verified;
    verified.signer.reset(signer);
    X509StackPtr certs(CMS_get1_certs(cms.get()));
    verified.certificates = sk_X509_num(certs.get());
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out.get(), &bytes);
    verified.content.assign(bytes, static_cast<std::size_t>(n));
    return verified;
}

std::optional<std::string> verified_content(std::string_view cms_b64) {
    std::optional<VerifiedCms> verified = verify_cms(cms_b64);
    if (!verified) return std::nullopt;
    return std::move(verified->content);
}

std::optional<P12Contents> open_p12(std::string_view der, const std::string& password) {
    if (!load_providers()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return P12Contents{EvpPkeyPtr(key), X509Ptr(cert), X509StackPtr(ca)};
}

}  // namespace qap::test
