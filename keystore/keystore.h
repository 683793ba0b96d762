// qap_Keystore: a loaded keystore document with its properties and one credential object per
// credential element, listed under its alias (module "ks").
//
// qape_ks_* operations raise through the context; each qap_ks_* twin runs its qape_ counterpart
// under a guard and returns 0 or the library's converted code. Passwords are borrowed for the
// duration of one operation and never copied.
#pragma once

#include <vector>

#include "base/core/owned.h"
#include "base/core/str.h"
#include "base/err/ctx.h"

struct qap_Keystore;
struct qap_Credential;
struct qap_KsProperties;

int qap__ks_init();
void qap__ks_deinit();

// Loads a keystore from `text` (absent or empty: a new keystore); `templ` is an optional template
// of properties. The output handle must be empty; on failure qap_ks_create leaves it empty.
void qape_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                    const qap_KsProperties* templ);
int qap_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                  const qap_KsProperties* templ);
// As qape_ks_create and qap_ks_create, but the keystore takes over `text` and releases it as soon
// as the document is parsed, before the credentials are read: a large keystore's text, its
// document and its credentials are never all held at once.
void qape_ks_load(qap_Ctx* ctx, qap_Keystore** out, qap::StringPtr text,
                  const qap_KsProperties* templ);
int qap_ks_load(qap_Ctx* ctx, qap_Keystore** out, qap::StringPtr text,
                const qap_KsProperties* templ);
qap_Keystore* qap_ks_free(qap_Keystore* ks);

// Writes every changed credential into the document and hands the serialised document to `out`
// (which must be empty).
void qape_ks_save(qap_Ctx* ctx, qap_Keystore* ks, qap_String** out);
int qap_ks_save(qap_Ctx* ctx, qap_Keystore* ks, qap_String** out);

const char* qap_ks_schemaversion(const qap_Keystore* ks);
const char* qap_ks_salt(const qap_Keystore* ks);
qap_KsProperties* qap_ks_properties(qap_Keystore* ks);
int qap_ks_count(const qap_Keystore* ks, int filter);
qap_Credential* qap_ks_credential(qap_Keystore* ks, const char* alias);
// Fills `out` (which must be empty) with the matching credentials in list order (borrowed);
// returns their number.
int qap_ks_credentials(qap_Keystore* ks, std::vector<qap_Credential*>* out, int filter);
int qap_ks_ismodified(const qap_Keystore* ks);
int qap_ks_isdirty(const qap_Keystore* ks);
int qap_ks_isvalid(const qap_Keystore* ks);

// Deletes the credential listed under `alias` (1, or 0 when none), or every credential when
// `alias` is absent (their number).
int qap_ks_delete(qap_Keystore* ks, const char* alias);

void qape_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password);
int qap_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password);
int qap_ks_iscorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, int* result, const char* password);
int qap_ks_pwdpolicy_isvalid(qap_Ctx* ctx, const char* password);
const char* qap_ks_pwdpolicy_desc();

void qape_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd);
int qap_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd);

// Copies a credential of another loaded keystore into this one; `crpwd` absent: `kspwd` opens
// both.
void qape_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                           const char* crpwd, int replace);
int qap_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                         const char* crpwd, int replace);

// Creates and lists an empty credential for a certificate request; `out` (empty) receives it,
// borrowed.
void qape_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out,
                           const char* password, const char* cuv, const char* name1,
                           const char* name2, const char* personId);
int qap_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out, const char* password,
                         const char* cuv, const char* name1, const char* name2,
                         const char* personId);

namespace qap {
using KeystorePtr = Owned<qap_Keystore, qap_ks_free>;
}
