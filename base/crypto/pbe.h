// qap_Pbe: the PBE parameter set a keystore's PBE mode text names (module "pbe"). A set without an
// HMAC digest is the legacy scheme (PKCS#12 triple-DES with the typed password); a set with one is
// PBE2 (PBES2 with that PRF and a block cipher, keyed by the derived passphrase).
#pragma once

#include "base/core/owned.h"

struct qap_Ctx;
struct qap_Pbe;

int qap__pbe_init();
void qap__pbe_deinit();

// Creates a set from a mode text such as "sha256/aes256" or "256/256"; an absent or empty text
// gives a legacy set. The output handle must be present and empty.
qap_Pbe* qap_pbe_create(qap_Ctx* ctx, qap_Pbe** out, const char* mode);
// Releases the set; accepts absent; returns absent.
qap_Pbe* qap_pbe_free(qap_Pbe* pbe);

// HMAC digest of PBES2: 0 (none, legacy), 1 (SHA-1), 224, 256, 384 or 512.
int qap_pbe_hmac(const qap_Pbe* pbe);
// PBES2 cipher: 0 (none), 3 (triple DES), 128, 192 or 256 (AES key sizes).
int qap_pbe_enc(const qap_Pbe* pbe);
// Iteration count of private-key encryption (always 1024).
int qap_pbe_iter(const qap_Pbe* pbe);
// The canonical mode text ("256/256", "1/3", "512"), absent for a legacy set (borrowed).
const char* qap_pbe_str(const qap_Pbe* pbe);
// Applies a mode text; 0 when it equals the current canonical text (nothing changes), else 1.
int qap_pbe_set(qap_Pbe* pbe, const char* mode);
// 1 for a PBE2 set, else 0.
int qap_pbe_isPbe2(const qap_Pbe* pbe);

namespace qap {
using PbePtr = Owned<qap_Pbe, qap_pbe_free>;
}
