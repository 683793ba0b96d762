// qap_Pk: a password key (module "pk"): the typed password of one keystore, borrowed, with the
// keystore salt, a private copy of the keystore's PBE set and, on demand, the passphrase derived
// from the password. It answers which password protects a private key under the current set.
#pragma once

#include "base/core/owned.h"

struct qap_Ctx;
struct qap_Pbe;
struct qap_Pk;
struct qap_String;

int qap__pk_init();
void qap__pk_deinit();

// Creates a key from the typed password (borrowed: it must stay valid while the key uses it; not
// empty), the Base64 keystore salt and a PBE set, which is copied. Raises QAP_ERR_CRYPTO "Cannot
// decode salt." when the salt is not Base64; the output handle then stays empty.
qap_Pk* qap_pk_create(qap_Ctx* ctx, qap_Pk** out, const char* rpwd, const char* b64salt,
                      const qap_Pbe* pbe);
// Releases the key and wipes its derived passphrase; the typed password is only forgotten.
// Accepts absent; returns absent.
qap_Pk* qap_pk_free(qap_Pk* pk);

// The typed password, absent between operations.
const char* qap_pk_rpwd(const qap_Pk* pk);
// The passphrase derived from the typed password and the salt (PBKDF2-HMAC-SHA-256, 10000
// iterations, 50 bytes, Base64: 68 characters), computed on first use and kept (borrowed) for as
// long as the typed password stays the same text. Raises the derivation's errors; the typed
// password must be present.
const char* qap_pk_dpwd(qap_Ctx* ctx, qap_Pk* pk);
// The password that encrypts a private key under the key's set: the derived passphrase for a PBE2
// set, else the typed password.
const char* qap_pk_pwd(qap_Ctx* ctx, qap_Pk* pk);
// Replaces the typed password reference (absent allowed).
void qap_pk_rpwd_set(qap_Pk* pk, const char* rpwd);
// Replaces the key's set by a copy of `pbe`.
void qap_pk_pbe_set(qap_Ctx* ctx, qap_Pk* pk, const qap_Pbe* pbe);
// The key's own set (borrowed).
const qap_Pbe* qap_pk_pbe(const qap_Pk* pk);
// The decoded keystore salt (borrowed).
const qap_String* qap_pk_salt(const qap_Pk* pk);
int qap_pk_isPbe2(const qap_Pk* pk);

namespace qap {
using PkPtr = Owned<qap_Pk, qap_pk_free>;
}
