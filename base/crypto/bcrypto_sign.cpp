// CMS signing and certificate requests (module "crypto"): signatures with a credential's key, and
// the key pairs with PKCS#10 requests for new and renewed credentials.
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "base/core/assert.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pk.h"
#include "base/err/errh.h"
#include "bcrypto_internal.h"

namespace {

using qap::crypto::drain_errors;

// Embedded content signed as binary (no line-ending conversion), streamed, and without the S/MIME
// capabilities attribute.
constexpr unsigned cms_flags = CMS_STREAM | CMS_NOSMIMECAP | CMS_BINARY;

constexpr const char* cuv_oid = "1.2.36.1.333.1";

// The private extension that carries the business number, registered once with OpenSSL.
int cuv_nid() {
    int nid = OBJ_txt2nid(cuv_oid);
    if (nid == NID_undef) nid = OBJ_create(cuv_oid, "cuv", "cuv Extension");
    return nid;
}

qap::EvpPkeyPtr generate_rsa(int bits) {
    auto kctx = qap::owned<EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    auto exponent = qap::owned<BN_free>(BN_new());
    EVP_PKEY* key = nullptr;
    if (!kctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(kctx.get(), &key) != 1) {
        EVP_PKEY_free(key);
        return {};
    }
    return qap::EvpPkeyPtr(key);
}

bool add_entry(X509_NAME* name, int nid, const std::string& value) {
    return value.size() <= INT_MAX &&
           X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

std::string text_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

// The subject of a new credential's request, in the order the issuing service expects.
bool build_subject(X509_NAME* name, const char* type, const char* cuv, const char* name1,
                   const char* name2, const char* personId) {
    std::string org = text_or_empty(cuv);
    if (type != nullptr && std::strcmp(type, "U") == 0) {
        return add_entry(name, NID_commonName, text_or_empty(name1) + " " + text_or_empty(name2)) &&
               add_entry(name, NID_dnQualifier, text_or_empty(personId)) &&
               add_entry(name, NID_organizationName, org) && add_entry(name, NID_countryName, "AU");
    }
    if (type != nullptr && std::strcmp(type, "D") == 0) {
        return add_entry(name, NID_dnQualifier, "KRN") &&
               add_entry(name, NID_commonName, text_or_empty(name1)) &&
               add_entry(name, NID_organizationName, org) && add_entry(name, NID_countryName, "AU");
    }
    return true;
}

// The business-number extension: non-critical, its value the DER of an IA5String.
qap::X509ExtensionPtr cuv_extension(const char* cuv) {
    std::string number = text_or_empty(cuv);
    auto ia5 = qap::owned<ASN1_STRING_free>(ASN1_STRING_type_new(V_ASN1_IA5STRING));
    if (!ia5 || number.size() > INT_MAX ||
        ASN1_STRING_set(ia5.get(), number.data(), static_cast<int>(number.size())) != 1) {
        return {};
    }
    unsigned char* der = nullptr;
    int n = i2d_ASN1_IA5STRING(ia5.get(), &der);
    auto held = qap::owned<qap::ossl::free_openssl_text>(reinterpret_cast<char*>(der));
    auto value = qap::owned<ASN1_OCTET_STRING_free>(ASN1_OCTET_STRING_new());
    if (n <= 0 || !value || ASN1_OCTET_STRING_set(value.get(), der, n) != 1) return {};
    return qap::X509ExtensionPtr(X509_EXTENSION_create_by_NID(nullptr, cuv_nid(), 0, value.get()));
}

bool add_extension(X509_REQ* req, qap::X509ExtensionPtr ext) {
    qap::X509ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!ext || !exts || sk_X509_EXTENSION_push(exts.get(), ext.get()) <= 0) return false;
    static_cast<void>(ext.release());  // the list owns it now
    return X509_REQ_add_extensions(req, exts.get()) == 1;
}

std::optional<std::string> request_der(X509_REQ* req) {
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req, &der);
    auto held = qap::owned<qap::ossl::free_openssl_text>(reinterpret_cast<char*>(der));
    if (n <= 0) return std::nullopt;
    return std::string(held.get(), static_cast<std::size_t>(n));
}

void replace(qap_String** slot, std::string text) {
    QAP_ASSERT(slot != NULL);
    *slot = qap_str_free(*slot);
    qap_str_create(slot, std::move(text), 1);
}

// Protects the new key under `pk` with the Base64 salt and places it in `p8out`; false when the
// salt does not decode or the key cannot be protected, which the request functions answer with 0.
bool protect_new_key(qap_Ctx* ctx, EVP_PKEY* key, qap_Pk* pk, const qap_String* salt,
                     qap_String** p8out) {
    std::optional<std::string> salt_bytes = qap::crypto::unbase64(qap::view(salt));
    if (!salt_bytes) return false;
    auto encrypted = qap::crypto::encrypt_key(ctx, key, *salt_bytes, pk);
    if (!encrypted) return false;
    replace(p8out, std::move(encrypted->b64));
    return true;
}

}  // namespace

namespace qap {

StringPtr cms_sign(qap_Ctx* ctx, EVP_PKEY* key, X509* signer, STACK_OF(X509) * extra,
                   std::string_view data) {
    if (data.size() > INT_MAX) return {};
    auto in = owned<BIO_free_all>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    auto out = owned<BIO_free_all>(BIO_new(BIO_s_mem()));
    CmsPtr cms(in && out ? CMS_sign(signer, key, extra, in.get(), cms_flags) : nullptr);
    if (!cms || i2d_CMS_bio_stream(out.get(), cms.get(), in.get(), cms_flags) != 1) {
        drain_errors(ctx, "qap_crypto_sign");
        return {};
    }
    char* bytes = nullptr;
    long n = BIO_get_mem_data(out.get(), &bytes);
    if (n <= 0) return {};
    StringPtr b64;
    qap_str_create(qap::out(b64),
                   crypto::base64(std::string_view(bytes, static_cast<std::size_t>(n))), 1);
    return b64;
}

}  // namespace qap

namespace {

qap::StringPtr sign_with(qap_Ctx* ctx, const qap_Crypto* crypto, EVP_PKEY* key, const void* data,
                         std::size_t len) {
    qap::X509BorrowedStackPtr extra = qap::crypto::chain_after_usercert(crypto);
    if (!extra) return {};
    return qap::cms_sign(ctx, key, crypto->usercert, extra.get(),
                         std::string_view(static_cast<const char*>(data), len));
}

}  // namespace

qap::StringPtr qap_crypto_sign(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* pk, const void* data,
                               std::size_t len) {
    QAP_ASSERT(crypto != NULL && crypto->certchain != NULL && crypto->pksig != NULL);
    qap::EvpPkeyPtr key = qap::crypto::open_key(ctx, crypto->pksig.get(), pk);
    if (!key) return {};
    return sign_with(ctx, crypto, key.get(), data, len);
}

qap::StringPtr qap_crypto_sign_checked(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* pk,
                                       const void* data, std::size_t len, bool& opened) {
    QAP_ASSERT(crypto != NULL);
    opened = false;
    qap::crypto::setcrypto(ctx, crypto);
    // Opening the key is most of the cost of a signature; it is done once.
    qap::EvpPkeyPtr key = qap::crypto::open_key(ctx, crypto->pksig.get(), pk);
    if (!key) return {};
    opened = true;
    return sign_with(ctx, crypto, key.get(), data, len);
}

int qap_crypto_generateP10new(qap_Ctx* ctx, int keylen, const char* type, const char* cuv,
                              const char* name1, const char* name2, const char* personId,
                              qap_Pk* pk, const qap_String* salt, qap_String** p10out,
                              qap_String** p8out) {
    QAP_ASSERT(pk != NULL && p10out != NULL && p8out != NULL);
    const char* fn = "qap_crypto_generateP10new";
    qap::EvpPkeyPtr key = generate_rsa(keylen);
    auto req = qap::owned<X509_REQ_free>(X509_REQ_new());
    auto subject = qap::owned<X509_NAME_free>(X509_NAME_new());
    bool built = key && req && subject && X509_REQ_set_version(req.get(), 0) == 1 &&
                 X509_REQ_set_pubkey(req.get(), key.get()) == 1 &&
                 build_subject(subject.get(), type, cuv, name1, name2, personId) &&
                 X509_REQ_set_subject_name(req.get(), subject.get()) == 1 &&
                 add_extension(req.get(), cuv_extension(cuv)) &&
                 X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
    std::optional<std::string> der = built ? request_der(req.get()) : std::nullopt;
    if (!der) {
        drain_errors(ctx, fn);
        return 0;
    }
    replace(p10out, qap::crypto::base64(*der));
    const bool protected_key = protect_new_key(ctx, key.get(), pk, salt, p8out);
    drain_errors(ctx, fn);
    return protected_key ? 1 : 0;
}

int qap_crypto_generateP10(qap_Ctx* ctx, int keylen, qap_Crypto* current, qap_Pk* pk,
                           const qap_String* salt, qap_String** p10out, qap_String** p8out) {
    QAP_ASSERT(current != NULL && current->usercert != NULL && current->pksig != NULL);
    QAP_ASSERT(pk != NULL && p10out != NULL && p8out != NULL);
    const char* fn = "qap_crypto_generateP10";
    qap::EvpPkeyPtr key = generate_rsa(keylen);
    if (!key) {
        drain_errors(ctx, fn);
        return 0;
    }
    qap::EvpPkeyPtr current_key = qap::crypto::open_key(ctx, current->pksig.get(), pk);
    if (!current_key) return 0;
    auto req = qap::owned<X509_REQ_free>(X509_REQ_new());
    bool built =
        req && X509_REQ_set_version(req.get(), 0) == 1 &&
        X509_REQ_set_pubkey(req.get(), key.get()) == 1 &&
        X509_REQ_set_subject_name(req.get(), X509_get_subject_name(current->usercert)) == 1;
    int at = X509_get_ext_by_NID(current->usercert, cuv_nid(), -1);
    if (built && at >= 0) {
        built = add_extension(
            req.get(),
            qap::X509ExtensionPtr(X509_EXTENSION_dup(X509_get_ext(current->usercert, at))));
    }
    built = built && X509_REQ_sign(req.get(), key.get(), EVP_sha1()) > 0;
    std::optional<std::string> der = built ? request_der(req.get()) : std::nullopt;
    qap::X509BorrowedStackPtr extra = qap::crypto::chain_after_usercert(current);
    qap::StringPtr signed_request =
        der && extra ? qap::cms_sign(ctx, current_key.get(), current->usercert, extra.get(), *der)
                     : nullptr;
    if (!signed_request) {
        drain_errors(ctx, fn);
        return 0;
    }
    replace(p10out, std::string(qap::view(signed_request.get())));
    const bool protected_key = protect_new_key(ctx, key.get(), pk, salt, p8out);
    drain_errors(ctx, fn);
    return protected_key ? 1 : 0;
}
