// The test PKI and the credential helpers (see test_pki.h).
#include "tests/support/test_pki.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/crypto/bcrypto.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "tests/support/error_model.h"

namespace qap::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    char detail[256] = "";
    if (unsigned long e = ERR_peek_last_error(); e != 0) {
        ERR_error_string_n(e, detail, sizeof detail);
    }
    ERR_clear_error();
    throw std::runtime_error("test PKI: " + what + (detail[0] ? std::string(": ") + detail : ""));
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::atomic<std::int64_t> next_serial{1000};

void set_time(ASN1_TIME* t, const std::string& text, long default_days) {
    if (text.empty()) {
        check(X509_gmtime_adj(t, default_days * 24 * 3600) != nullptr, "time");
    } else {
        check(ASN1_TIME_set_string(t, text.c_str()) == 1, "time text");
    }
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    auto ext = owned<X509_EXTENSION_free>(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

X509_NAME* name_of(const std::vector<std::pair<int, std::string>>& entries) {
    X509_NAME* name = X509_NAME_new();
    check(name != nullptr, "name");
    for (const auto& [nid, value] : entries) {
        if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, bytes_of(value),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            X509_NAME_free(name);
            fail("name entry");
        }
    }
    return name;
}

// An unsigned certificate for `subject_key` under `subject`; `issuer` absent means self-issued.
X509Ptr make_cert(X509_NAME* subject, EVP_PKEY* subject_key, X509* issuer, std::int64_t serial,
                  const IssueOptions& options) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    check(X509_set_subject_name(cert.get(), subject) == 1, "subject");
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1,
          "issuer");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    set_time(X509_getm_notBefore(cert.get()), options.not_before, -1);
    set_time(X509_getm_notAfter(cert.get()), options.not_after, 365);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
}

// The hierarchy's own keys, numbered apart from the small indexes tests use.
constexpr int root_key_index = 100;
constexpr int intermediate_key_index = 101;

}  // namespace

void start_crypto() {
    start_error_model();
    if (qap__crypto_init() != 0) throw std::runtime_error("crypto start-up failed");
    qap__pbe_init();
    qap__pk_init();
}

std::string b64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes_of(bytes),
                            static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string unb64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), bytes_of(text),
                            static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) fail("not Base64");
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    return bytes;
}

EVP_PKEY* cached_key(int index) {
    static std::mutex lock;
    static std::vector<std::pair<int, EvpPkeyPtr>> keys;
    std::lock_guard<std::mutex> hold(lock);
    for (auto& [i, key] : keys) {
        if (i == index) return key.get();
    }
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    keys.emplace_back(index, std::move(key));
    return keys.back().second.get();
}

std::string derived_passphrase(const std::string& password, const std::string& keystore_salt_b64) {
    std::string salt = unb64(keystore_salt_b64);
    unsigned char out[50];
    check(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof out, out) == 1,
        "PBKDF2");
    return b64(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

namespace {

std::string encrypted_b64(X509_SIG* sig) {
    auto held = owned<X509_SIG_free>(sig);
    check(held != nullptr, "key encryption");
    return b64(der(held.get(), i2d_X509_SIG));
}

unsigned char* salt_arg(std::string_view salt) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data()));
}

}  // namespace

std::string protect_legacy(EVP_PKEY* key, const std::string& password, std::string_view salt,
                           int iter) {
    auto info = owned<PKCS8_PRIV_KEY_INFO_free>(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "key info");
    return encrypted_b64(PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr,
                                       password.data(), static_cast<int>(password.size()),
                                       salt_arg(salt), static_cast<int>(salt.size()), iter,
                                       info.get()));
}

std::string protect_pbes2(EVP_PKEY* key, const std::string& password, std::string_view salt,
                          int prf_nid, const EVP_CIPHER* cipher, int iter) {
    auto info = owned<PKCS8_PRIV_KEY_INFO_free>(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "key info");
    auto alg = owned<X509_ALGOR_free>(PKCS5_pbe2_set_iv(
        cipher, iter, salt_arg(salt), static_cast<int>(salt.size()), nullptr, prf_nid));
    check(alg != nullptr, "PBES2 parameters");
    X509_SIG* sig =
        PKCS8_set0_pbe(password.data(), static_cast<int>(password.size()), info.get(), alg.get());
    if (sig != nullptr) static_cast<void>(alg.release());
    return encrypted_b64(sig);
}

EvpPkeyPtr open_protected(std::string_view p8_b64, const std::string& password) {
    std::string bytes = unb64(p8_b64);
    const unsigned char* p = bytes_of(bytes);
    auto sig = owned<X509_SIG_free>(d2i_X509_SIG(nullptr, &p, static_cast<long>(bytes.size())));
    check(sig != nullptr, "EncryptedPrivateKeyInfo");
    auto info = owned<PKCS8_PRIV_KEY_INFO_free>(
        PKCS8_decrypt(sig.get(), password.data(), static_cast<int>(password.size())));
    EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    ERR_clear_error();
    return key;
}

std::string pkcs7_der(const std::vector<X509*>& certs) {
    auto p7 = owned<PKCS7_free>(PKCS7_new());
    check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1, "PKCS#7");
    check(PKCS7_content_new(p7.get(), NID_pkcs7_data) == 1, "PKCS#7 content");
    for (X509* cert : certs) check(PKCS7_add_certificate(p7.get(), cert) == 1, "PKCS#7 cert");
    return der(p7.get(), i2d_PKCS7);
}

std::string make_request(EVP_PKEY* key, const std::string& cn, const std::string& cuv) {
    auto req = owned<X509_REQ_free>(X509_REQ_new());
    check(req != nullptr, "request");
    auto name = owned<X509_NAME_free>(
        name_of({{NID_commonName, cn}, {NID_organizationName, cuv}, {NID_countryName, "AU"}}));
    check(X509_REQ_set_subject_name(req.get(), name.get()) == 1, "request subject");
    check(X509_REQ_set_pubkey(req.get(), key) == 1, "request key");
    if (!cuv.empty()) {
        int nid = OBJ_txt2nid("1.2.36.1.333.1");
        if (nid == NID_undef) nid = OBJ_create("1.2.36.1.333.1", "cuv", "cuv Extension");
        std::string value = std::string("\x16") + static_cast<char>(cuv.size()) + cuv;
        auto octets = owned<ASN1_OCTET_STRING_free>(ASN1_OCTET_STRING_new());
        check(octets && ASN1_OCTET_STRING_set(octets.get(), bytes_of(value),
                                              static_cast<int>(value.size())) == 1,
              "extension value");
        auto exts = owned<ossl::free_extension_stack>(sk_X509_EXTENSION_new_null());
        auto ext =
            owned<X509_EXTENSION_free>(X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets.get()));
        check(ext && exts && sk_X509_EXTENSION_push(exts.get(), ext.get()) > 0, "extension");
        static_cast<void>(ext.release());  // the list owns it now
        check(X509_REQ_add_extensions(req.get(), exts.get()) == 1, "request extensions");
    }
    check(X509_REQ_sign(req.get(), key, EVP_sha256()) > 0, "request signature");
    return der(req.get(), i2d_X509_REQ);
}

const TestPki& TestPki::get() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    EVP_PKEY* root_key = cached_key(root_key_index);
    EVP_PKEY* intermediate_key = cached_key(intermediate_key_index);
    EVP_PKEY_up_ref(root_key);
    root_key_.reset(root_key);
    EVP_PKEY_up_ref(intermediate_key);
    intermediate_key_.reset(intermediate_key);
    IssueOptions ten_years{0, "", ""};
    auto root_name = owned<X509_NAME_free>(name_of({{NID_commonName, "Fennwick Root CA"},
                                                    {NID_organizationName, "Fennwick Test"},
                                                    {NID_countryName, "AU"}}));
    root_ = make_cert(root_name.get(), root_key, nullptr, 1, ten_years);
    X509_gmtime_adj(X509_getm_notAfter(root_.get()), 3650L * 24 * 3600);
    add_ext(root_.get(), root_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(root_.get(), root_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(root_.get(), root_.get(), NID_subject_key_identifier, "hash");
    sign(root_.get(), root_key);

    auto inter_name = owned<X509_NAME_free>(name_of({{NID_commonName, "Fennwick Issuing CA"},
                                                     {NID_organizationName, "Fennwick Test"},
                                                     {NID_countryName, "AU"}}));
    intermediate_ = make_cert(inter_name.get(), intermediate_key, root_.get(), 2, ten_years);
    X509_gmtime_adj(X509_getm_notAfter(intermediate_.get()), 3650L * 24 * 3600);
    add_ext(intermediate_.get(), root_.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(intermediate_.get(), root_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(intermediate_.get(), root_.get(), NID_subject_key_identifier, "hash");
    add_ext(intermediate_.get(), root_.get(), NID_authority_key_identifier, "keyid:always");
    sign(intermediate_.get(), root_key);
}

X509StorePtr TestPki::trust_store() const {
    X509StorePtr store(X509_STORE_new());
    check(store && X509_STORE_add_cert(store.get(), root_.get()) == 1, "trust store");
    return store;
}

X509Ptr TestPki::issue_cert(std::string_view request, const IssueOptions& options) const {
    std::string bytes =
        !request.empty() && request[0] == 0x30 ? std::string(request) : unb64(request);
    const unsigned char* p = bytes_of(bytes);
    auto req = owned<X509_REQ_free>(d2i_X509_REQ(nullptr, &p, static_cast<long>(bytes.size())));
    check(req != nullptr, "request parse");
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    check(key != nullptr && X509_REQ_verify(req.get(), key) == 1, "request signature");
    const std::int64_t serial = options.serial != 0 ? options.serial : next_serial++;
    X509Ptr cert =
        make_cert(X509_REQ_get_subject_name(req.get()), key, intermediate_.get(), serial, options);
    add_ext(cert.get(), intermediate_.get(), NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), intermediate_.get(), NID_key_usage,
            "critical,digitalSignature,nonRepudiation,keyEncipherment");
    add_ext(cert.get(), intermediate_.get(), NID_subject_key_identifier, "hash");
    add_ext(cert.get(), intermediate_.get(), NID_authority_key_identifier, "keyid:always");
    auto requested = owned<ossl::free_extension_stack>(X509_REQ_get_extensions(req.get()));
    for (int i = 0; requested && i < sk_X509_EXTENSION_num(requested.get()); ++i) {
        check(X509_add_ext(cert.get(), sk_X509_EXTENSION_value(requested.get(), i), -1) == 1,
              "requested extension");
    }
    sign(cert.get(), intermediate_key_.get());
    return cert;
}

std::string TestPki::issue(std::string_view request, const IssueOptions& options) const {
    X509Ptr cert = issue_cert(request, options);
    return b64(pkcs7_der({cert.get(), intermediate_.get(), root_.get()}));
}

Credential make_credential(Scheme scheme, const std::string& password,
                           const CredentialOptions& options) {
    const TestPki& pki = TestPki::get();
    Credential cred;
    cred.key = cached_key(options.key_index);
    cred.cert = pki.issue_cert(make_request(cred.key, options.cn, options.cuv), options.issue);
    cred.p7 = b64(pkcs7_der({cred.cert.get(), pki.intermediate(), pki.root()}));
    cred.salt = options.credential_salt_b64;
    std::string salt = unb64(cred.salt);
    cred.p8 = scheme == Scheme::legacy
                  ? protect_legacy(cred.key, password, salt)
                  : protect_pbes2(cred.key, derived_passphrase(password, options.keystore_salt_b64),
                                  salt);
    return cred;
}

}  // namespace qap::test
