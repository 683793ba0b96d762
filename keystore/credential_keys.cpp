// Key operations of a credential (module "cr"): lending a caller's password to the keystore's
// password key for one operation, password checks, the change of password, and what needs the
// credential's material: certificate, chain, private key and PKCS#12 export, and signing.
#include <cstddef>

#include "base/core/assert.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pk.h"
#include "base/err/errh.h"
#include "credential_internal.h"
#include "keystore/credential.h"
#include "keystore/lib.h"
#include "ksprop_internal.h"

namespace {

using qap::cr::guarded;
using qap::cr::mod;
using qap::cr::raise_id;

// Forgets the password reference and raises QAP_LYX_ERR_BADPWD with the credential's id.
[[noreturn]] void bad_password(qap_Ctx* ctx, qap_Credential* cr) {
    qap__ksprop_pk_clr(ctx, cr->ksprop);
    qap::raise_because(
        ctx, mod, "_checkpwd", __LINE__, QAP_LYX_ERR_BADPWD, cr->id,
        "The password does not open the private key of the credential " + cr->id + ".");
}

// The material of a credential for an operation that needs it. A credential created empty has
// none until its completed request is saved.
qap_Crypto* material(qap_Ctx* ctx, qap_Credential* cr, const char* function) {
    if (!cr->crypto) raise_id(ctx, function, __LINE__, QAP_LYX_ERR_CRYPTO, "Credential %s", cr->id);
    return cr->crypto.get();
}

}  // namespace

// ---- the password loan --------------------------------------------------------------------------

qap::PasswordLoan::~PasswordLoan() {
    qap__ksprop_pk_clr(ctx_, props_);
}

qap_Pk* qap::PasswordLoan::lend(const char* password) {
    return qap__ksprop_pk(ctx_, props_, password);
}

// ---- password checks and change -----------------------------------------------------------------

qap_Pk* qap::cr::check_password(qap_Ctx* ctx, qap_Credential* cr, PasswordLoan& loan,
                                const char* password) {
    qap_Pk* pk = loan.lend(password);
    if (cr->crypto && qap__cr_iscorrectpwd(ctx, cr, pk) == 0) bad_password(ctx, cr);
    return pk;
}

int qap__cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* pk) {
    if (!QAP_PRESENT(cr)->crypto) return 1;
    int flag = 0;
    return qap_crypto_iscorrectpwd(ctx, cr->crypto.get(), &flag, pk) != 0 ? 1 : 0;
}

void qap__cr_changepwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* oldpk, qap_Pk* newpk) {
    if (!QAP_PRESENT(cr)->crypto) return;
    if (qap_crypto_changepwd(ctx, cr->crypto.get(), oldpk, newpk) == 0) {
        raise_id(ctx, "qap__cr_changepwd", __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", cr->id);
    }
    cr->modified = 1;
    cr->integrityValue.reset();
    qap::cr::write_key(ctx, cr);
}

int qap_cr_checkcorrectpwd(qap_Ctx* ctx, qap_Credential* cr, const char* password) {
    QAP_ASSERT(password != NULL);
    QAP_PRESENT(cr);
    return guarded(ctx, "qap_cr_checkcorrectpwd", __LINE__, [&] {
        qap::PasswordLoan loan(ctx, cr->ksprop);
        qap::cr::check_password(ctx, cr, loan, password);
    });
}

int qap_cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, int* result, const char* password) {
    QAP_ASSERT(result != NULL);
    const int code = qap_cr_checkcorrectpwd(ctx, cr, password);
    *result = code == 0 ? 1 : 0;
    return code;
}

// ---- exports ------------------------------------------------------------------------------------

void qape_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    QAP_ASSERT_EMPTY_OUT(out);
    qap_crypto_certificate(ctx, material(ctx, QAP_PRESENT(cr), "qape_cr_certificate"), out);
}

int qap_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    return guarded(ctx, "qap_cr_certificate", __LINE__, [&] { qape_cr_certificate(ctx, cr, out); });
}

void qape_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    QAP_ASSERT_EMPTY_OUT(out);
    qap_crypto_chain(ctx, material(ctx, QAP_PRESENT(cr), "qape_cr_chain"), out);
}

int qap_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    return guarded(ctx, "qap_cr_chain", __LINE__, [&] { qape_cr_chain(ctx, cr, out); });
}

void qape_cr_privatekey(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    const char* fn = "qape_cr_privatekey";
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(password != NULL);
    qap::PasswordLoan loan(ctx, QAP_PRESENT(cr)->ksprop);
    qap_Pk* pk = qap::cr::check_password(ctx, cr, loan, password);
    if (qap_crypto_privatekey(ctx, material(ctx, cr, fn), out, pk) == 0) {
        raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", cr->id);
    }
}

int qap_cr_privatekey(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    return guarded(ctx, "qap_cr_privatekey", __LINE__,
                   [&] { qape_cr_privatekey(ctx, cr, out, password); });
}

void qape_cr_p12(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    const char* fn = "qape_cr_p12";
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(password != NULL);
    qap::PasswordLoan loan(ctx, QAP_PRESENT(cr)->ksprop);
    qap_Pk* pk = qap::cr::check_password(ctx, cr, loan, password);
    if (qap_crypto_p12(ctx, material(ctx, cr, fn), out, pk) == 0) {
        raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", cr->id);
    }
}

int qap_cr_p12(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    return guarded(ctx, "qap_cr_p12", __LINE__, [&] { qape_cr_p12(ctx, cr, out, password); });
}

// ---- signing ------------------------------------------------------------------------------------

void qape_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                  const char* data, std::size_t len) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(password != NULL);
    QAP_ASSERT(data != NULL && len > 0);
    qap::PasswordLoan loan(ctx, QAP_PRESENT(cr)->ksprop);
    qap_Pk* pk = loan.lend(password);
    // The password is checked by the opening of the key that signs.
    bool opened = false;
    qap::StringPtr signed_data =
        qap_crypto_sign_checked(ctx, material(ctx, cr, "qape_cr_sign"), pk, data, len, opened);
    if (!opened) bad_password(ctx, cr);
    // No signature (the signing itself failed) leaves the output empty for the caller to report.
    *out = signed_data.release();
}

int qap_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                const char* data, std::size_t len) {
    return guarded(ctx, "qap_cr_sign", __LINE__,
                   [&] { qape_cr_sign(ctx, cr, out, password, data, len); });
}
