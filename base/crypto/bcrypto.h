// Cryptography of the base library (module "crypto"): Base64, digests, the integrity HMAC, the
// passphrase derivation, salts, the credential material qap_Crypto (a certificate chain, a
// password-protected private key and a salt) with its exports, CMS signing and certificate
// requests.
//
// Functions that take a context and are not marked otherwise raise their failures through it (see
// base/errh.h) and must run under a guard. A wrong password is never an error: the operations that
// need the private key answer 0 or absent.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/owned.h"
#include "base/core/secret.h"
#include "base/core/str.h"

struct qap_Ctx;
struct qap_Crypto;
struct qap_Pk;

// Module set-up (once): registers module "crypto" and loads the OpenSSL providers. 0, or
// QAP_ERR_CRYPTO when a provider cannot be loaded.
int qap__crypto_init();
void qap__crypto_deinit();

// Base64: the standard alphabet with "=" padding, written on one line. The decoder skips white
// space and refuses any other character outside the alphabet, misplaced padding and a truncated
// last group. None of these raise; the context is not consulted. The output handle must be
// present and empty; it stays empty on failure.
//
// 0, or QAP_ERR_UNKNOWN when nothing can be decoded (the empty text included).
int qap_base64decode(qap_Ctx* ctx, qap_String** out, const qap_String* b64);
// 0, or QAP_ERR_UNKNOWN when there is nothing to encode.
int qap_base64encode(qap_Ctx* ctx, qap_String** out, const qap_String* bytes);
// As qap_base64encode; with `iscstr` 1 the result is flagged as zero-terminated text.
int qap_base64encode2(qap_Ctx* ctx, qap_String** out, const qap_String* bytes, int iscstr);
// The same over a span.
int qap_base64decode_array(qap_Ctx* ctx, qap_String** out, const char* text, std::size_t len);
int qap_base64encode_array(qap_Ctx* ctx, qap_String** out, const void* bytes, std::size_t len);

// MD5 of a span: with `hex` 0 the 16 raw bytes, otherwise 32 upper-case hexadecimal digits.
// Raises QAP_ERR_HASH when the digest fails.
std::string qap_md5(qap_Ctx* ctx, const void* data, std::size_t len, int hex);

// The integrity HMAC of a credential: HMAC-SHA-1 of `value` keyed with 20 bytes derived by the
// PKCS#12 key derivation (SHA-1, MAC key, 1024 iterations) from `salt` and the built-in one-byte
// password. 0 with the 20 bytes in `out`, or QAP_ERR_UNKNOWN with `out` left empty. Never raises.
int qap_generatehmac(qap_Ctx* ctx, qap_String** out, const qap_String* value,
                     const qap_String* salt);
// The same HMAC of the concatenation of `parts`, which are not joined in memory first.
int qap_generatehmac_parts(qap_Ctx* ctx, qap_String** out,
                           std::initializer_list<std::string_view> parts, const qap_String* salt);

// PBKDF2 of `password` (all its bytes) and the salt bytes with the HMAC digest `prfid` (1, 224,
// 256, 384 or 512), `outlen` bytes, Base64 on one line. Raises QAP_ERR_CRYPTO "Invalid prfid.",
// "Failed to generate derived passphrase." or "Failed to base64 derived passphrase.". The result
// is a secret, and so is every byte on the way to it: all of them live in qap::Secret.
qap::Secret qap_crypto_kdf(qap_Ctx* ctx, const char* password, const qap_String* salt, int iter,
                           int outlen, int prfid);

// 20 random bytes (qap::random_bytes), Base64 on one line: 28 characters ending in "=". Absent when
// the random generator cannot be seeded. The context is not consulted.
std::optional<std::string> qap_new_salt(qap_Ctx* ctx);

// Credential material: the Base64 texts of a certificate chain (PKCS#7), of a password-encrypted
// private key (PKCS#8 EncryptedPrivateKeyInfo) and of the credential salt, decoded on first use.
// The chain is read in stored order: position 0 is the credential's own certificate, position 2
// the root.
//
// Creation copies the three texts; the _ref form takes the three strings over. The output handle
// must be present and empty.
qap_Crypto* qap_crypto_create(qap_Ctx* ctx, qap_Crypto** out, const char* b64p7, const char* b64p8,
                              const char* b64salt);
qap_Crypto* qap_crypto_create_ref(qap_Ctx* ctx, qap_Crypto** out, std::string b64p7,
                                  std::string b64p8, std::string b64salt);
qap_Crypto* qap_crypto_createstr_ref(qap_Ctx* ctx, qap_Crypto** out, qap_String* b64p7,
                                     qap_String* b64p8, qap_String* b64salt);
// Releases the material; accepts absent; returns absent.
qap_Crypto* qap_crypto_free(qap_Crypto* crypto);

// The Base64 texts (borrowed); after a password change the key text is the new one.
const qap_String* qap_crypto_b64salt(const qap_Crypto* crypto);
const qap_String* qap_crypto_b64p7(const qap_Crypto* crypto);
const qap_String* qap_crypto_b64p8(const qap_Crypto* crypto);

// The operations below decode the material first and raise its decoding errors: QAP_ERR_B64
// "Failed to decode salt" / "Failed to decode p7" / "Failed to decode p8", QAP_ERR_UNKNOWN
// "Failed to convert to P7 certificate", QAP_ERR_P7 "Failed to extract cert chain from p7",
// QAP_ERR_P8 "Failed to extract p8 (privatekey)".

// 1 in `flag` (and as result) when the private key opens with the password of `pk`, else 0. A key
// protected with the PKCS#12 triple-DES scheme opens with the typed password, any other with the
// derived passphrase.
int qap_crypto_iscorrectpwd(qap_Ctx* ctx, qap_Crypto* crypto, int* flag, qap_Pk* pk);
// Opens the private key with `oldpk` and encrypts it again under `newpk`'s set and password with
// the credential salt and 1024 iterations. 1 on success; 0 (material unchanged) when the key does
// not open or cannot be encrypted under the new set.
int qap_crypto_changepwd(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* oldpk, qap_Pk* newpk);
// DER of the credential's own certificate. Raises QAP_ERR_DER "Failed to DER encode certificate".
qap_String* qap_crypto_certificate(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out);
// DER of the whole PKCS#7. Raises QAP_ERR_DER "Failed to DER encode certificate chain".
qap_String* qap_crypto_chain(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out);
// 1 with the opened private key's DER in its traditional form (PKCS#1 for RSA) in `out`, or 0
// with `out` left empty. The bytes are a secret: `out` holds them in qap::Secret
// (qap_str_createsecret), from which no ordinary buffer takes them.
int qap_crypto_privatekey(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out, qap_Pk* pk);
// 1 with a DER PKCS#12 file in `out` (protected with qap_pk_pwd, SHA-1 MAC of 2048 iterations),
// or 0 with `out` left empty.
int qap_crypto_p12(qap_Ctx* ctx, qap_Crypto* crypto, qap_String** out, qap_Pk* pk);
// The credential certificate's serial number in decimal; absent without one.
std::optional<std::string> qap_crypto_serialnr(qap_Ctx* ctx, qap_Crypto* crypto);
// The credential certificate's validity bounds as "YYYY-MM-DDTHH:MM:SS+10:00": the UTC digits of
// the certificate with the fixed suffix the keystore format uses. Absent when unreadable.
std::optional<std::string> qap_crypto_notbefore(qap_Ctx* ctx, qap_Crypto* crypto);
std::optional<std::string> qap_crypto_notafter(qap_Ctx* ctx, qap_Crypto* crypto);

// Subject attributes as UTF-8, cut at a character boundary to at most `size` - 1 bytes (what a
// buffer of `size` bytes holds): the commonName of the credential's certificate, the commonName of
// the root (position 2) and the organizationName of the credential's certificate (its business
// number). The empty text when the certificate (a chain shorter than three has no root) or the
// attribute is missing. These do not raise: absent material or a decoding
// failure gives absent, the decoding error staying recorded on the context.
std::optional<std::string> qap_crypto_usercert_name(qap_Ctx* ctx, qap_Crypto* crypto,
                                                    std::size_t size);
std::optional<std::string> qap_crypto_rootcert_name(qap_Ctx* ctx, qap_Crypto* crypto,
                                                    std::size_t size);
std::optional<std::string> qap_crypto_usercert_cuv(qap_Ctx* ctx, qap_Crypto* crypto,
                                                   std::size_t size);

// Whether the public key of the credential's certificate is the key of the PKCS#10 request in
// `b64p10` (Base64; a plain request or one wrapped in a CMS SignedData): false for a certificate
// issued for another key, and for material or a request that cannot be decoded. Never raises; a
// decoding error of the material stays recorded on the context, as the name readers leave it.
bool qap_crypto_usercert_matches_request(qap_Ctx* ctx, qap_Crypto* crypto,
                                         const qap_String* b64p10);

// Why the chain of `crypto` cannot be taken for the request in `b64p10`, in plain words for the
// one who sent it: not Base64, not a PKCS#7, no certificates, the request's certificate not first
// or missing, or no commonName or organizationName in the first certificate's subject. Empty when
// none of these holds. With `key_given`, the response brought its own key, and the certificates
// are not compared with the request's. Never raises.
std::string qap_crypto_chain_fault(qap_Ctx* ctx, const qap_Crypto* crypto, const qap_String* b64p10,
                                   bool key_given);

// 1 when the stored private key is PBES2-encrypted, else 0. The material must have been decoded.
int qap_crypto_ispbe2(const qap_Crypto* crypto);

// A CMS SignedData of the data made with the credential's private key: content embedded as binary,
// the whole chain carried, no S/MIME capabilities, Base64 on one line. Absent when the key does not
// open or signing fails. The material must have been decoded (a password check does that).
qap::StringPtr qap_crypto_sign(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* pk, const void* data,
                               std::size_t len);
// The same for material whose password is not checked yet: decodes it (raising its decoding
// errors) and opens the private key once, both to check the password and to sign. `opened` tells
// whether the key opened with `pk` (nothing is signed when it did not).
qap::StringPtr qap_crypto_sign_checked(qap_Ctx* ctx, qap_Crypto* crypto, qap_Pk* pk,
                                       const void* data, std::size_t len, bool& opened);

// A new RSA key pair (exponent 65537, `keylen` bits) and a PKCS#10 request signed with SHA-256 for
// a new credential: subject CN=name1 name2, dnQualifier=personId, O=cuv, C=AU for type "U";
// dnQualifier=KRN, CN=name1, O=cuv, C=AU for type "D"; the business number cuv in the non-critical
// extension 1.2.36.1.333.1 as an IA5String. Texts are UTF-8. `p10out` receives the Base64 request,
// `p8out` the Base64 private key protected under `pk` with the decoded Base64 `salt`; whatever they
// held is released. 1 on success, 0 on failure (either output may then hold a new value already).
int qap_crypto_generateP10new(qap_Ctx* ctx, int keylen, const char* type, const char* cuv,
                              const char* name1, const char* name2, const char* personId,
                              qap_Pk* pk, const qap_String* salt, qap_String** p10out,
                              qap_String** p8out);
// The renewal form: a new key pair and a request (SHA-1) with the subject and business-number
// extension of the current certificate, wrapped in a CMS SignedData made with the current key,
// which `pk` must open. The current material must have been decoded. Results as above.
int qap_crypto_generateP10(qap_Ctx* ctx, int keylen, qap_Crypto* current, qap_Pk* pk,
                           const qap_String* salt, qap_String** p10out, qap_String** p8out);

namespace qap {

using CryptoPtr = Owned<qap_Crypto, qap_crypto_free>;

// Decodes the material as far as it is not decoded yet, as the operations above do first; raises
// the decoding errors they list.
void decode_material(qap_Ctx* ctx, qap_Crypto* crypto);

// The CMS signing of qap_crypto_sign with a key that is already open: `signer` signs, `extra`
// (may be absent) adds the rest of the chain. Base64 on one line; absent on failure.
StringPtr cms_sign(qap_Ctx* ctx, EVP_PKEY* key, X509* signer, STACK_OF(X509) * extra,
                   std::string_view data);

}  // namespace qap
