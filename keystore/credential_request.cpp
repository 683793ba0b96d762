// The certificate-request exchange of a credential (module "cr"): attaching a request to the
// credential and generating it, processing the service's response, checking the issued data, and
// the accessors of the request under way.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "base/core/assert.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errh.h"
#include "credential_internal.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "keystore/renew.h"

namespace {

using qap::cr::guarded;
using qap::cr::mod;
using qap::cr::raise_id;

// A CA name read from a certificate holds at most 235 characters.
constexpr std::size_t name_buffer = 236;

// Hands the request the credential's fingerprint and legal name when the renewal goes to the
// test service, which wants them with the request.
void attach_test_data(qap_Ctx* ctx, qap_Credential* cr) {
    // The request cannot be made from material that does not decode: its error travels on.
    qap::decode_material(ctx, cr->crypto.get());
    const std::string root =
        qap_crypto_rootcert_name(ctx, cr->crypto.get(), name_buffer).value_or("");
    const char* uri = qap_ksprop_RenewalUriCfg(ctx, cr->ksprop, root.c_str());
    if (uri != nullptr && std::strstr(uri, qap_ksprop_RenewalTestUriPostfix()) != nullptr) {
        cr->test_fingerprint = cr->sha1fingerprint;
        cr->test_legalname = cr->legalName;
        qap__crr_settestdata(ctx, cr->crr.get(), cr->test_fingerprint.c_str(),
                             cr->test_legalname.c_str());
    }
}

// Attaches the request object a first generation needs.
void attach_request(qap_Ctx* ctx, qap_Credential* cr, const char* requestid) {
    if (qap_cr_isrenewable(ctx, cr) == 0) {
        raise_id(ctx, "qape_cr_request_generate", __LINE__, QAP_LYX_ERR_NOTRENEWABLE, "%s", cr->id);
    }
    if (!cr->crypto) {
        qap__crr_createnew(ctx, qap::out(cr->crr), cr->ksprop, requestid,
                           cr->credentialType.c_str(), cr->cuv.c_str(), cr->name1.c_str(),
                           cr->name2.c_str(), cr->personId.c_str());
        return;
    }
    qap__crr_create(ctx, qap::out(cr->crr), cr->ksprop, requestid, cr->credentialType.c_str(),
                    cr->crypto.get());
    if (!cr->sha1fingerprint.empty()) attach_test_data(ctx, cr);
}

const qap_RenewalRequest* request_of(qap_Ctx* ctx, const qap_Credential* cr, const char* function) {
    if (!QAP_PRESENT(cr)->crr) {
        raise_id(ctx, function, __LINE__, QAP_LYX_ERR_RENEWNOTCALLED, "%s", cr->id);
    }
    return cr->crr.get();
}

}  // namespace

qap_Crypto* qap::cr::issued_material(qap_Credential* cr) {
    if (!cr->crr) return nullptr;
    qap_Crypto* issued = qap__crr_crypto_asowner(cr->crr.get());
    if (issued == nullptr) return cr->issued.get();
    if (issued == cr->crypto.get()) return issued;  // adopted by an earlier save
    if (issued != cr->issued.get()) cr->issued.reset(issued);
    return issued;
}

// ---- the exchange -------------------------------------------------------------------------------

void qape_cr_request_generate(qap_Ctx* ctx, qap_Credential* cr, const char* password,
                              const char* requestid) {
    QAP_ASSERT(password != NULL);
    QAP_ASSERT(requestid != NULL);
    qap::PasswordLoan loan(ctx, QAP_PRESENT(cr)->ksprop);
    if (!cr->crr) attach_request(ctx, cr, requestid);
    qap_Pk* pk = qap::cr::check_password(ctx, cr, loan, password);
    // A new generation makes the material of an earlier response stale.
    cr->issued.reset();
    qap__crr_renew_generate(ctx, cr->crr.get(), pk);
}

int qap_cr_request_generate(qap_Ctx* ctx, qap_Credential* cr, const char* password,
                            const char* requestid) {
    return guarded(ctx, "qap_cr_request_generate", __LINE__,
                   [&] { qape_cr_request_generate(ctx, cr, password, requestid); });
}

void qape_cr_request_process(qap_Ctx* ctx, qap_Credential* cr, const char* response) {
    const char* fn = "qape_cr_request_process";
    const qap::TracedStep step(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    QAP_PRESENT(cr);
    if (!cr->crr) raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_RENEWNOTCALLED, "%s", cr->id);
    qap__crr_renew_process(ctx, cr->crr.get(), response);
    cr->modified = 1;
    cr->integrityValue.reset();
}

int qap_cr_request_process(qap_Ctx* ctx, qap_Credential* cr, const char* response) {
    return guarded(ctx, "qap_cr_request_process", __LINE__,
                   [&] { qape_cr_request_process(ctx, cr, response); });
}

namespace {

// Refuses the issued data with `code` and the credential's id, the reason the chain gives as the
// cause.
[[noreturn]] void refuse_issued(qap_Ctx* ctx, const qap_Credential* cr, int line, int code,
                                const qap_Crypto* issued) {
    std::string why = qap_crypto_chain_fault(ctx, issued, qap__crr_b64p10(cr->crr.get()),
                                             qap__crr_key_from_response(cr->crr.get()));
    if (why.empty()) why = "The issued certificate does not fit the request.";
    // What the decoding recorded on the way is in the log; the reason is this one.
    qap::raise_over(ctx, mod, "qape_cr_check_data", line, code, cr->id, why);
}

}  // namespace

void qape_cr_check_data(qap_Ctx* ctx, qap_Credential* cr) {
    qap_Crypto* issued = qap::cr::issued_material(QAP_PRESENT(cr));
    if (issued == nullptr) refuse_issued(ctx, cr, __LINE__, QAP_LYX_ERR_CHECKDATA, issued);
    std::optional<std::string> name = qap_crypto_usercert_name(ctx, issued, name_buffer);
    std::optional<std::string> cuv = qap_crypto_usercert_cuv(ctx, issued, name_buffer);
    if (!name || name->empty() || !cuv || cuv->empty()) {
        refuse_issued(ctx, cr, __LINE__, QAP_LYX_ERR_CHECKDATA, issued);
    }
    // A certificate issued for another key would be stored beside a private key it does not
    // belong to: the credential could never sign. The request's own key must be the certified one
    // unless the service supplied the key with the response.
    if (!qap__crr_key_from_response(cr->crr.get()) &&
        !qap_crypto_usercert_matches_request(ctx, issued, qap__crr_b64p10(cr->crr.get()))) {
        refuse_issued(ctx, cr, __LINE__, QAP_LYX_ERR_CERTMISMATCH, issued);
    }
}

int qap_cr_check_data(qap_Ctx* ctx, qap_Credential* cr) {
    return guarded(ctx, "qap_cr_check_data", __LINE__, [&] { qape_cr_check_data(ctx, cr); });
}

// ---- the request under way ----------------------------------------------------------------------

int qap_cr_isrenewed(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->crr ? 1 : 0;
}

const qap_String* qap_cr_request_data(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->crr ? qap__crr_requestdata(cr->crr.get()) : nullptr;
}

const char* qap_cr_b64p10(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->crr ? qap_str_value(qap__crr_b64p10(cr->crr.get())) : nullptr;
}

const char* qape_cr_request_salt(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap_str_value(qap__crr_salt(request_of(ctx, cr, "qape_cr_request_salt")));
}

const char* qape_cr_request_p8(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap_str_value(qap__crr_p8(request_of(ctx, cr, "qape_cr_request_p8")));
}

const char* qape_cr_request_id(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap__crr_requestid(request_of(ctx, cr, "qape_cr_request_id"));
}
