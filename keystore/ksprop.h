// qap_KsProperties: what belongs to a loaded keystore as a whole: the document, the schema
// version, the keystore salt, the PBE mode, the password key of the operation under way, the
// renewal settings and named variables (module "ksprop"). A free-standing object made by
// qap_ksprop_create serves as a template for loading.
#pragma once

#include "base/core/owned.h"
#include "base/err/ctx.h"

struct qap_KsProperties;

int qap__ksprop_init();
void qap__ksprop_deinit();

qap_KsProperties* qap_ksprop_create();
int qap_ksprop_free(qap_KsProperties* props);

const char* qap_ksprop_ver(const qap_KsProperties* props);
const char* qap_ksprop_salt(const qap_KsProperties* props);
const char* qap_ksprop_PbeMode(const qap_KsProperties* props);
int qap_ksprop_RenewalExpiryTimeMonths(const qap_KsProperties* props);
const char* qap_ksprop_RenewalOverrideUri(const qap_KsProperties* props);
int qap_ksprop_RenewalIncludeSoftwareInfo(const qap_KsProperties* props);

void qap_ksprop_PbeMode_Set(qap_Ctx* ctx, qap_KsProperties* props, const char* mode);
void qap_ksprop_RenewalExpiryTimeMonths_Set(qap_KsProperties* props, int months);
void qap_ksprop_RenewalOverrideUri_Set(qap_KsProperties* props, const char* uri);
void qap_ksprop_RenewalIncludeSoftwareInfo_Set(qap_KsProperties* props, int flag);

const char* qap_ksprop_RenewalUri(const qap_KsProperties* props, const char* caname);
const char* qap_ksprop_RenewalUriCfg(qap_Ctx* ctx, const qap_KsProperties* props,
                                     const char* caname);
const char* qap_ksprop_RenewalTestUriPostfix();
int qap_ksprop_RenewalExpiryTimeMonths_Min();

// Variables: the first value set for a name wins.
const char* qap_ksprop_var(const qap_KsProperties* props, const char* name);
void qap_ksprop_var_set(qap_KsProperties* props, const char* name, const char* value);
const char* qap_ksprop_varn_checkIntegrityValue();

namespace qap {
using KsPropertiesPtr = Owned<qap_KsProperties, qap_ksprop_free>;
}
