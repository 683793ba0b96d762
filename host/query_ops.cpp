// The operations that read a keystore without changing it: counting and listing its credentials
// (with the listing's filter), checking its password, and suggesting the path of a new one.
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "host_files.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/lib.h"
#include "operations.h"
#include "parameters.h"

namespace qap::host {

namespace {

// The values of one credential that a listing shows and a filter compares.
struct Summary {
    const char* credentialType;
    const char* name1;
    const char* name2;
    const char* cuv;
    const char* legalName;
    const char* personId;
    const char* serial;
    const char* creationDate;
    const char* sha1FingerPrint;
    const char* alias;
    int valid;
};

Summary summarise(qap_Ctx* ctx, qap_Credential* cr) {
    const bool user = qap_cr_type(cr) == 1;
    return {user ? "U" : "D",
            user ? qap_cr_givenames(cr) : qap_cr_devicename(cr),
            user ? qap_cr_familyname(cr) : "",
            qap_cr_cuv(cr),
            qap_cr_legalname(cr),
            user ? qap_cr_personid(cr) : nullptr,
            qap_cr_serialnr(cr),
            qap_cr_creationdate(cr),
            get_fingerprint(ctx, cr),
            qap_cr_alias(cr),
            qap_cr_isvalid(cr)};
}

qap::JsonPtr summary_object(const Summary& c) {
    qap::JsonPtr o(json_object());
    add_text(o.get(), "credentialType", c.credentialType);
    add_text(o.get(), "name1", c.name1);
    add_text(o.get(), "name2", c.name2);
    add_text(o.get(), "cuv", c.cuv);
    add_text(o.get(), "legalName", c.legalName);
    add_text(o.get(), "personId", c.personId);
    add_text(o.get(), "serial", c.serial);
    add_text(o.get(), "creationDate", c.creationDate);
    add_text(o.get(), "sha1FingerPrint", c.sha1FingerPrint);
    add_text(o.get(), "alias", c.alias);
    return o;
}

// Whether one [key, value] pair of a filter lets the credential through; unknown keys and absent or
// empty values let everything through.
bool pair_matches(const Summary& c, const json_t* pair) {
    const char* key = json_string_value(json_array_get(pair, 0));
    const char* value = json_string_value(json_array_get(pair, 1));
    if (key == nullptr || value == nullptr || *value == '\0') return true;
    if (std::strcmp(key, "valid") == 0) {
        if (std::strcmp(value, "Y") == 0) return c.valid == 1;
        if (std::strcmp(value, "N") == 0) return c.valid == 0;
        return true;
    }
    const std::pair<const char*, const char*> fields[] = {
        {"credentialType", c.credentialType},
        {"name1", c.name1},
        {"name2", c.name2},
        {"cuv", c.cuv},
        {"legalName", c.legalName},
        {"sha1FingerPrint", c.sha1FingerPrint},
        {"alias", c.alias},
        {"personID", c.personId},
    };
    for (const auto& [field, actual] : fields) {
        if (std::strcmp(key, field) == 0) return str_same(actual, value);
    }
    return true;
}

bool filter_matches(const Summary& c, const json_t* filter) {
    if (!json_is_array(filter)) return true;
    for (std::size_t i = 0; i < json_array_size(filter); ++i) {
        if (!pair_matches(c, json_array_get(filter, i))) return false;
    }
    return true;
}

}  // namespace

void getCredentialCount(HostState& s, const json_t* params, json_t* result, const char* name) {
    const char* path = keystore_param(s, params, name);
    reload(s, path);
    const int count = qap_ks_credentials(s.g_ks.get(), &s.g_crs, QAP_CR_FILTER_ALL);
    add_text(result, "count", sformat("%u", static_cast<unsigned>(count)));
}

void getCredentials(HostState& s, const json_t* params, json_t* result, const char* name) {
    const char* path = keystore_param(s, params, name);
    const json_t* outer = json_object_get(params, "filter");
    const json_t* filter = json_is_object(outer) ? json_object_get(outer, "filter") : nullptr;
    reload(s, path);
    qap_ks_credentials(s.g_ks.get(), &s.g_crs, QAP_CR_FILTER_ALL);
    qap::JsonPtr list(json_array());
    for (qap_Credential* cr : s.g_crs) {
        const Summary c = summarise(ctx_of(s), cr);
        if (filter_matches(c, filter))
            json_array_append_new(list.get(), summary_object(c).release());
    }
    json_object_set_new(result, "credentials", list.release());
}

void checkPassword(HostState& s, const json_t* params, json_t*, const char* name) {
    const char* path = keystore_param(s, params, name);
    const char* password = get_param(name, ctx_of(s), params, "password", PARAM_REQUIRED);
    require_text(s, name, password, "pwd", "password", "the keystore password");
    reload(s, path);
    judge_keystore_password(s, name, s.g_ks.get(), password);
}

void chooseFile(HostState&, const json_t*, json_t* result, const char*) {
    add_text(result, "result", std::string(qap_lyx_default_dir()) + "/keystore-new.xml");
}

}  // namespace qap::host
