// The OpenSSL version shim of the cryptography: what differs between OpenSSL releases is kept here,
// so the rest of the module is written once. This build targets OpenSSL 3.0.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

// Loads the provider the module relies on throughout, "default"; whether it is loaded.
bool bcshim_init();
// Loads "legacy" as well, once, for the one thing that needs it: the RC2 certificate protection of
// PKCS#12 exports. Loading it costs a cold session a share of its start, so it waits until an
// export asks. Whether it is loaded.
bool bcshim_load_legacy();
// Unloads what bcshim_init and bcshim_load_legacy loaded.
void bcshim_deinit();

// The algorithm identifier (NID) of an EncryptedPrivateKeyInfo.
int bcshim_X509_SIG_get_nid(const X509_SIG* sig);

// PBES2 encryption of a private key: PBKDF2 with the PRF `prf_nid` (hmacWithSHA1 ..
// hmacWithSHA512), the salt and the iteration count, then `cipher` with a random IV. Returns a new
// EncryptedPrivateKeyInfo, or nullptr on failure.
X509_SIG* bcshim_PKCS8_encrypt_pbe2(int prf_nid, const EVP_CIPHER* cipher, const char* pass,
                                    int passlen, const unsigned char* salt, int saltlen, int iter,
                                    const PKCS8_PRIV_KEY_INFO* p8inf);
