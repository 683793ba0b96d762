// The operations that read a keystore without changing it: counting and listing its credentials
// (with the listing's filter), checking its password, and suggesting the path of a new one.
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/lib.h"
#include "password_checks.h"
#include "replies.h"
#include "request_state.h"
#include "sformat.h"

namespace {

// The fingerprint a listing shows for a credential.
const char* get_fingerprint(qap_Ctx* ctx, qap_Credential* cr) {
    (void)ctx;
    return qap_cr_sha1fingerprint_hex(cr);
}

}  // namespace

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

// Which of the matching credentials a listing shows: those from `offset` on, at most `limit`.
struct Page {
    json_int_t offset = 0;
    json_int_t limit = std::numeric_limits<json_int_t>::max();
    bool asked = false;  // "offset" or "limit" was sent: the reply gives the total
};

// A paging parameter, when sent: a JSON integer of at least `least`; anything else is refused.
std::optional<json_int_t> page_param(const Request& r, const char* key, json_int_t least,
                                     const char* detail) {
    const json_t* value = value_param(r, key, JsonType::integer);
    if (value == nullptr) return std::nullopt;
    if (!json_is_integer(value) || json_integer_value(value) < least) {
        invalid_argument(r, key, detail);
    }
    return json_integer_value(value);
}

Page page_of(const Request& r) {
    Page page;
    const std::optional<json_int_t> offset =
        page_param(r, "offset", 0,
                   "\"offset\" is the position of the first credential to list: send a JSON "
                   "integer of 0 or more (not a string or a fraction), or leave it out for 0.");
    const std::optional<json_int_t> limit =
        page_param(r, "limit", 1,
                   "\"limit\" is the most credentials to list in one reply: send a JSON integer "
                   "of 1 or more (not a string or a fraction), or leave it out for all.");
    page.offset = offset.value_or(page.offset);
    page.limit = limit.value_or(page.limit);
    page.asked = offset || limit;
    return page;
}

}  // namespace

void getCredentialCount(Request& r, json_t* result) {
    const char* path = keystore_param(r);
    reload_g_ks(r.ctx(), r, path);
    const int count = qap_ks_credentials(r.g_ks.get(), &r.g_crs, QAP_CR_FILTER_ALL);
    add_text(result, "count", sformat("%u", static_cast<unsigned>(count)));
}

void getCredentials(Request& r, json_t* result) {
    const char* path = keystore_param(r);
    const json_t* outer = value_param(r, "filter", JsonType::object);
    const json_t* filter = json_is_object(outer) ? json_object_get(outer, "filter") : nullptr;
    const Page page = page_of(r);
    reload_g_ks(r.ctx(), r, path);
    qap_ks_credentials(r.g_ks.get(), &r.g_crs, QAP_CR_FILTER_ALL);
    qap::JsonPtr list(json_array());
    json_int_t matching = 0;
    for (qap_Credential* cr : r.g_crs) {
        const Summary c = summarise(r.ctx(), cr);
        if (!filter_matches(c, filter)) continue;
        // Only the page's credentials become JSON objects; the others are only counted.
        if (matching >= page.offset && matching - page.offset < page.limit) {
            json_array_append_new(list.get(), summary_object(c).release());
        }
        ++matching;
    }
    json_object_set_new(result, "credentials", list.release());
    if (page.asked) json_object_set_new(result, "total", json_integer(matching));
}

void checkPassword(Request& r, json_t*) {
    const char* path = keystore_param(r);
    const char* password = text_param(r, "password");
    require_text(r, password, "pwd", "password", "the keystore password");
    reload_g_ks(r.ctx(), r, path);
    judge_keystore_password(r, password);
}

void chooseFile(Request&, json_t* result) {
    add_text(result, "result", std::string(qap_lyx_default_dir()) + "/keystore-new.xml");
}

}  // namespace qap::host
