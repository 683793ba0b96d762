// qap_Credential: one credential of a loaded keystore: the fields of its element, its credential
// material, its integrity value and, while a certificate request is under way, the request
// exchange (module "cr"). Credentials are made and released only by their keystore.
//
// qape_cr_* operations raise; each qap_cr_* twin is a guard that returns 0 or the library's
// converted code. Accessors return borrowed values.
#pragma once

#include <cstddef>

#include "base/core/str.h"
#include "base/err/ctx.h"

struct qap_Credential;

int qap__cr_init();
void qap__cr_deinit();

// Filter values for matching, counting and listing.
enum : int {
    QAP_CR_FILTER_ALL = 0,
    QAP_CR_FILTER_CURRENT = 1,
    QAP_CR_FILTER_USERS = 2,
    QAP_CR_FILTER_CURRENT_USERS = 3,
    QAP_CR_FILTER_DEVICES = 4,
    QAP_CR_FILTER_CURRENT_DEVICES = 5,
};

const char* qap_cr_id(const qap_Credential* cr);
const char* qap_cr_alias(const qap_Credential* cr);
// 1 for a user, 2 for a device.
int qap_cr_type(const qap_Credential* cr);
const char* qap_cr_cuv(const qap_Credential* cr);
const char* qap_cr_legalname(const qap_Credential* cr);
const char* qap_cr_serialnr(const qap_Credential* cr);
const char* qap_cr_creationdate(const qap_Credential* cr);
const char* qap_cr_notbefore(const qap_Credential* cr);
const char* qap_cr_notafter(const qap_Credential* cr);
const char* qap_cr_sha1fingerprint(const qap_Credential* cr);
const char* qap_cr_sha1fingerprint_hex(qap_Credential* cr);
const char* qap_cr_personid(const qap_Credential* cr);
const char* qap_cr_devicename(const qap_Credential* cr);
const char* qap_cr_givenames(const qap_Credential* cr);
const char* qap_cr_familyname(const qap_Credential* cr);
const qap_String* qap_cr_integrityvalue(const qap_Credential* cr);
const char* qap_cr_b64salt(const qap_Credential* cr);
const char* qap_cr_b64p7(const qap_Credential* cr);
const char* qap_cr_b64p8(const qap_Credential* cr);
int qap_cr_ismodified(const qap_Credential* cr);
int qap_cr_isrenewed(const qap_Credential* cr);
int qap_cr_ispbe2(qap_Ctx* ctx, qap_Credential* cr);
const qap_String* qap_cr_request_data(const qap_Credential* cr);
const char* qap_cr_b64p10(const qap_Credential* cr);
const char* qape_cr_request_salt(qap_Ctx* ctx, const qap_Credential* cr);
const char* qape_cr_request_p8(qap_Ctx* ctx, const qap_Credential* cr);
const char* qape_cr_request_id(qap_Ctx* ctx, const qap_Credential* cr);

int qap_cr_iscurrent(const qap_Credential* cr);
int qap_cr_isvalid(const qap_Credential* cr);
int qap_cr_matchesfilter(const qap_Credential* cr, int filter);
int qap_cr_isrenewable(qap_Ctx* ctx, const qap_Credential* cr);

int qap_cr_checkcorrectpwd(qap_Ctx* ctx, qap_Credential* cr, const char* password);
int qap_cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, int* result, const char* password);

void qape_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out);
int qap_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out);
void qape_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out);
int qap_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out);
void qape_cr_privatekey(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password);
int qap_cr_privatekey(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password);
void qape_cr_p12(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password);
int qap_cr_p12(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password);
// Signs `len` bytes of `data` (len > 0) into a Base64 CMS text in `out` (which must be empty).
void qape_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                  const char* data, std::size_t len);
int qap_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                const char* data, std::size_t len);

void qape_cr_request_generate(qap_Ctx* ctx, qap_Credential* cr, const char* password,
                              const char* requestid);
int qap_cr_request_generate(qap_Ctx* ctx, qap_Credential* cr, const char* password,
                            const char* requestid);
void qape_cr_request_process(qap_Ctx* ctx, qap_Credential* cr, const char* response);
int qap_cr_request_process(qap_Ctx* ctx, qap_Credential* cr, const char* response);
void qape_cr_check_data(qap_Ctx* ctx, qap_Credential* cr);
int qap_cr_check_data(qap_Ctx* ctx, qap_Credential* cr);

// 1 when a freshly computed integrity value equals the stored one, else 0 (also on failure).
int qap_is_integrity_valid(qap_Ctx* ctx, qap_Credential* cr);
