// qap_RenewalRequest: the exchange with the registration service for one credential: generating
// the request document (a new key pair, salt and PKCS#10 request) and reading the response by
// plain substring search into new credential material (module "crr"). Used by the credential
// module only.
#pragma once

#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "keystore/ksprop.h"

struct qap_RenewalRequest;

int qap__crr_init();
void qap__crr_deinit();

// For the renewal of a stored credential; `id` is copied, the other inputs are borrowed and must
// outlive the request.
qap_RenewalRequest* qap__crr_create(qap_Ctx* ctx, qap_RenewalRequest** out, qap_KsProperties* props,
                                    const char* id, const char* credentialType,
                                    qap_Crypto* current);
// For a new credential.
qap_RenewalRequest* qap__crr_createnew(qap_Ctx* ctx, qap_RenewalRequest** out,
                                       qap_KsProperties* props, const char* id,
                                       const char* credentialType, const char* cuv,
                                       const char* name1, const char* name2, const char* personId);
qap_RenewalRequest* qap__crr_free(qap_RenewalRequest* crr);
void qap__crr_settestdata(qap_Ctx* ctx, qap_RenewalRequest* crr, const char* fingerprint,
                          const char* legalName);

const char* qap__crr_name1(const qap_RenewalRequest* crr);
const char* qap__crr_name2(const qap_RenewalRequest* crr);
const char* qap__crr_cuv(const qap_RenewalRequest* crr);
const char* qap__crr_fingerprint(const qap_RenewalRequest* crr);
const char* qap__crr_legalName(const qap_RenewalRequest* crr);
const char* qap__crr_creationDate(const qap_RenewalRequest* crr);
const char* qap__crr_url(const qap_RenewalRequest* crr);
const char* qap__crr_pbemode(const qap_RenewalRequest* crr);
const qap_String* qap__crr_requestdata(const qap_RenewalRequest* crr);
const qap_String* qap__crr_b64p10(const qap_RenewalRequest* crr);
const qap_String* qap__crr_salt(const qap_RenewalRequest* crr);
const qap_String* qap__crr_p8(const qap_RenewalRequest* crr);
const char* qap__crr_requestid(const qap_RenewalRequest* crr);

// Whether the processed response carried a private key of its own (the issued certificate is then
// for that key, not for the one made with the request).
bool qap__crr_key_from_response(const qap_RenewalRequest* crr);

// Hands the material built from the response to the caller; the request no longer releases it.
// Only the first call hands it over: later calls (and calls before a response was processed)
// return absent, so the material never has two owners.
qap_Crypto* qap__crr_crypto_asowner(qap_RenewalRequest* crr);

// Makes the key material and the request document; raises on failure.
void qap__crr_renew_generate(qap_Ctx* ctx, qap_RenewalRequest* crr, qap_Pk* pk);
// Checks and reads the response and builds the material; raises on failure.
void qap__crr_renew_process(qap_Ctx* ctx, qap_RenewalRequest* crr, const char* response);

namespace qap {
using RenewalRequestPtr = Owned<qap_RenewalRequest, qap__crr_free>;
}
