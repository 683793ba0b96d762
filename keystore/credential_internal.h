// The parts of qap_Credential that only the keystore module uses: building a credential from its
// element or empty, copying its element into another document, releasing it, its password check
// and re-encryption, and writing it into the document.
#pragma once

#include "base/cfg/ctx.h"
#include "base/core/owned.h"
#include "base/crypto/pk.h"
#include "base/xml/xml.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "ksprop_internal.h"

// Builds a credential from a `credential` element of the properties' document. The new object is
// in `out` (which must be empty) before anything can fail, so that the caller releases a
// half-built one. Raises the load errors (missing items, credential salt, integrity value).
void qap__cr_create(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props, xmlNodePtr node);
// A credential with fields only (no element, no material), for a certificate request.
void qap__cr_createnew(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props,
                       const char* alias, const char* cuv, const char* name1, const char* name2,
                       const char* personId);
// Appends a deep copy of the credential's element to the `credentials` element of `target`;
// absent when either is missing. The context is not used.
xmlNodePtr qap__cr_clonenode(qap_Ctx* ctx, qap_Xml* target, const qap_Credential* cr);
// Releases the credential (accepts absent); with `deleteflag` set its element leaves the document.
int qap__cr_free(qap_Credential* cr, int deleteflag);
// 1 when the credential has no material or its private key opens with `pk`, else 0.
int qap__cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* pk);
// Re-encrypts the private key from `oldpk` to `newpk`; the document receives the new key at once
// and the integrity value is dropped until the next save.
void qap__cr_changepwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* oldpk, qap_Pk* newpk);
qap_KsProperties* qap__cr_properties(const qap_Credential* cr);
// Writes a changed credential into the document (creating its element first when it has none)
// with a new integrity value.
void qap__cr_save(qap_Ctx* ctx, qap_Credential* cr);

namespace qap {

// Releasing a credential through its handle leaves its element in the document.
inline void free_credential(qap_Credential* cr) {
    qap__cr_free(cr, 0);
}
using CredentialPtr = Owned<qap_Credential, free_credential>;

// Lends a caller's password to a keystore's password key for one operation and takes it back when
// the operation ends, whether it succeeded or raised, so that the key never refers to a password
// its owner has released.
class PasswordLoan {
  public:
    PasswordLoan(qap_Ctx* ctx, qap_KsProperties* props) noexcept : ctx_(ctx), props_(props) {}
    ~PasswordLoan() { qap__ksprop_pk_clr(ctx_, props_); }
    PasswordLoan(const PasswordLoan&) = delete;
    PasswordLoan& operator=(const PasswordLoan&) = delete;

  private:
    qap_Ctx* ctx_;
    qap_KsProperties* props_;
};

}  // namespace qap
