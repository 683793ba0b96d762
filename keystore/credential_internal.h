// The parts of qap_Credential that the keystore library shares among its files: the record layout,
// what the keystore module calls (building a credential from its element or empty, copying its
// element into another document, releasing it, its password check and re-encryption, writing it
// into the document, lending a password for one operation), and the helpers that the credential
// module's files (object and element I/O, integrity value, key operations, request exchange) use
// in common.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/assert.h"
#include "base/core/owned.h"
#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "keystore/renew.h"
#include "ksprop_internal.h"

struct qap_Credential {
    qap_KsProperties* ksprop = nullptr;
    qap_Xml* xml = nullptr;  // absent until a credential created empty is saved
    qap::CryptoPtr crypto;
    xmlNodePtr xnode = nullptr;
    std::string id;
    std::string credentialType;
    qap::StringPtr integrityValue;
    std::string name1;
    std::string name2;
    std::string cuv;
    std::string personId;
    std::string sha1fingerprint;
    std::optional<std::string> sha1fingerprint_hex;
    std::string legalName;
    std::string creationDate;
    std::string serialNumber;
    std::string notBefore;
    std::string notAfter;
    int modified = 0;
    // Material issued for a completed request, taken from the request and waiting for the save that
    // makes it the credential's own.
    qap::CryptoPtr issued;
    // Material replaced by a save while the request still refers to it as the current material.
    std::vector<qap::CryptoPtr> retired;
    // The test data handed to a renewal request, which borrows them: kept apart from the fields a
    // save replaces.
    std::string test_fingerprint;
    std::string test_legalname;
    // Last, so that it is released first: it borrows the texts and the material above.
    qap::RenewalRequestPtr crr;
};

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
// its owner has released. The password stays the caller's: the key only borrows it.
class PasswordLoan {
  public:
    PasswordLoan(qap_Ctx* ctx, qap_KsProperties* props) noexcept : ctx_(ctx), props_(props) {}
    ~PasswordLoan();
    PasswordLoan(const PasswordLoan&) = delete;
    PasswordLoan& operator=(const PasswordLoan&) = delete;

    // The keystore's password key holding `password` (raises the errors of making the key).
    qap_Pk* lend(const char* password);

  private:
    qap_Ctx* ctx_;
    qap_KsProperties* props_;
};

}  // namespace qap

// What the files of the credential module share.
namespace qap::cr {

// The module "cr" of library "qaplyx", one object for all of the module's files.
extern LogModule mod;

inline constexpr const char* integrity_failed_msg = "Integrity value failed to validate.";

inline qap_Log* log_of(qap_Ctx* ctx) {
    return ctx != nullptr ? qap_ctx_log(ctx) : nullptr;
}

// Raises `code` in `function` with `format` filled in with the credential's id.
[[noreturn]] void raise_id(qap_Ctx* ctx, const char* function, int line, int code,
                           const char* format, const std::string& id);

// The public twin of a raising operation: a guard whose code is converted to the library's own.
template <class Body>
int guarded(qap_Ctx* ctx, const char* function, int line, Body&& body) {
    return qap::guard(ctx, mod, function, static_cast<Body&&>(body), [&](int code) {
        return qap__lyxlib_process_errcode(ctx, code, mod.name(), function, line);
    });
}

// Element I/O (credential.cpp): writes the credential's protected private key into its element.
void write_key(qap_Ctx* ctx, qap_Credential* cr);

// The integrity value (credential_integrity.cpp): the value computed over the credential's
// fields and material now, and whether a loaded credential passes the keystore's integrity check
// (always, when the keystore does not check).
qap::StringPtr calculate_integrityvalue(qap_Ctx* ctx, const qap_Credential* cr);
bool integrity_accepted(qap_Ctx* ctx, const qap_Credential* cr);

// Key operations (credential_keys.cpp): the keystore's password key holding `password`, lent
// through `loan`; raises QAP_LYX_ERR_BADPWD when it does not open the credential's private key.
qap_Pk* check_password(qap_Ctx* ctx, qap_Credential* cr, PasswordLoan& loan, const char* password);

// The request exchange (credential_request.cpp): the material built from a completed request's
// response, or absent while the request has not completed. The request hands it over once; the
// credential keeps it until a save adopts it.
qap_Crypto* issued_material(qap_Credential* cr);

}  // namespace qap::cr
