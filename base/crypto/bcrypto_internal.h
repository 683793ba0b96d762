// What the files of the cryptography module share: the module's log identity, the OpenSSL error
// drain, raw Base64 and the layout of the credential material with its key opening and key
// encryption steps. Only the module's own files include this header.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/core/secret.h"
#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/log/log.h"

// One encoded item of the material: the Base64 text as stored and its decoded bytes.
struct qap_CryptoObj {
    qap::StringPtr b64;
    qap::StringPtr raw;
};

struct qap_Crypto {
    qap_CryptoObj salt;
    qap_CryptoObj p7;
    qap_CryptoObj p8;
    qap::Pkcs7Ptr pkcs7;
    // Borrowed from `pkcs7`, in stored order: usercert at 0, secondcert at 1, rootcert at 2.
    STACK_OF(X509) * certchain = nullptr;
    X509* usercert = nullptr;
    X509* secondcert = nullptr;
    X509* rootcert = nullptr;
    qap::X509SigPtr pksig;
};

namespace qap::crypto {

extern LogModule mod;

// Moves OpenSSL's error queue into the log (debug level), so that no later call sees stale errors.
// Absent context: the queue is only cleared.
void drain_errors(qap_Ctx* ctx, const char* function);

// Base64 on one line; the empty text for no bytes.
std::string base64(std::string_view bytes);
// The same for secret bytes: the text is as secret as they are.
Secret base64_secret(std::string_view bytes);
// The bytes of a Base64 text; absent when nothing can be decoded (see qap_base64decode). They are
// held in an ordinary string: what is decoded with it (salts, chains, requests, encrypted keys) is
// no secret.
std::optional<std::string> unbase64(std::string_view text);

// Decodes the material as far as it is not decoded yet; raises the first failure.
void setcrypto(qap_Ctx* ctx, qap_Crypto* crypto);

// Opens an encrypted private key with the password that `pk` gives for the key's scheme; absent
// when it does not open. Raises only the errors of the passphrase derivation.
EvpPkeyPtr open_key(qap_Ctx* ctx, const X509_SIG* sig, qap_Pk* pk);

// The key in its encrypted forms only, which are no secret: ordinary strings hold them.
struct EncryptedKey {
    X509SigPtr sig;
    std::string der;
    std::string b64;
};

// Protects a private key under the set and password of `pk` with the given salt bytes and the
// set's iteration count; absent when that fails.
std::optional<EncryptedKey> encrypt_key(qap_Ctx* ctx, EVP_PKEY* key, std::string_view salt,
                                        qap_Pk* pk);

// The certificates after the credential's own one, borrowed from the material.
X509BorrowedStackPtr chain_after_usercert(const qap_Crypto* crypto);

}  // namespace qap::crypto
