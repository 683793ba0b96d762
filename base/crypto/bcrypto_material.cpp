// Credential material (module "crypto"): a certificate chain, a password-protected private key and
// a salt, decoded lazily, with the password check, the password change and the exports.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/core/assert.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "bcrypto_internal.h"
#include "bcrypto_shim.h"

namespace {

using qap::crypto::drain_errors;
using qap::crypto::mod;

// Decodes `obj.raw` from `obj.b64` when it is missing; raises QAP_ERR_B64 with `msg` when nothing
// can be decoded.
void decode(qap_Ctx* ctx, qap_CryptoObj& obj, const char* msg) {
    if (obj.raw) return;
    if (qap_base64decode(nullptr, qap::out(obj.raw), obj.b64.get()) != 0) {
        qap::raise(ctx, mod, "_setcrypto", __LINE__, QAP_ERR_B64, msg);
    }
}

// The certificate list of a signed (or signed-and-enveloped) PKCS#7; absent for any other type.
STACK_OF(X509) * certificates_of(PKCS7* p7) {
    if (PKCS7_type_is_signed(p7)) return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
    if (PKCS7_type_is_signedAndEnveloped(p7)) {
        return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
    }
    return nullptr;
}

void extractp7certs(qap_Ctx* ctx, qap_Crypto* c) {
    std::string_view der = qap::view(c->p7.raw.get());
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    c->certchain = nullptr;
    c->usercert = c->secondcert = c->rootcert = nullptr;
    c->pkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!c->pkcs7) {
        drain_errors(ctx, "_extractp7certs");
        qap::raise(ctx, mod, "_extractp7certs", __LINE__, QAP_ERR_UNKNOWN,
                   "Failed to convert to P7 certificate");
    }
    c->certchain = certificates_of(c->pkcs7.get());
    if (c->certchain != nullptr) {
        int n = sk_X509_num(c->certchain);
        if (n > 0) c->usercert = sk_X509_value(c->certchain, 0);
        if (n > 1) c->secondcert = sk_X509_value(c->certchain, 1);
        if (n > 2) c->rootcert = sk_X509_value(c->certchain, 2);
    }
}

bool is_decoded(const qap_Crypto* c) {
    return c->certchain != nullptr && c->pksig;
}

// Decodes the material for an operation that answers absent or 0 instead of raising: a decoding
// failure is raised and trapped here, so that its error stays recorded on the context for the
// caller to act on.
bool decoded_or_recorded(qap_Ctx* ctx, qap_Crypto* c) {
    if (is_decoded(c)) return true;
    return qap::trap(ctx, [&] { qap::crypto::setcrypto(ctx, c); }) == 0;
}

// The scheme identifier of a key encryption: the PKCS#12 triple-DES scheme for a legacy set, else
// the PBKDF2 PRF of PBES2.
int scheme_nid(int hmac) {
    switch (hmac) {
        case 0:
            return NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        case 1:
            return NID_hmacWithSHA1;
        case 224:
            return NID_hmacWithSHA224;
        case 256:
            return NID_hmacWithSHA256;
        case 384:
            return NID_hmacWithSHA384;
        case 512:
            return NID_hmacWithSHA512;
        default:
            return NID_undef;
    }
}

const EVP_CIPHER* pbes2_cipher(int enc) {
    switch (enc) {
        case 3:
            return EVP_des_ede3_cbc();
        case 128:
            return EVP_aes_128_cbc();
        case 192:
            return EVP_aes_192_cbc();
        case 256:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

template <class T>
std::optional<std::string> der_of(const T* item, int (*i2d)(const T*, unsigned char**)) {
    int n = item != nullptr ? i2d(item, nullptr) : 0;
    if (n <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d(item, &p) != n) return std::nullopt;
    return der;
}

// Salt bytes as OpenSSL takes them: an empty salt as absent, since OpenSSL reads a default-sized
// salt from a present pointer of length 0.
unsigned char* salt_ptr(std::string_view salt) {
    return salt.empty() ? nullptr
                        : reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data()));
}

// "YYYY-MM-DDTHH:MM:SS+10:00": the keystore's form of a certificate time. The digits are UTC; the
// suffix is fixed by the keystore format. Two-digit years follow X.509 (50-99 are 19xx).
std::optional<std::string> fix_time(qap_Ctx* ctx, const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        drain_errors(ctx, "_fix_time");
        return std::nullopt;
    }
    char text[64];
    int n =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+10:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n != 25) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

// The first value of a subject attribute in UTF-8, cut to at most `size` - 1 bytes.
std::string subject_attribute(qap_Ctx* ctx, const X509* cert, int nid, std::size_t size) {
    if (cert == nullptr || size == 0) return {};
    const X509_NAME* name = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0) {
        drain_errors(ctx, "_subject_attribute");
        return {};
    }
    auto held = qap::owned<qap::ossl::free_openssl_text>(reinterpret_cast<char*>(utf8));
    std::string_view text(held.get(), static_cast<std::size_t>(n));
    // Cut at a character boundary: half a UTF-8 sequence would make the text invalid for the
    // XML and JSON it ends up in.
    std::size_t cut = std::min(text.size(), size - 1);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut));
}

std::optional<std::string> read_name(qap_Ctx* ctx, qap_Crypto* c, X509* qap_Crypto::*which, int nid,
                                     std::size_t size) {
    if (c == nullptr || !decoded_or_recorded(ctx, c)) return std::nullopt;
    return subject_attribute(ctx, c->*which, nid, size);
}

qap::StringPtr text_string(std::string text) {
    qap::StringPtr s;
    qap_str_create(qap::out(s), std::move(text), 1);
    return s;
}

qap::StringPtr bytes_string(std::string bytes) {
    qap::StringPtr s;
    qap_str_create(qap::out(s), std::move(bytes), 0);
    return s;
}

qap_Crypto* adopt(qap_Crypto** out, qap::StringPtr p7, qap::StringPtr p8, qap::StringPtr salt) {
    QAP_ASSERT_EMPTY_OUT(out);
    auto c = std::make_unique<qap_Crypto>();
    c->p7.b64 = std::move(p7);
    c->p8.b64 = std::move(p8);
    c->salt.b64 = std::move(salt);
    *out = c.release();
    return *out;
}

}  // namespace

namespace qap::crypto {

void setcrypto(qap_Ctx* ctx, qap_Crypto* c) {
    const char* fn = "_setcrypto";
    QAP_ASSERT(c != NULL);
    if (is_decoded(c)) return;
    decode(ctx, c->salt, "Failed to decode salt");
    decode(ctx, c->p7, "Failed to decode p7");
    decode(ctx, c->p8, "Failed to decode p8");
    if (c->certchain == nullptr) {
        extractp7certs(ctx, c);
        if (c->certchain == nullptr) {
            qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_P7, "Failed to extract cert chain from p7");
        }
    }
    if (!c->pksig) {
        std::string_view der = qap::view(c->p8.raw.get());
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        c->pksig.reset(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
        if (!c->pksig) {
            drain_errors(ctx, fn);
            qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_P8, "Failed to extract p8 (privatekey)");
        }
    }
}

EvpPkeyPtr open_key(qap_Ctx* ctx, const X509_SIG* sig, qap_Pk* pk) {
    QAP_ASSERT(sig != NULL && pk != NULL);
    if (qap_pk_rpwd(pk) == nullptr) return {};
    // The key's own scheme decides, not the keystore's current mode.
    const char* pwd = bcshim_X509_SIG_get_nid(sig) == NID_pbe_WithSHA1And3_Key_TripleDES_CBC
                          ? qap_pk_rpwd(pk)
                          : qap_pk_dpwd(ctx, pk);
    // The decrypted key stays in OpenSSL's own structures, which clear the key's bytes when they
    // are freed; no buffer of ours holds them.
    auto info = owned<PKCS8_PRIV_KEY_INFO_free>(
        PKCS8_decrypt(sig, pwd, static_cast<int>(std::strlen(pwd))));
    EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!key) drain_errors(ctx, "_getpkey");
    return key;
}

std::optional<EncryptedKey> encrypt_key(qap_Ctx* ctx, EVP_PKEY* key, std::string_view salt,
                                        qap_Pk* pk) {
    const char* fn = "_encrypt_pkey";
    const qap_Pbe* pbe = qap_pk_pbe(pk);
    QAP_ASSERT(pbe != NULL);
    int nid = scheme_nid(qap_pbe_hmac(pbe));
    const EVP_CIPHER* cipher = pbes2_cipher(qap_pbe_enc(pbe));
    bool pbe2 = qap_pbe_isPbe2(pbe) != 0;
    if (nid == NID_undef || (pbe2 && cipher == nullptr) || salt.size() > INT_MAX) {
        return std::nullopt;
    }
    const char* pwd = qap_pk_pwd(ctx, pk);
    if (pwd == nullptr) return std::nullopt;
    // Cleared by OpenSSL when freed, as in open_key.
    auto info = owned<PKCS8_PRIV_KEY_INFO_free>(EVP_PKEY2PKCS8(key));
    EncryptedKey result;
    if (info) {
        int pwdlen = static_cast<int>(std::strlen(pwd));
        int saltlen = static_cast<int>(salt.size());
        int iter = qap_pbe_iter(pbe);
        result.sig.reset(pbe2 ? bcshim_PKCS8_encrypt_pbe2(nid, cipher, pwd, pwdlen, salt_ptr(salt),
                                                          saltlen, iter, info.get())
                              : PKCS8_encrypt(nid, nullptr, pwd, pwdlen, salt_ptr(salt), saltlen,
                                              iter, info.get()));
    }
    std::optional<std::string> der = der_of<X509_SIG>(result.sig.get(), i2d_X509_SIG);
    if (!der) {
        drain_errors(ctx, fn);
        return std::nullopt;
    }
    result.b64 = base64(*der);
    result.der = std::move(*der);
    return result;
}

X509BorrowedStackPtr chain_after_usercert(const qap_Crypto* c) {
    X509BorrowedStackPtr extra(sk_X509_new_null());
    if (!extra) return extra;
    for (int i = 1; i < sk_X509_num(c->certchain); ++i) {
        if (sk_X509_push(extra.get(), sk_X509_value(c->certchain, i)) <= 0) return {};
    }
    return extra;
}

}  // namespace qap::crypto

qap_Crypto* qap_crypto_create(qap_Ctx* ctx, qap_Crypto** out, const char* b64p7, const char* b64p8,
                              const char* b64salt) {
    (void)ctx;
    QAP_ASSERT(b64p7 != NULL && b64p8 != NULL && b64salt != NULL);
    return adopt(out, text_string(b64p7), text_string(b64p8), text_string(b64salt));
}

qap_Crypto* qap_crypto_create_ref(qap_Ctx* ctx, qap_Crypto** out, std::string b64p7,
                                  std::string b64p8, std::string b64salt) {
    (void)ctx;
    return adopt(out, text_string(std::move(b64p7)), text_string(std::move(b64p8)),
                 text_string(std::move(b64salt)));
}

qap_Crypto* qap_crypto_createstr_ref(qap_Ctx* ctx, qap_Crypto** out, qap_String* b64p7,
                                     qap_String* b64p8, qap_String* b64salt) {
    (void)ctx;
    qap::StringPtr p7(b64p7), p8(b64p8), salt(b64salt);
    QAP_ASSERT(b64p7 != NULL && b64p8 != NULL && b64salt != NULL);
    return adopt(out, std::move(p7), std::move(p8), std::move(salt));
}

qap_Crypto* qap_crypto_free(qap_Crypto* crypto) {
    delete crypto;
    return nullptr;
}

const qap_String* qap_crypto_b64salt(const qap_Crypto* crypto) {
    return QAP_PRESENT(crypto)->salt.b64.get();
}
const qap_String* qap_crypto_b64p7(const qap_Crypto* crypto) {
    return QAP_PRESENT(crypto)->p7.b64.get();
}
const qap_String* qap_crypto_b64p8(const qap_Crypto* crypto) {
    return QAP_PRESENT(crypto)->p8.b64.get();
}

int qap_crypto_iscorrectpwd(qap_Ctx* ctx, qap_Crypto* crypto, int* flag, qap_Pk* pk) {
    QAP_ASSERT(flag != NULL);
    *flag = 0;
    qap::crypto::setcrypto(ctx, crypto);
    *flag = qap::crypto::open_key(ctx, crypto->pksig.get(), pk) ? 1 : 0;
    return *flag;
}

int qap_crypto_changepwd(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* oldpk, qap_Pk* newpk) {
    QAP_ASSERT(oldpk != NULL && newpk != NULL);
    qap::crypto::setcrypto(ctx, crypto);
    qap::EvpPkeyPtr key = qap::crypto::open_key(ctx, crypto->pksig.get(), oldpk);
    if (!key) return 0;
    auto encrypted =
        qap::crypto::encrypt_key(ctx, key.get(), qap::view(crypto->salt.raw.get()), newpk);
    if (!encrypted) return 0;
    crypto->pksig = std::move(encrypted->sig);
    crypto->p8.raw = bytes_string(std::move(encrypted->der));
    crypto->p8.b64 = text_string(std::move(encrypted->b64));
    return 1;
}

qap_String* qap_crypto_certificate(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out) {
    QAP_ASSERT_EMPTY_OUT(out);
    qap::crypto::setcrypto(ctx, crypto);
    std::optional<std::string> der = der_of<X509>(crypto->usercert, i2d_X509);
    if (!der) {
        drain_errors(ctx, "qap_crypto_certificate");
        qap::raise(ctx, mod, "qap_crypto_certificate", __LINE__, QAP_ERR_DER,
                   "Failed to DER encode certificate");
    }
    return qap_str_create(out, std::move(*der), 0);
}

qap_String* qap_crypto_chain(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out) {
    QAP_ASSERT_EMPTY_OUT(out);
    qap::crypto::setcrypto(ctx, crypto);
    std::optional<std::string> der = der_of<PKCS7>(crypto->pkcs7.get(), i2d_PKCS7);
    if (!der) {
        drain_errors(ctx, "qap_crypto_chain");
        qap::raise(ctx, mod, "qap_crypto_chain", __LINE__, QAP_ERR_DER,
                   "Failed to DER encode certificate chain");
    }
    return qap_str_create(out, std::move(*der), 0);
}

int qap_crypto_privatekey(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out, qap_Pk* pk) {
    QAP_ASSERT_EMPTY_OUT(out);
    qap::crypto::setcrypto(ctx, crypto);
    qap::EvpPkeyPtr key = qap::crypto::open_key(ctx, crypto->pksig.get(), pk);
    if (!key) return 0;
    // The DER is written straight into cleansing storage and stays there: no other buffer ever
    // holds the opened key's bytes.
    const int n = i2d_PrivateKey(key.get(), nullptr);
    qap::Secret der(n > 0 ? static_cast<std::size_t>(n) : 0);
    unsigned char* p = der.bytes();
    if (n <= 0 || i2d_PrivateKey(key.get(), &p) != n) {
        drain_errors(ctx, "qap_crypto_privatekey");
        return 0;
    }
    qap_str_createsecret(out, std::move(der), 0);
    return 1;
}

int qap_crypto_p12(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out, qap_Pk* pk) {
    QAP_ASSERT_EMPTY_OUT(out);
    const char* fn = "qap_crypto_p12";
    qap::crypto::setcrypto(ctx, crypto);
    qap::EvpPkeyPtr key = qap::crypto::open_key(ctx, crypto->pksig.get(), pk);
    if (!key) return 0;
    // A list of our own, holding a reference to every certificate, that PKCS12_create may read.
    qap::X509StackPtr others(sk_X509_new_null());
    if (!others) return 0;
    for (int i = 0; i < sk_X509_num(crypto->certchain); ++i) {
        X509* cert = sk_X509_value(crypto->certchain, i);
        if (X509_up_ref(cert) != 1) return 0;
        if (sk_X509_push(others.get(), cert) <= 0) {
            X509_free(cert);
            return 0;
        }
    }
    qap::X509Ptr mine;
    for (int i = 0; i < sk_X509_num(others.get()); ++i) {
        if (X509_check_private_key(sk_X509_value(others.get(), i), key.get()) == 1) {
            mine.reset(sk_X509_delete(others.get(), i));
            break;
        }
    }
    drain_errors(ctx, fn);  // the mismatches on the way leave errors behind
    if (!mine) return 0;
    // No friendly name or key identifier of the certificate's own may enter the file.
    X509_alias_set1(mine.get(), nullptr, 0);
    X509_keyid_set1(mine.get(), nullptr, 0);
    const char* pwd = qap_pk_pwd(ctx, pk);
    if (pwd == nullptr || !bcshim_load_legacy()) return 0;
    constexpr int iterations = 2048;
    auto p12 = qap::owned<PKCS12_free>(PKCS12_create(
        pwd, nullptr, key.get(), mine.get(), others.get(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
        NID_pbe_WithSHA1And40BitRC2_CBC, iterations, -1, 0));
    if (!p12 || PKCS12_set_mac(p12.get(), pwd, -1, nullptr, 0, iterations, EVP_sha1()) != 1) {
        drain_errors(ctx, fn);
        return 0;
    }
    // The file holds the key encrypted under the password only, so an ordinary string carries it.
    std::optional<std::string> der = der_of<PKCS12>(p12.get(), i2d_PKCS12);
    if (!der) {
        drain_errors(ctx, fn);
        return 0;
    }
    qap_str_create(out, std::move(*der), 0);
    return 1;
}

std::optional<std::string> qap_crypto_serialnr(qap_Ctx* ctx, qap_Crypto* crypto) {
    qap::crypto::setcrypto(ctx, crypto);
    const ASN1_INTEGER* serial =
        crypto->usercert != nullptr ? X509_get0_serialNumber(crypto->usercert) : nullptr;
    if (serial == nullptr) return std::nullopt;
    auto bn = qap::owned<BN_free>(ASN1_INTEGER_to_BN(serial, nullptr));
    auto text = qap::owned<qap::ossl::free_openssl_text>(bn ? BN_bn2dec(bn.get()) : nullptr);
    if (!text) {
        drain_errors(ctx, "qap_crypto_serialnr");
        return std::nullopt;
    }
    return std::string(text.get());
}

std::optional<std::string> qap_crypto_notbefore(qap_Ctx* ctx, qap_Crypto* crypto) {
    qap::crypto::setcrypto(ctx, crypto);
    if (crypto->usercert == nullptr) return std::nullopt;
    return fix_time(ctx, X509_get0_notBefore(crypto->usercert));
}

std::optional<std::string> qap_crypto_notafter(qap_Ctx* ctx, qap_Crypto* crypto) {
    qap::crypto::setcrypto(ctx, crypto);
    if (crypto->usercert == nullptr) return std::nullopt;
    return fix_time(ctx, X509_get0_notAfter(crypto->usercert));
}

std::optional<std::string> qap_crypto_usercert_name(qap_Ctx* ctx, qap_Crypto* crypto,
                                                    std::size_t size) {
    return read_name(ctx, crypto, &qap_Crypto::usercert, NID_commonName, size);
}

std::optional<std::string> qap_crypto_rootcert_name(qap_Ctx* ctx, qap_Crypto* crypto,
                                                    std::size_t size) {
    return read_name(ctx, crypto, &qap_Crypto::rootcert, NID_commonName, size);
}

std::optional<std::string> qap_crypto_usercert_cuv(qap_Ctx* ctx, qap_Crypto* crypto,
                                                   std::size_t size) {
    return read_name(ctx, crypto, &qap_Crypto::usercert, NID_organizationName, size);
}

namespace {

// The request inside a Base64 PKCS#10, plain or wrapped in a CMS SignedData (a renewal).
qap::X509ReqPtr decode_request(std::string_view der) {
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    qap::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (req) return req;
    p = reinterpret_cast<const unsigned char*>(der.data());
    qap::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASN1_OCTET_STRING** content = cms ? CMS_get0_content(cms.get()) : nullptr;
    if (content == nullptr || *content == nullptr) return nullptr;
    p = ASN1_STRING_get0_data(*content);
    return qap::X509ReqPtr(d2i_X509_REQ(nullptr, &p, ASN1_STRING_length(*content)));
}

}  // namespace

bool qap_crypto_usercert_matches_request(qap_Ctx* ctx, qap_Crypto* crypto,
                                         const qap_String* b64p10) {
    if (crypto == nullptr || !decoded_or_recorded(ctx, crypto)) return false;
    std::optional<std::string> der = qap::crypto::unbase64(qap::view(b64p10));
    qap::X509ReqPtr req = der ? decode_request(*der) : nullptr;
    EVP_PKEY* requested = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
    EVP_PKEY* issued = crypto->usercert ? X509_get0_pubkey(crypto->usercert) : nullptr;
    const bool match =
        requested != nullptr && issued != nullptr && EVP_PKEY_eq(requested, issued) == 1;
    qap::crypto::drain_errors(ctx, "qap_crypto_usercert_matches_request");
    return match;
}

namespace {

bool has_name_entry(X509* cert, int nid) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    const ASN1_STRING* value =
        at >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)) : nullptr;
    return value != nullptr && ASN1_STRING_length(value) > 0;
}

constexpr const char* chain_form =
    " Send the chain as a certs-only PKCS#7 (DER) in Base64: the certificate issued for this "
    "request first, then its issuers up to the root.";

std::string chain_fault(const qap_Crypto* crypto, const qap_String* b64p10, bool key_given) {
    const std::optional<std::string> der = qap::crypto::unbase64(qap::view(crypto->p7.b64.get()));
    if (!der || der->empty()) return std::string("p7cbase64 is not Base64.") + chain_form;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    const qap::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der->size())));
    if (!p7) return std::string("p7cbase64 does not hold a PKCS#7 structure.") + chain_form;
    STACK_OF(X509)* certs = certificates_of(p7.get());
    const int n = certs != nullptr ? sk_X509_num(certs) : 0;
    if (n <= 0) return std::string("The PKCS#7 in p7cbase64 holds no certificate.") + chain_form;
    if (!key_given) {
        const std::optional<std::string> request = qap::crypto::unbase64(qap::view(b64p10));
        const qap::X509ReqPtr req = request ? decode_request(*request) : nullptr;
        EVP_PKEY* requested = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
        int found = -1;
        for (int i = 0; i < n && requested != nullptr && found < 0; ++i) {
            EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(certs, i));
            if (key != nullptr && EVP_PKEY_eq(requested, key) == 1) found = i;
        }
        if (found > 0) {
            return "The certificate for this request's key is certificate " +
                   std::to_string(found + 1) + " of " + std::to_string(n) +
                   " in p7cbase64, not the first." + chain_form;
        }
        if (found < 0) {
            return "No certificate in p7cbase64 is for the key of this request: the chain was "
                   "issued for another request." +
                   std::string(chain_form);
        }
    }
    X509* first = sk_X509_value(certs, 0);
    const bool cn = has_name_entry(first, NID_commonName);
    const bool o = has_name_entry(first, NID_organizationName);
    if (!cn || !o) {
        return std::string("The subject of the first certificate in p7cbase64 has no ") +
               (!cn && !o ? "commonName and no organizationName"
                : !cn     ? "commonName"
                          : "organizationName") +
               ": the certificate must name the device (commonName) and the business number "
               "(organizationName) of the request.";
    }
    return {};
}

}  // namespace

namespace qap {

void decode_material(qap_Ctx* ctx, qap_Crypto* crypto) {
    crypto::setcrypto(ctx, crypto);
}

}  // namespace qap

std::string qap_crypto_chain_fault(qap_Ctx* ctx, const qap_Crypto* crypto, const qap_String* b64p10,
                                   bool key_given) {
    if (crypto == nullptr || crypto->p7.b64 == nullptr) {
        return std::string("The response holds no certificate chain.") + chain_form;
    }
    std::string fault = chain_fault(crypto, b64p10, key_given);
    qap::crypto::drain_errors(ctx, "qap_crypto_chain_fault");
    return fault;
}

int qap_crypto_ispbe2(const qap_Crypto* crypto) {
    QAP_ASSERT(crypto != NULL && crypto->pksig != NULL);
    return bcshim_X509_SIG_get_nid(crypto->pksig.get()) == NID_pbes2 ? 1 : 0;
}
