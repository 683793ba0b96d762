// Credentials of a loaded keystore (module "cr"): building them from their elements or empty, the
// integrity value that guards their stored contents, password checks and the private-key
// operations, the certificate-request exchange and writing them back into the document.
#include "keystore/credential.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml_own.h"
#include "credential_internal.h"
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

namespace {

qap::LogModule mod("qaplyx", "cr", 4);

bool clock_fixed = false;
std::time_t clock_time = 0;

// A CA name read from a certificate holds at most 235 characters.
constexpr std::size_t name_buffer = 236;

constexpr const char* credentials_path = "/ns:credentialStore/ns:credentials";
constexpr const char* integrity_failed_msg = "Integrity value failed to validate.";

// One stored value of a credential: where it lives below the `credential` element and the name
// that the save errors report.
struct Item {
    const char* path;
    const char* name;
};

constexpr Item item_id{"@id", "id"};
constexpr Item item_type{"@credentialType", "credentialType"};
constexpr Item item_integrity{"@integrityValue", "integrityValue"};
constexpr Item item_salt{"@credentialSalt", "credentialSalt"};
constexpr Item item_name1{"ns:name1", "name1"};
constexpr Item item_name2{"ns:name2", "name2"};
constexpr Item item_cuv{"ns:cuv", "cuv"};
constexpr Item item_legalname{"ns:legalName", "legalName"};
constexpr Item item_personid{"ns:personId", "personId"};
constexpr Item item_serial{"ns:serialNumber", "serialNumber"};
constexpr Item item_created{"ns:creationDate", "creationDate"};
constexpr Item item_notbefore{"ns:notBefore", "notBefore"};
constexpr Item item_notafter{"ns:notAfter", "notAfter"};
constexpr Item item_fingerprint{"ns:sha1fingerprint", "sha1fingerprint"};
constexpr Item item_p7{"ns:publicCertificate", "publicCertificate"};
constexpr Item item_p8{"ns:protectedPrivateKey", "protectedPrivateKey"};

// A new element has its attributes and children in this order.
constexpr const char* new_attributes[] = {"integrityValue", "credentialType", "id",
                                          "credentialSalt"};
constexpr const Item* new_children[] = {
    &item_name1,   &item_name2,     &item_cuv,      &item_legalname,   &item_personid, &item_serial,
    &item_created, &item_notbefore, &item_notafter, &item_fingerprint, &item_p7,       &item_p8};

const qap_Credential* present(const qap_Credential* cr) {
    QAP_ASSERT(cr != NULL);
    return cr;
}

qap_Credential* present(qap_Credential* cr) {
    QAP_ASSERT(cr != NULL);
    return cr;
}

qap_Log* log_of(qap_Ctx* ctx) {
    return ctx != nullptr ? qap_ctx_log(ctx) : nullptr;
}

std::string text_of(const qap_String* str) {
    return std::string(qap::view(str));
}

[[noreturn]] void raise_id(qap_Ctx* ctx, const char* function, int line, int code,
                           const char* format, const std::string& id) {
    // Room for at least one character, so that an empty id still fills the format.
    qap::raisef(ctx, mod, function, line, code, id.size() + 1, format, id.c_str());
}

// The public twin of a raising operation: a guard whose code is converted to the library's own.
template <class Body>
int guarded(qap_Ctx* ctx, const char* function, int line, Body&& body) {
    return qap::guard_with(ctx, mod, function, static_cast<Body&&>(body), [&](int code) {
        return qap__lyxlib_process_errcode(ctx, code, mod.name(), function, line);
    });
}

// Forgets the password reference and raises QAP_LYX_ERR_BADPWD with the credential's id.
[[noreturn]] void bad_password(qap_Ctx* ctx, qap_Credential* cr) {
    qap__ksprop_pk_clr(ctx, cr->ksprop);
    qap::raise(ctx, mod, "_checkpwd", __LINE__, QAP_LYX_ERR_BADPWD, cr->id);
}

// The keystore's password key holding `password`; raises QAP_LYX_ERR_BADPWD when it does not open
// the credential's private key. The caller holds the loan.
qap_Pk* check_password(qap_Ctx* ctx, qap_Credential* cr, const char* password) {
    qap_Pk* pk = qap__ksprop_pk(ctx, cr->ksprop, password);
    if (cr->crypto && qap__cr_iscorrectpwd(ctx, cr, pk) == 0) bad_password(ctx, cr);
    return pk;
}

// The material of a credential for an operation that needs it. A credential created empty has
// none until its completed request is saved.
qap_Crypto* material(qap_Ctx* ctx, qap_Credential* cr, const char* function) {
    if (!cr->crypto) raise_id(ctx, function, __LINE__, QAP_LYX_ERR_CRYPTO, "Credential %s", cr->id);
    return cr->crypto.get();
}

bool integrity_check_on(const qap_KsProperties* props) {
    const char* value = qap_ksprop_var(props, qap_ksprop_varn_checkIntegrityValue());
    if (qap_isnullorempty(value)) return true;
    return std::strchr("TtYy1", value[0]) != nullptr;
}

// ---- the integrity value ------------------------------------------------------------------------

[[noreturn]] void integrity_failed(qap_Ctx* ctx, const qap_Credential* cr, int code) {
    raise_id(ctx, "_calculate_integrityvalue", __LINE__, code,
             "Failed to calculate integrity value for credential %s", cr->id);
}

// The bytes of a Base64 part; they are not secret, so they leave the decoder's string rather than
// being wiped with it.
std::string decode_part(qap_Ctx* ctx, const qap_Credential* cr, std::string_view b64) {
    qap::StringPtr bytes;
    if (int rc = qap_base64decode_array(ctx, qap::out(bytes), b64.data(), b64.size()); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    return qap_str_valueasowner(bytes.get()).value_or(std::string());
}

// The Base64 HMAC over the credential's fields and key material. A stored credential may lack a
// part the value needs (only a document edited by hand does); it cannot be validated then.
qap::StringPtr calculate_integrityvalue(qap_Ctx* ctx, const qap_Credential* cr) {
    const qap_Crypto* crypto = cr->crypto.get();
    std::string_view p7 = crypto ? qap::view(qap_crypto_b64p7(crypto)) : std::string_view();
    std::string_view p8 = crypto ? qap::view(qap_crypto_b64p8(crypto)) : std::string_view();
    for (std::string_view part :
         {std::string_view(cr->credentialType), std::string_view(cr->id),
          std::string_view(cr->name1), std::string_view(cr->cuv), std::string_view(cr->legalName),
          std::string_view(cr->serialNumber), std::string_view(cr->sha1fingerprint), p7, p8}) {
        if (part.empty()) {
            qap::raise(ctx, mod, "_calculate_integrityvalue", __LINE__, QAP_LYX_ERR_INTEGRITYVALUE,
                       integrity_failed_msg);
        }
    }
    const std::string fingerprint = decode_part(ctx, cr, cr->sha1fingerprint);
    const std::string chain = decode_part(ctx, cr, p7);
    const std::string key = decode_part(ctx, cr, p8);
    qap::StringPtr salt;
    if (int rc = qap_base64decode(ctx, qap::out(salt), qap_crypto_b64salt(crypto)); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }

    // The parts are fed to the HMAC one after another: joining them first would copy every
    // credential's key material once more on each load.
    qap::StringPtr mac;
    if (int rc = qap_generatehmac_parts(
            ctx, qap::out(mac),
            {cr->credentialType, cr->id, cr->name1, cr->name2, cr->cuv, cr->legalName, cr->personId,
             cr->serialNumber, fingerprint, chain, key},
            salt.get());
        rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    qap::StringPtr b64;
    if (int rc = qap_base64encode2(ctx, qap::out(b64), mac.get(), 1); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    return b64;
}

bool is_integrity_valid(qap_Ctx* ctx, const qap_Credential* cr) {
    qap::StringPtr fresh = calculate_integrityvalue(ctx, cr);
    return cr->integrityValue && qap::view(cr->integrityValue.get()) == qap::view(fresh.get());
}

// ---- reading and writing the element ------------------------------------------------------------

// The known attributes and children of a `credential` element, found with one lookup instead of
// one per item (loading a large keystore is dominated by per-credential work). An item counts as
// found when the element holds it exactly once, as a lookup of its own path would.
class ElementItems {
  public:
    ElementItems(qap_Xml* xml, xmlNodePtr node) : xml_(xml) {
        qap::XmlXPathObjectPtr list(qap_xml_listload(xml, node, "@*|ns:*", nullptr));
        const int n = qap_xml_listcount(xml, list.get());
        for (int i = 0; i < n; ++i) {
            xmlNodePtr found = qap_xml_listitem(xml, list.get(), i);
            const bool attribute = found->type == XML_ATTRIBUTE_NODE;
            // "@name" selects an attribute without a namespace.
            if (attribute && found->ns != nullptr) continue;
            const char* name = reinterpret_cast<const char*>(found->name);
            for (Slot& slot : slots_) {
                const char* path = slot.item->path;
                const bool match = path[0] == '@' ? attribute && std::strcmp(path + 1, name) == 0
                                                  : !attribute && std::strcmp(path + 3, name) == 0;
                if (!match) continue;
                slot.node = found;
                ++slot.count;
                break;
            }
        }
    }

    std::optional<std::string> value(const Item& item) const {
        for (const Slot& slot : slots_) {
            if (slot.item == &item) {
                return slot.count == 1 ? qap_xml_value(xml_, slot.node) : std::nullopt;
            }
        }
        return std::nullopt;
    }

  private:
    struct Slot {
        const Item* item;
        xmlNodePtr node = nullptr;
        int count = 0;
    };
    qap_Xml* xml_;
    Slot slots_[16] = {{&item_id},       {&item_type},        {&item_integrity}, {&item_salt},
                       {&item_name1},    {&item_name2},       {&item_cuv},       {&item_legalname},
                       {&item_personid}, {&item_serial},      {&item_created},   {&item_notbefore},
                       {&item_notafter}, {&item_fingerprint}, {&item_p7},        {&item_p8}};
};

std::string read_item(qap_Ctx* ctx, const qap_Credential* cr, const ElementItems& items,
                      const Item& item) {
    std::optional<std::string> value = items.value(item);
    if (!value) {
        qap::raisef(ctx, mod, "qap__cr_create", __LINE__, QAP_LYX_ERR_LOAD,
                    std::strlen(item.path) + cr->id.size(),
                    "Failed to find value %s for credential %s", item.path, cr->id.c_str());
    }
    return std::move(*value);
}

// The credential salt of the element; documents written before credentials had a salt of their
// own get the keystore salt, which marks the document modified.
std::string credential_salt(qap_Ctx* ctx, qap_Credential* cr, const ElementItems& items) {
    const char* fn = "_supply_credentialsalt";
    std::optional<std::string> salt = items.value(item_salt);
    if (salt && !salt->empty()) return std::move(*salt);
    const char* kssalt = qap_ksprop_salt(cr->ksprop);
    if (qap_isnullorempty(kssalt)) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_LOAD, "Cannot find keystore salt.");
    }
    if (!salt) {
        if (qap_xml_addattr(cr->xml, cr->xnode, item_salt.name, kssalt) == 0) {
            qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_SAVE,
                       "Error in adding credential salt into credential.");
        }
        salt = qap_xml_nodevalue(cr->xml, cr->xnode, item_salt.path, QAP_XML_TEXT);
        if (!salt) {
            qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_LOAD,
                       "Cannot find credential salt after adding into credential.");
        }
        return std::move(*salt);
    }
    if (qap_xml_setnodevalue(cr->xml, cr->xnode, item_salt.path, kssalt) == 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_SAVE,
                   "Error in saving credential salt into credential.");
    }
    return kssalt;
}

// Sets one value in the element. Free texts are stored literally, so that whatever characters
// they hold read back unchanged; the other values consist of Base64, digits and dates only.
void write_item(qap_Ctx* ctx, qap_Credential* cr, const Item& item, const std::string& value,
                bool freetext = false) {
    if (cr->xml == nullptr) return;
    int written = freetext
                      ? qap_xml_setnodevaluelen(cr->xml, cr->xnode, item.path, value.c_str(), 0)
                      : qap_xml_setnodevalue(cr->xml, cr->xnode, item.path, value.c_str());
    if (written == 0) {
        qap::raisef(ctx, mod, "qap__cr_save", __LINE__, QAP_LYX_ERR_SAVE, std::strlen(item.name),
                    "Error in saving %s into memory store.", item.name);
    }
}

// Gives a credential created empty its element, with the fields it was created with.
void create_element(qap_Ctx* ctx, qap_Credential* cr) {
    qap_Xml* xml = qap__ksprop_xml(cr->ksprop);
    xmlNodePtr parent = qap_xml_findnode(xml, nullptr, credentials_path, nullptr);
    if (parent == nullptr) {
        qap::raisef(ctx, mod, "qap__cr_save", __LINE__, QAP_LYX_ERR_SAVE, 10,
                    "Error in saving %s into memory store.", "credential");
    }
    cr->modified = 1;
    cr->xml = xml;
    cr->xnode = qap_xml_addelt(xml, parent, "ns:credential");
    for (const char* attribute : new_attributes) qap_xml_addattr(xml, cr->xnode, attribute, "");
    for (const Item* child : new_children) qap_xml_addelt(xml, cr->xnode, child->path);
    write_item(ctx, cr, item_type, cr->credentialType);
    write_item(ctx, cr, item_id, cr->id, true);
    write_item(ctx, cr, item_cuv, cr->cuv);
    write_item(ctx, cr, item_name1, cr->name1, true);
    write_item(ctx, cr, item_name2, cr->name2, true);
    write_item(ctx, cr, item_personid, cr->personId);
}

// The material built from a completed request's response, or absent while the request has not
// completed. The request hands it over once; the credential keeps it until a save adopts it.
qap_Crypto* issued_material(qap_Credential* cr) {
    if (!cr->crr) return nullptr;
    qap_Crypto* issued = qap__crr_crypto_asowner(cr->crr.get());
    if (issued == nullptr) return cr->issued.get();
    if (issued == cr->crypto.get()) return issued;  // adopted by an earlier save
    if (issued != cr->issued.get()) cr->issued.reset(issued);
    return issued;
}

// Takes over the material and the values of a completed request and writes them.
void adopt_request(qap_Ctx* ctx, qap_Credential* cr, qap_Crypto* issued) {
    if (cr->issued.get() == issued) {
        // The request may still refer to the old material as its current one.
        if (cr->crypto) cr->retired.push_back(std::move(cr->crypto));
        cr->crypto = std::move(cr->issued);
    }
    qap_RenewalRequest* crr = cr->crr.get();
    write_item(ctx, cr, item_salt, text_of(qap_crypto_b64salt(issued)));
    write_item(ctx, cr, item_p7, text_of(qap_crypto_b64p7(issued)));
    write_item(ctx, cr, item_p8, text_of(qap_crypto_b64p8(issued)));
    cr->sha1fingerprint = qap_value(qap__crr_fingerprint(crr), "");
    cr->sha1fingerprint_hex.reset();
    write_item(ctx, cr, item_fingerprint, cr->sha1fingerprint);
    cr->legalName = qap_value(qap__crr_legalName(crr), "");
    write_item(ctx, cr, item_legalname, cr->legalName, true);
    cr->creationDate = qap_value(qap__crr_creationDate(crr), "");
    write_item(ctx, cr, item_created, cr->creationDate);
    cr->serialNumber = qap_crypto_serialnr(ctx, issued).value_or("");
    write_item(ctx, cr, item_serial, cr->serialNumber);
    cr->notBefore = qap_crypto_notbefore(ctx, issued).value_or("");
    write_item(ctx, cr, item_notbefore, cr->notBefore);
    cr->notAfter = qap_crypto_notafter(ctx, issued).value_or("");
    write_item(ctx, cr, item_notafter, cr->notAfter);
    qap_ksprop_PbeMode_Set(ctx, cr->ksprop, qap__crr_pbemode(crr));
}

std::time_t parse_time(const std::string& text) {
    return qap_str2time(text.c_str());
}

}  // namespace

// ---- module set-up and the clock ----------------------------------------------------------------

int qap__cr_init() {
    static bool done = false;
    if (!done) {
        done = true;
        mod.enroll();
    }
    return 0;
}

void qap__cr_deinit() {}

void set_now(std::time_t now) {
    clock_time = now;
    clock_fixed = true;
}

std::time_t get_now() {
    return clock_fixed ? clock_time : std::time(nullptr);
}

// ---- used by the keystore -----------------------------------------------------------------------

void qap__cr_create(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props, xmlNodePtr node) {
    const char* fn = "qap__cr_create";
    mod.start(log_of(ctx), fn);
    qap_ctx_err_clear(ctx);
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    QAP_ASSERT(props != NULL && node != NULL);
    *out = std::make_unique<qap_Credential>().release();
    qap_Credential* cr = *out;
    cr->ksprop = props;
    cr->xml = qap__ksprop_xml(props);
    cr->xnode = node;
    try {
        const ElementItems items(cr->xml, node);
        std::optional<std::string> id = items.value(item_id);
        if (!id) {
            qap::raisef(ctx, mod, fn, __LINE__, QAP_LYX_ERR_LOAD, 3,
                        "Failed to find credential value %s", item_id.path);
        }
        cr->id = std::move(*id);
        cr->credentialType = read_item(ctx, cr, items, item_type);
        qap_str_create(qap::out(cr->integrityValue), read_item(ctx, cr, items, item_integrity), 1);
        cr->name1 = read_item(ctx, cr, items, item_name1);
        cr->name2 = read_item(ctx, cr, items, item_name2);
        cr->cuv = read_item(ctx, cr, items, item_cuv);
        cr->legalName = read_item(ctx, cr, items, item_legalname);
        cr->personId = read_item(ctx, cr, items, item_personid);
        cr->serialNumber = read_item(ctx, cr, items, item_serial);
        cr->creationDate = read_item(ctx, cr, items, item_created);
        cr->notBefore = read_item(ctx, cr, items, item_notbefore);
        cr->notAfter = read_item(ctx, cr, items, item_notafter);
        cr->sha1fingerprint = read_item(ctx, cr, items, item_fingerprint);
        std::string p7 = read_item(ctx, cr, items, item_p7);
        std::string p8 = read_item(ctx, cr, items, item_p8);
        std::string salt = credential_salt(ctx, cr, items);
        qap_crypto_create_ref(ctx, qap::out(cr->crypto), std::move(p7), std::move(p8),
                              std::move(salt));
        if (integrity_check_on(props) && !is_integrity_valid(ctx, cr)) {
            qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_INTEGRITYVALUE, integrity_failed_msg);
        }
    } catch (const qap::Raised&) {
        mod.msg(log_of(ctx), QAP_LOG_ERR, fn, "Error loading credential cr %s", cr->id.c_str());
        throw;
    }
    mod.msg(log_of(ctx), QAP_LOG_DEBUG, fn, "Created cr %s", cr->id.c_str());
    mod.end(log_of(ctx), fn, false);
}

void qap__cr_createnew(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props,
                       const char* alias, const char* cuv, const char* name1, const char* name2,
                       const char* personId) {
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    QAP_ASSERT(props != NULL && alias != NULL && cuv != NULL && name1 != NULL);
    *out = std::make_unique<qap_Credential>().release();
    qap_Credential* cr = *out;
    cr->ksprop = props;
    cr->id = alias;
    cr->cuv = cuv;
    cr->name1 = name1;
    cr->name2 = qap_value(name2, "");
    cr->personId = qap_value(personId, "");
    cr->credentialType = cr->personId.empty() ? "D" : "U";
    mod.msg(log_of(ctx), QAP_LOG_DEBUG, "qap__cr_createnew", "Created empty cr %s", alias);
}

xmlNodePtr qap__cr_clonenode(qap_Ctx* ctx, qap_Xml* target, const qap_Credential* cr) {
    (void)ctx;
    QAP_ASSERT(target != NULL);
    if (present(cr)->xnode == nullptr) return nullptr;
    return qap_xml_addnodecopy(target, credentials_path, cr->xnode);
}

int qap__cr_free(qap_Credential* cr, int deleteflag) {
    if (cr == nullptr) return 0;
    std::unique_ptr<qap_Credential> owned(cr);
    if (deleteflag != 0 && cr->xml != nullptr && cr->xnode != nullptr) {
        qap_xml_deletenode(cr->xml, cr->xnode);
    }
    return 0;
}

int qap__cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* pk) {
    if (!present(cr)->crypto) return 1;
    int flag = 0;
    return qap_crypto_iscorrectpwd(ctx, cr->crypto.get(), &flag, pk) != 0 ? 1 : 0;
}

void qap__cr_changepwd(qap_Ctx* ctx, qap_Credential* cr, qap_Pk* oldpk, qap_Pk* newpk) {
    if (!present(cr)->crypto) return;
    if (qap_crypto_changepwd(ctx, cr->crypto.get(), oldpk, newpk) == 0) {
        raise_id(ctx, "qap__cr_changepwd", __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", cr->id);
    }
    cr->modified = 1;
    cr->integrityValue.reset();
    write_item(ctx, cr, item_p8, text_of(qap_crypto_b64p8(cr->crypto.get())));
}

qap_KsProperties* qap__cr_properties(const qap_Credential* cr) {
    return present(cr)->ksprop;
}

void qap__cr_save(qap_Ctx* ctx, qap_Credential* cr) {
    present(cr);
    qap_Crypto* issued = issued_material(cr);
    if (cr->xml == nullptr) {
        // A credential created empty enters the document once its request has completed; before
        // that it has nothing to store.
        if (issued == nullptr) return;
        create_element(ctx, cr);
    }
    if (cr->modified == 0) return;
    if (issued != nullptr) adopt_request(ctx, cr, issued);
    cr->integrityValue.reset();
    cr->integrityValue = calculate_integrityvalue(ctx, cr);
    write_item(ctx, cr, item_integrity, text_of(cr->integrityValue.get()));
}

// ---- accessors ----------------------------------------------------------------------------------

const char* qap_cr_id(const qap_Credential* cr) {
    return present(cr)->id.c_str();
}

const char* qap_cr_alias(const qap_Credential* cr) {
    return qap_cr_id(cr);
}

int qap_cr_type(const qap_Credential* cr) {
    return present(cr)->credentialType.starts_with('U') ? 1 : 2;
}

const char* qap_cr_cuv(const qap_Credential* cr) {
    return present(cr)->cuv.c_str();
}

const char* qap_cr_legalname(const qap_Credential* cr) {
    return present(cr)->legalName.c_str();
}

const char* qap_cr_serialnr(const qap_Credential* cr) {
    return present(cr)->serialNumber.c_str();
}

const char* qap_cr_creationdate(const qap_Credential* cr) {
    return present(cr)->creationDate.c_str();
}

const char* qap_cr_notbefore(const qap_Credential* cr) {
    return present(cr)->notBefore.c_str();
}

const char* qap_cr_notafter(const qap_Credential* cr) {
    return present(cr)->notAfter.c_str();
}

const char* qap_cr_sha1fingerprint(const qap_Credential* cr) {
    return present(cr)->sha1fingerprint.c_str();
}

const char* qap_cr_sha1fingerprint_hex(qap_Credential* cr) {
    if (present(cr)->sha1fingerprint_hex) return cr->sha1fingerprint_hex->c_str();
    qap::StringPtr bytes;
    if (qap_base64decode_array(nullptr, qap::out(bytes), cr->sha1fingerprint.data(),
                               cr->sha1fingerprint.size()) != 0) {
        return nullptr;
    }
    std::string hex;
    hex.reserve(std::size_t{2} * qap_str_len(bytes.get()));
    for (unsigned char byte : qap::view(bytes.get())) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        hex += digits;
    }
    cr->sha1fingerprint_hex = std::move(hex);
    return cr->sha1fingerprint_hex->c_str();
}

const char* qap_cr_personid(const qap_Credential* cr) {
    return qap_cr_type(cr) == 1 ? cr->personId.c_str() : nullptr;
}

const char* qap_cr_devicename(const qap_Credential* cr) {
    return qap_cr_type(cr) == 2 ? cr->name1.c_str() : nullptr;
}

const char* qap_cr_givenames(const qap_Credential* cr) {
    return qap_cr_type(cr) == 1 ? cr->name1.c_str() : nullptr;
}

const char* qap_cr_familyname(const qap_Credential* cr) {
    return qap_cr_type(cr) == 1 ? cr->name2.c_str() : nullptr;
}

const qap_String* qap_cr_integrityvalue(const qap_Credential* cr) {
    return present(cr)->integrityValue.get();
}

const char* qap_cr_b64salt(const qap_Credential* cr) {
    return present(cr)->crypto ? qap_str_value(qap_crypto_b64salt(cr->crypto.get())) : nullptr;
}

const char* qap_cr_b64p7(const qap_Credential* cr) {
    return present(cr)->crypto ? qap_str_value(qap_crypto_b64p7(cr->crypto.get())) : nullptr;
}

const char* qap_cr_b64p8(const qap_Credential* cr) {
    return present(cr)->crypto ? qap_str_value(qap_crypto_b64p8(cr->crypto.get())) : nullptr;
}

int qap_cr_ismodified(const qap_Credential* cr) {
    return present(cr)->modified;
}

int qap_cr_isrenewed(const qap_Credential* cr) {
    return present(cr)->crr ? 1 : 0;
}

int qap_cr_ispbe2(qap_Ctx* ctx, qap_Credential* cr) {
    if (!present(cr)->crypto) return 0;
    // The name readers decode the material without raising; the key's scheme is known only then.
    if (!qap_crypto_usercert_name(ctx, cr->crypto.get(), 1)) return 0;
    return qap_crypto_ispbe2(cr->crypto.get());
}

const qap_String* qap_cr_request_data(const qap_Credential* cr) {
    return present(cr)->crr ? qap__crr_requestdata(cr->crr.get()) : nullptr;
}

const char* qap_cr_b64p10(const qap_Credential* cr) {
    return present(cr)->crr ? qap_str_value(qap__crr_b64p10(cr->crr.get())) : nullptr;
}

namespace {

const qap_RenewalRequest* request_of(qap_Ctx* ctx, const qap_Credential* cr, const char* function) {
    if (!present(cr)->crr) {
        raise_id(ctx, function, __LINE__, QAP_LYX_ERR_RENEWNOTCALLED, "%s", cr->id);
    }
    return cr->crr.get();
}

}  // namespace

const char* qape_cr_request_salt(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap_str_value(qap__crr_salt(request_of(ctx, cr, "qape_cr_request_salt")));
}

const char* qape_cr_request_p8(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap_str_value(qap__crr_p8(request_of(ctx, cr, "qape_cr_request_p8")));
}

const char* qape_cr_request_id(qap_Ctx* ctx, const qap_Credential* cr) {
    return qap__crr_requestid(request_of(ctx, cr, "qape_cr_request_id"));
}

// ---- validity -----------------------------------------------------------------------------------

int qap_cr_iscurrent(const qap_Credential* cr) {
    const std::time_t notbefore = parse_time(present(cr)->notBefore);
    const std::time_t notafter = parse_time(cr->notAfter);
    if (notbefore == -1 || notafter == -1) return 0;
    const std::time_t now = get_now();
    return notbefore <= now && now <= notafter ? 1 : 0;
}

int qap_cr_isvalid(const qap_Credential* cr) {
    return qap_cr_iscurrent(cr);
}

int qap_cr_matchesfilter(const qap_Credential* cr, int filter) {
    if (present(cr)->xml == nullptr) return 0;
    const bool user = qap_cr_type(cr) == 1;
    switch (filter) {
        case QAP_CR_FILTER_ALL:
            return 1;
        case QAP_CR_FILTER_CURRENT:
            return qap_cr_iscurrent(cr);
        case QAP_CR_FILTER_USERS:
            return user ? 1 : 0;
        case QAP_CR_FILTER_CURRENT_USERS:
            return user ? qap_cr_iscurrent(cr) : 0;
        case QAP_CR_FILTER_DEVICES:
            return user ? 0 : 1;
        case QAP_CR_FILTER_CURRENT_DEVICES:
            return user ? 0 : qap_cr_iscurrent(cr);
        default:
            return 0;
    }
}

int qap_cr_isrenewable(qap_Ctx* ctx, const qap_Credential* cr) {
    QAP_ASSERT(ctx != NULL);
    if (present(cr)->crr) return 0;
    if (cr->xml == nullptr) return 1;
    const std::time_t notbefore = parse_time(cr->notBefore);
    const std::time_t notafter = parse_time(cr->notAfter);
    if (notbefore == -1 || notafter == -1) return 0;
    const std::time_t now = get_now();
    const int window = qap__ksprop_renewal_window(ctx, cr->ksprop);
    std::tm local{};
    qap_localtime(now, &local);
    local.tm_mon += window;
    local.tm_isdst = -1;
    const std::time_t limit = std::mktime(&local);
    return notbefore <= now && now <= notafter && notafter <= limit ? 1 : 0;
}

// ---- password and private key -------------------------------------------------------------------

int qap_cr_checkcorrectpwd(qap_Ctx* ctx, qap_Credential* cr, const char* password) {
    QAP_ASSERT(password != NULL);
    present(cr);
    return guarded(ctx, "qap_cr_checkcorrectpwd", __LINE__, [&] {
        qap::PasswordLoan loan(ctx, cr->ksprop);
        check_password(ctx, cr, password);
    });
}

int qap_cr_iscorrectpwd(qap_Ctx* ctx, qap_Credential* cr, int* result, const char* password) {
    QAP_ASSERT(result != NULL);
    const int code = qap_cr_checkcorrectpwd(ctx, cr, password);
    *result = code == 0 ? 1 : 0;
    return code;
}

void qape_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    qap_crypto_certificate(ctx, material(ctx, present(cr), "qape_cr_certificate"), out);
}

int qap_cr_certificate(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    return guarded(ctx, "qap_cr_certificate", __LINE__, [&] { qape_cr_certificate(ctx, cr, out); });
}

void qape_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    qap_crypto_chain(ctx, material(ctx, present(cr), "qape_cr_chain"), out);
}

int qap_cr_chain(qap_Ctx* ctx, qap_Credential* cr, qap_String** out) {
    return guarded(ctx, "qap_cr_chain", __LINE__, [&] { qape_cr_chain(ctx, cr, out); });
}

void qape_cr_privatekey(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    const char* fn = "qape_cr_privatekey";
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    QAP_ASSERT(password != NULL);
    qap::PasswordLoan loan(ctx, present(cr)->ksprop);
    qap_Pk* pk = check_password(ctx, cr, password);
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
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    QAP_ASSERT(password != NULL);
    qap::PasswordLoan loan(ctx, present(cr)->ksprop);
    qap_Pk* pk = check_password(ctx, cr, password);
    if (qap_crypto_p12(ctx, material(ctx, cr, fn), out, pk) == 0) {
        raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", cr->id);
    }
}

int qap_cr_p12(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password) {
    return guarded(ctx, "qap_cr_p12", __LINE__, [&] { qape_cr_p12(ctx, cr, out, password); });
}

void qape_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                  const char* data, std::size_t len) {
    QAP_ASSERT((out) != NULL && *(out) == NULL);
    QAP_ASSERT(password != NULL);
    QAP_ASSERT(data != NULL && len > 0);
    qap::PasswordLoan loan(ctx, present(cr)->ksprop);
    qap_Pk* pk = qap__ksprop_pk(ctx, cr->ksprop, password);
    // The password is checked by the opening of the key that signs.
    int opened = 0;
    qap::StringPtr signed_data =
        qap_crypto_sign_checked(ctx, material(ctx, cr, "qape_cr_sign"), pk, data, len, &opened);
    if (opened == 0) bad_password(ctx, cr);
    // No signature (the signing itself failed) leaves the output empty for the caller to report.
    *out = signed_data.release();
}

int qap_cr_sign(qap_Ctx* ctx, qap_Credential* cr, qap_String** out, const char* password,
                const char* data, std::size_t len) {
    return guarded(ctx, "qap_cr_sign", __LINE__,
                   [&] { qape_cr_sign(ctx, cr, out, password, data, len); });
}

// ---- requests -----------------------------------------------------------------------------------

namespace {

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
    if (cr->sha1fingerprint.empty()) return;
    std::optional<std::string> root = qap_crypto_rootcert_name(ctx, cr->crypto.get(), name_buffer);
    // The reader records a chain that does not decode without raising; the request cannot be made
    // from such material, so its error travels on.
    if (!root) qap::reraise(ctx, qap_err_code(qap_ctx_err(ctx)));
    const char* uri = qap_ksprop_RenewalUriCfg(ctx, cr->ksprop, root->c_str());
    if (uri != nullptr && std::strstr(uri, qap_ksprop_RenewalTestUriPostfix()) != nullptr) {
        cr->test_fingerprint = cr->sha1fingerprint;
        cr->test_legalname = cr->legalName;
        qap__crr_settestdata(ctx, cr->crr.get(), cr->test_fingerprint.c_str(),
                             cr->test_legalname.c_str());
    }
}

}  // namespace

void qape_cr_request_generate(qap_Ctx* ctx, qap_Credential* cr, const char* password,
                              const char* requestid) {
    QAP_ASSERT(password != NULL);
    QAP_ASSERT(requestid != NULL);
    qap::PasswordLoan loan(ctx, present(cr)->ksprop);
    if (!cr->crr) attach_request(ctx, cr, requestid);
    qap_Pk* pk = check_password(ctx, cr, password);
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
    mod.start(log_of(ctx), fn);
    qap_ctx_err_clear(ctx);
    present(cr);
    if (!cr->crr) raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_RENEWNOTCALLED, "%s", cr->id);
    qap__crr_renew_process(ctx, cr->crr.get(), response);
    cr->modified = 1;
    cr->integrityValue.reset();
    mod.end(log_of(ctx), fn, false);
}

int qap_cr_request_process(qap_Ctx* ctx, qap_Credential* cr, const char* response) {
    return guarded(ctx, "qap_cr_request_process", __LINE__,
                   [&] { qape_cr_request_process(ctx, cr, response); });
}

void qape_cr_check_data(qap_Ctx* ctx, qap_Credential* cr) {
    const char* fn = "qape_cr_check_data";
    qap_Crypto* issued = issued_material(present(cr));
    if (issued == nullptr) raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_CHECKDATA, "%s", cr->id);
    std::optional<std::string> name = qap_crypto_usercert_name(ctx, issued, name_buffer);
    std::optional<std::string> cuv = qap_crypto_usercert_cuv(ctx, issued, name_buffer);
    if (!name || name->empty() || !cuv || cuv->empty()) {
        raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_CHECKDATA, "%s", cr->id);
    }
    // A certificate issued for another key would be stored beside a private key it does not
    // belong to: the credential could never sign. The request's own key must be the certified one
    // unless the service supplied the key with the response.
    if (qap__crr_key_from_response(cr->crr.get()) == 0 &&
        qap_crypto_usercert_matches_request(ctx, issued, qap__crr_b64p10(cr->crr.get())) == 0) {
        raise_id(ctx, fn, __LINE__, QAP_LYX_ERR_CERTMISMATCH, "%s", cr->id);
    }
}

int qap_cr_check_data(qap_Ctx* ctx, qap_Credential* cr) {
    return guarded(ctx, "qap_cr_check_data", __LINE__, [&] { qape_cr_check_data(ctx, cr); });
}

// ---- the integrity value ------------------------------------------------------------------------

int qap_is_integrity_valid(qap_Ctx* ctx, qap_Credential* cr) {
    present(cr);
    bool valid = false;
    guarded(ctx, "qap_is_integrity_valid", __LINE__, [&] { valid = is_integrity_valid(ctx, cr); });
    return valid ? 1 : 0;
}
