// A small test PKI built directly on OpenSSL, independent of the code under test, and the helpers
// that turn it into credential material:
//
//   qap::test::start_crypto();                      // once per test, before anything below
//   auto cred = qap::test::make_credential(qap::test::Scheme::legacy, "secret");
//   // cred.p7 / cred.p8 / cred.salt are the three Base64 texts a keystore stores.
//
//   const auto& pki = qap::test::TestPki::get();    // root "Fennwick Root CA", an intermediate
//   std::string chain = pki.issue(request);         // PKCS#10 (DER or Base64) -> Base64 PKCS#7
//
// Keys are RSA-2048, generated on first use and cached for the process. Helpers that fail throw
// std::runtime_error, which a test reports as a failure.
#pragma once

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ossl.h"

namespace qap::test {

// Starts the error model and the modules "crypto" (with the OpenSSL providers), "pbe" and "pk".
void start_crypto();

// The keystore salt the helpers use unless told otherwise (20 bytes, Base64).
inline constexpr const char* keystore_salt = "a2V5c3RvcmUtc2FsdC0yMGJ5dGU=";
// A credential salt different from the keystore salt (20 bytes, Base64).
inline constexpr const char* credential_salt = "Y3JlZGVudGlhbC1zYWx0LTIwYiE=";

// Base64 on one line and back, by OpenSSL's own block coder (throws on text that is not Base64).
std::string b64(std::string_view bytes);
std::string unb64(std::string_view text);

// The DER encoding of an OpenSSL object: der(cert, i2d_X509).
template <class T>
std::string der(const T* item, int (*i2d)(const T*, unsigned char**)) {
    unsigned char* bytes = nullptr;
    int n = item != nullptr ? i2d(item, &bytes) : -1;
    if (n <= 0) throw std::runtime_error("test PKI: cannot DER-encode");
    std::string copy(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(n));
    return copy;
}

// RSA-2048 key number `index` (0, 1, 2, ...), generated once per process; borrowed.
EVP_PKEY* cached_key(int index);

// The passphrase a PBE2 keystore derives from a typed password: PBKDF2-HMAC-SHA-256 over the
// password and the decoded keystore salt, 10000 iterations, 50 bytes, Base64.
std::string derived_passphrase(const std::string& password,
                               const std::string& keystore_salt_b64 = keystore_salt);

// A private key as a Base64 PKCS#8 EncryptedPrivateKeyInfo: with pbeWithSHAAnd3-KeyTripleDES-CBC
// under `password`, or with PBES2 (PBKDF2 with the PRF `prf_nid`, then `cipher`) under
// `password`. Salt bytes and iteration count as given.
std::string protect_legacy(EVP_PKEY* key, const std::string& password, std::string_view salt,
                           int iter = 1024);
std::string protect_pbes2(EVP_PKEY* key, const std::string& password, std::string_view salt,
                          int prf_nid = NID_hmacWithSHA256,
                          const EVP_CIPHER* cipher = EVP_aes_256_cbc(), int iter = 1024);
// Opens a Base64 EncryptedPrivateKeyInfo with exactly `password`; absent when it does not open.
EvpPkeyPtr open_protected(std::string_view p8_b64, const std::string& password);

// A certs-only PKCS#7 (DER) holding the certificates in the given order.
std::string pkcs7_der(const std::vector<X509*>& certs);

// A PKCS#10 request (DER, SHA-256) for `key` with subject CN=`cn`, O=`cuv`, C=AU and, when `cuv`
// is not empty, the business-number extension 1.2.36.1.333.1 (IA5String).
std::string make_request(EVP_PKEY* key, const std::string& cn, const std::string& cuv);

struct IssueOptions {
    std::int64_t serial = 0;  // 0: the next serial of the process
    std::string not_before;   // ASN.1 time text ("250131235959Z", "20510131235959Z"); "": a day ago
    std::string not_after;    // "": a year ahead
};

class TestPki {
  public:
    // The process-wide hierarchy, made on first use.
    static const TestPki& get();

    X509* root() const { return root_.get(); }
    X509* intermediate() const { return intermediate_.get(); }
    // A trust store holding only the root.
    X509StorePtr trust_store() const;

    // An end-entity certificate for a PKCS#10 request (DER or Base64), issued by the intermediate.
    // The request's signature is checked; its subject and extensions are copied.
    X509Ptr issue_cert(std::string_view request, const IssueOptions& options = {}) const;
    // The same, returned as a certs-only PKCS#7 (end-entity, intermediate, root), Base64 on one
    // line.
    std::string issue(std::string_view request, const IssueOptions& options = {}) const;

    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

  private:
    TestPki();
    X509Ptr root_;
    X509Ptr intermediate_;
    EvpPkeyPtr root_key_;
    EvpPkeyPtr intermediate_key_;
};

enum class Scheme { legacy, pbes2 };

// The three Base64 texts of a credential and what they were made from.
struct Credential {
    std::string p7;    // chain: end-entity, intermediate, root
    std::string p8;    // private key, protected as asked
    std::string salt;  // credential salt (the PKCS#8 encryption salt)
    EVP_PKEY* key;     // the private key, borrowed from cached_key
    X509Ptr cert;      // the end-entity certificate
};

struct CredentialOptions {
    std::string cn = "Jane Citizen";
    std::string cuv = "12345678901";
    int key_index = 0;
    std::string keystore_salt_b64 = keystore_salt;      // source of the derived passphrase
    std::string credential_salt_b64 = credential_salt;  // salt of the key encryption
    IssueOptions issue;
};

// A credential issued by the test PKI whose key is protected under the legacy scheme with the typed
// password, or under PBES2 (hmacWithSHA256, AES-256-CBC) with the derived passphrase.
Credential make_credential(Scheme scheme, const std::string& password,
                           const CredentialOptions& options = {});

}  // namespace qap::test
