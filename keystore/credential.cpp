// Credentials of a loaded keystore (module "cr"): the object itself (built from its element or
// empty, copied into another document, released), its accessors and validity questions, and the
// element I/O that reads its items and writes them back when it is saved.
#include "keystore/credential.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Each credential exists twice, as C++ fields and as an XML element of the keystore document, and
// this code moves values between the two. Loading runs from qap__cr_create into read_element,
// which finds the items in one pass, fills the fields, builds the crypto object and ends with the
// integrity check. A credential from qap__cr_createnew has a null xml until qap__cr_save sees
// issued material and gives it an element. A save has a fixed order: element, then issued values,
// then the integrity value. The validity questions compare the stored date texts with the clock of
// the keystore properties.
qap::LogModule qap::cr::mod("qaplyx", "cr", 4);

namespace {

using qap::cr::log_of;
using qap::cr::mod;

// Parent of the credential elements: create_element adds new ones below it, and qap__cr_clonenode
// copies into the same place of another document.
constexpr const char* credentials_path = "/ns:credentialStore/ns:credentials";

// One stored value of a credential: where it lives below the `credential` element and the name
// that the save errors report.
struct Item {
    // XPath relative to the credential element. ElementItems depends on the two forms used here:
    // "@" and a name for an attribute, "ns:" and a name for a child.
    const char* path;
    // credential_salt also passes this as the attribute name when it adds a missing salt, so for
    // that item it must equal the path without the "@".
    const char* name;
};

// ElementItems::value compares the addresses of these objects, so a lookup must pass one of them
// and not a copy. A new item also needs a slot in ElementItems, and an entry in new_attributes or
// new_children if new elements are to carry it.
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
// create_element passes each path as the element name, prefix included.
constexpr const Item* new_children[] = {
    &item_name1,   &item_name2,     &item_cuv,      &item_legalname,   &item_personid, &item_serial,
    &item_created, &item_notbefore, &item_notafter, &item_fingerprint, &item_p7,       &item_p8};

// Makes a copy, so the text no longer depends on the lifetime of the qap_String.
std::string text_of(const qap_String* str) {
    return std::string(qap::view(str));
}

// ---- reading the element ------------------------------------------------------------------------

// The known attributes and children of a `credential` element, found with one lookup instead of
// one per item (loading a large keystore is dominated by per-credential work). An item counts as
// found when the element holds it exactly once, as a lookup of its own path would.
class ElementItems {
  public:
    // The XPath union selects the attributes and the direct ns: children together. Nodes that fit
    // no slot are ignored. The slots keep pointers into the document, so they show the element as
    // it was at this moment and do not notice attributes added later.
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
                // Adding 1 skips "@" and adding 3 skips "ns:", so "ns:cuv" is compared as "cuv".
                // The node kind is tested too, so a child element called "id" cannot fill the slot
                // of the attribute "@id".
                const bool match = path[0] == '@' ? attribute && std::strcmp(path + 1, name) == 0
                                                  : !attribute && std::strcmp(path + 3, name) == 0;
                if (!match) continue;
                slot.node = found;
                // A repeated element overwrites the node but raises the count: two name1 children
                // give 2, and value() then reports name1 as not found.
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
        // Reached only when the item has no slot in the table.
        return std::nullopt;
    }

  private:
    struct Slot {
        const Item* item;
        xmlNodePtr node = nullptr;
        // 0 means absent, 1 usable, and 2 or more ambiguous, which value() treats like absent.
        int count = 0;
    };
    qap_Xml* xml_;
    // The size must match the number of entries. A larger array would end in slots with a null
    // item, which the constructor dereferences without a test.
    Slot slots_[16] = {{&item_id},       {&item_type},        {&item_integrity}, {&item_salt},
                       {&item_name1},    {&item_name2},       {&item_cuv},       {&item_legalname},
                       {&item_personid}, {&item_serial},      {&item_created},   {&item_notbefore},
                       {&item_notafter}, {&item_fingerprint}, {&item_p7},        {&item_p8}};
};

std::string read_item(qap_Ctx* ctx, const qap_Credential* cr, const ElementItems& items,
                      const Item& item) {
    std::optional<std::string> value = items.value(item);
    if (!value) {
        // The size argument is the total length of the inserted texts: "@credentialType" has 15
        // characters, so with an id of 4 it is 19. The dereference after this block relies on
        // raisef not returning.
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
    // An attribute that is present but empty counts as having no salt, yet it is kept apart from
    // an absent one below: the absent one must be added, the empty one only needs a new value.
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
        // Read back from the document, because the slots in items were filled before the attribute
        // existed. This also confirms that the attribute can be found under the path used for
        // later loads.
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

// The credential's id, the first item read: the errors of every later item name it.
void read_id(qap_Ctx* ctx, qap_Credential* cr, const ElementItems& items) {
    std::optional<std::string> id = items.value(item_id);
    if (!id) {
        qap::raisef(ctx, mod, "qap__cr_create", __LINE__, QAP_LYX_ERR_LOAD, 3,
                    "Failed to find credential value %s", item_id.path);
    }
    cr->id = std::move(*id);
}

// The fields of the element, in the order whose first missing item names the load error.
void read_fields(qap_Ctx* ctx, qap_Credential* cr, const ElementItems& items) {
    // Each item here must be present exactly once, even where it has no meaning for the
    // credential, such as personId for a device. An empty element is written for such values, so
    // that the next load finds it.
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
}

// The credential material: chain, protected key and credential salt.
void read_material(qap_Ctx* ctx, qap_Credential* cr, const ElementItems& items) {
    // Both required items are read before the salt, so a missing chain or key raises before
    // credential_salt can change the document.
    std::string p7 = read_item(ctx, cr, items, item_p7);
    std::string p8 = read_item(ctx, cr, items, item_p8);
    std::string salt = credential_salt(ctx, cr, items);
    qap_crypto_create_ref(ctx, qap::out(cr->crypto), std::move(p7), std::move(p8), std::move(salt));
}

// Reads every item of the credential's element and checks its integrity value.
void read_element(qap_Ctx* ctx, qap_Credential* cr) {
    // One lookup serves all three readers. It must come before read_material, which may write a
    // salt into the element.
    const ElementItems items(cr->xml, cr->xnode);
    read_id(ctx, cr, items);
    read_fields(ctx, cr, items);
    read_material(ctx, cr, items);
    // The check is given the whole credential, so it has to wait until the fields and the
    // material, including a salt taken from the keystore, are in place.
    if (!qap::cr::integrity_accepted(ctx, cr)) {
        qap::raise(ctx, mod, "qap__cr_create", __LINE__, QAP_LYX_ERR_INTEGRITYVALUE,
                   qap::cr::integrity_failed_msg);
    }
}

// ---- writing the element ------------------------------------------------------------------------

// Sets one value in the element. Free texts are stored literally, so that whatever characters
// they hold read back unchanged; the other values consist of Base64, digits and dates only.
void write_item(qap_Ctx* ctx, qap_Credential* cr, const Item& item, const std::string& value,
                bool freetext = false) {
    // A credential that has no element yet keeps its values in the fields alone, and the write is
    // silently skipped.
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
    // The parent is looked up before the credential is touched, so if it is missing the error
    // leaves xml null and the credential still counts as having no element.
    qap_Xml* xml = qap__ksprop_xml(cr->ksprop);
    xmlNodePtr parent = qap_xml_findnode(xml, nullptr, credentials_path, nullptr);
    if (parent == nullptr) {
        qap::raisef(ctx, mod, "qap__cr_save", __LINE__, QAP_LYX_ERR_SAVE, 10,
                    "Error in saving %s into memory store.", "credential");
    }
    // Needed by qap__cr_save, which tests this flag right after the call and would otherwise
    // return with the new element half filled.
    cr->modified = 1;
    cr->xml = xml;
    cr->xnode = qap_xml_addelt(xml, parent, "ns:credential");
    // Attributes and children are first created empty, which fixes their order and gives
    // write_item nodes to fill. Legal name, dates, serial number, fingerprint and material stay
    // empty until adopt_request runs, and the integrity value until the end of the save.
    for (const char* attribute : new_attributes) qap_xml_addattr(xml, cr->xnode, attribute, "");
    for (const Item* child : new_children) qap_xml_addelt(xml, cr->xnode, child->path);
    write_item(ctx, cr, item_type, cr->credentialType);
    write_item(ctx, cr, item_id, cr->id, true);
    write_item(ctx, cr, item_cuv, cr->cuv);
    write_item(ctx, cr, item_name1, cr->name1, true);
    write_item(ctx, cr, item_name2, cr->name2, true);
    write_item(ctx, cr, item_personid, cr->personId);
}

// Takes over the material and the values of a completed request and writes them.
void adopt_request(qap_Ctx* ctx, qap_Credential* cr, qap_Crypto* issued) {
    // Moving the pointers changes the owner but not the object, so the raw pointer issued stays
    // usable for the rest of the function.
    if (cr->issued.get() == issued) {
        // The request may still refer to the old material as its current one.
        if (cr->crypto) cr->retired.push_back(std::move(cr->crypto));
        cr->crypto = std::move(cr->issued);
    }
    // The request supplies the fingerprint, legal name, creation date and PBE mode; the serial
    // number and the validity dates are read from the issued material itself.
    qap_RenewalRequest* crr = cr->crr.get();
    write_item(ctx, cr, item_salt, text_of(qap_crypto_b64salt(issued)));
    write_item(ctx, cr, item_p7, text_of(qap_crypto_b64p7(issued)));
    write_item(ctx, cr, item_p8, text_of(qap_crypto_b64p8(issued)));
    cr->sha1fingerprint = qap_value(qap__crr_fingerprint(crr), "");
    // qap_cr_sha1fingerprint_hex caches its result, and without this reset it would go on
    // returning the digits of the replaced certificate.
    cr->sha1fingerprint_hex.reset();
    write_item(ctx, cr, item_fingerprint, cr->sha1fingerprint);
    cr->legalName = qap_value(qap__crr_legalName(crr), "");
    write_item(ctx, cr, item_legalname, cr->legalName, true);
    cr->creationDate = qap_value(qap__crr_creationDate(crr), "");
    write_item(ctx, cr, item_created, cr->creationDate);
    // If the material yields no value, empty text is stored and the save goes on; the two dates
    // below are handled the same way.
    cr->serialNumber = qap_crypto_serialnr(ctx, issued).value_or("");
    write_item(ctx, cr, item_serial, cr->serialNumber);
    cr->notBefore = qap_crypto_notbefore(ctx, issued).value_or("");
    write_item(ctx, cr, item_notbefore, cr->notBefore);
    cr->notAfter = qap_crypto_notafter(ctx, issued).value_or("");
    write_item(ctx, cr, item_notafter, cr->notAfter);
    // This setting belongs to the keystore properties, not to the one credential being saved.
    qap_ksprop_PbeMode_Set(ctx, cr->ksprop, qap__crr_pbemode(crr));
}

// ---- validity -----------------------------------------------------------------------------------

std::time_t parse_time(const std::string& text) {
    // Callers treat -1 as a date that cannot be used.
    return qap_str2time(text.c_str());
}

// The latest end of validity that makes a credential renewable at `now`: the renewal window in
// months after `now`, in local time.
std::time_t renewal_limit(qap_Ctx* ctx, const qap_Credential* cr, std::time_t now) {
    const int window = qap__ksprop_renewal_window(ctx, cr->ksprop);
    std::tm local{};
    qap_localtime(now, &local);
    // The month may run past December, and mktime normalises it: 15 November has tm_mon 10, a
    // window of 2 makes it 12, and the result is 15 January of the next year. A day the target
    // month lacks rolls over, so 31 January plus one month falls in early March.
    local.tm_mon += window;
    // Lets mktime work out whether daylight saving applies on the target date. Keeping the flag of
    // today could shift the limit by an hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Upper-case hexadecimal digits of `bytes`.
std::string hex_of(std::string_view bytes) {
    std::string hex;
    hex.reserve(std::size_t{2} * bytes.size());
    // The unsigned type matters: a negative char would be widened with leading F digits. Bytes
    // 0x0A and 0xFF give "0AFF".
    for (unsigned char byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        hex += digits;
    }
    return hex;
}

}  // namespace

// ---- shared with the module's other files -------------------------------------------------------

[[noreturn]] void qap::cr::raise_id(qap_Ctx* ctx, const char* function, int line, int code,
                                    const char* format, const std::string& id) {
    // Room for at least one character, so that an empty id still fills the format.
    qap::raisef(ctx, mod, function, line, code, id.size() + 1, format, id.c_str());
}

// Takes the key from the current material, not from issued material that is still waiting for a
// save. It changes the element text alone; the modified flag and the integrity value are left as
// they are.
void qap::cr::write_key(qap_Ctx* ctx, qap_Credential* cr) {
    write_item(ctx, cr, item_p8, text_of(qap_crypto_b64p8(cr->crypto.get())));
}

// ---- module set-up ------------------------------------------------------------------------------

int qap__cr_init() {
    mod.enroll();
    return 0;
}

void qap__cr_deinit() {}

// ---- used by the keystore -----------------------------------------------------------------------

void qap__cr_create(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props, xmlNodePtr node) {
    const char* fn = "qap__cr_create";
    const qap::TracedStep step(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(props != NULL && node != NULL);
    *out = std::make_unique<qap_Credential>().release();
    // The caller owns the object before anything is read. If loading raises, *out stays set to the
    // partly filled credential, which must still be released with qap__cr_free.
    qap_Credential* cr = *out;
    cr->ksprop = props;
    cr->xml = qap__ksprop_xml(props);
    cr->xnode = node;
    try {
        read_element(ctx, cr);
    } catch (const qap::Raised&) {
        // The id is empty here when the id itself was the missing item. The exception is passed on
        // unchanged.
        mod.msg(log_of(ctx), QAP_LOG_ERR, fn, "Error loading credential cr %s", cr->id.c_str());
        throw;
    }
    mod.msg(log_of(ctx), QAP_LOG_DEBUG, fn, "Created cr %s", cr->id.c_str());
}

// The texts are copied into the object, and name2 and personId may be null, which is stored as
// empty. No element is created, so xml stays null, and other functions take that as the sign of a
// credential not yet stored.
void qap__cr_createnew(qap_Ctx* ctx, qap_Credential** out, qap_KsProperties* props,
                       const char* alias, const char* cuv, const char* name1, const char* name2,
                       const char* personId) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(props != NULL && alias != NULL && cuv != NULL && name1 != NULL);
    *out = std::make_unique<qap_Credential>().release();
    qap_Credential* cr = *out;
    cr->ksprop = props;
    cr->id = alias;
    cr->cuv = cuv;
    cr->name1 = name1;
    cr->name2 = qap_value(name2, "");
    cr->personId = qap_value(personId, "");
    // The person id decides the type: with one the credential is a user ("U"), without one, or
    // with an empty one, a device ("D").
    cr->credentialType = cr->personId.empty() ? "D" : "U";
    mod.msg(log_of(ctx), QAP_LOG_DEBUG, "qap__cr_createnew", "Created empty cr %s", alias);
}

// Copies the element as it stands, so field changes that have not been saved are not in the copy.
// The result is the new node in the target, or null if this credential has no element; a
// credential object for it must be created separately.
xmlNodePtr qap__cr_clonenode(qap_Ctx* ctx, qap_Xml* target, const qap_Credential* cr) {
    (void)ctx;
    QAP_ASSERT(target != NULL);
    if (QAP_PRESENT(cr)->xnode == nullptr) return nullptr;
    return qap_xml_addnodecopy(target, credentials_path, cr->xnode);
}

int qap__cr_free(qap_Credential* cr, int deleteflag) {
    if (cr == nullptr) return 0;
    // Takes ownership before the node is deleted, so the object is released even if that step
    // raises.
    std::unique_ptr<qap_Credential> owned(cr);
    // With a zero flag the element stays in the document and only the object goes. With a non-zero
    // flag the document must still be alive.
    if (deleteflag != 0 && cr->xml != nullptr && cr->xnode != nullptr) {
        qap_xml_deletenode(cr->xml, cr->xnode);
    }
    return 0;
}

qap_KsProperties* qap__cr_properties(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->ksprop;
}

void qap__cr_save(qap_Ctx* ctx, qap_Credential* cr) {
    QAP_PRESENT(cr);
    qap_Crypto* issued = qap::cr::issued_material(cr);
    if (cr->xml == nullptr) {
        // A credential created empty enters the document once its request has completed; before
        // that it has nothing to store.
        if (issued == nullptr) return;
        create_element(ctx, cr);
    }
    // Issued material alone is not enough for a credential that already has an element: it is
    // adopted only if the modified flag is set as well. An unmodified credential leaves its
    // element untouched.
    if (cr->modified == 0) return;
    if (issued != nullptr) adopt_request(ctx, cr, issued);
    // The old value is dropped first, so none is left behind if the calculation raises.
    cr->integrityValue.reset();
    cr->integrityValue = qap::cr::calculate_integrityvalue(ctx, cr);
    // Must stay the last write, because the value is calculated after the new fields and material
    // have been adopted.
    write_item(ctx, cr, item_integrity, text_of(cr->integrityValue.get()));
}

// ---- accessors ----------------------------------------------------------------------------------

const char* qap_cr_id(const qap_Credential* cr) {
    // Like the other text accessors, this returns a pointer into the object. It holds until the
    // field is assigned again, as adopt_request does for several of them, or the credential is
    // freed.
    return QAP_PRESENT(cr)->id.c_str();
}

// Alias and id are one value: qap__cr_createnew stores its alias argument as the id.
const char* qap_cr_alias(const qap_Credential* cr) {
    return qap_cr_id(cr);
}

int qap_cr_type(const qap_Credential* cr) {
    // Only the first letter counts, and anything that does not start with "U", even an empty type,
    // is taken as a device.
    return QAP_PRESENT(cr)->credentialType.starts_with('U') ? 1 : 2;
}

const char* qap_cr_cuv(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->cuv.c_str();
}

const char* qap_cr_legalname(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->legalName.c_str();
}

const char* qap_cr_serialnr(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->serialNumber.c_str();
}

const char* qap_cr_creationdate(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->creationDate.c_str();
}

const char* qap_cr_notbefore(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->notBefore.c_str();
}

const char* qap_cr_notafter(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->notAfter.c_str();
}

const char* qap_cr_sha1fingerprint(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->sha1fingerprint.c_str();
}

const char* qap_cr_sha1fingerprint_hex(qap_Credential* cr) {
    // Computed on the first call and then kept, which is why the credential is not const here.
    if (QAP_PRESENT(cr)->sha1fingerprint_hex) return cr->sha1fingerprint_hex->c_str();
    qap::StringPtr bytes;
    // If decoding fails, nothing is cached and the caller gets null. A SHA-1 fingerprint is 28
    // Base64 characters, 20 bytes and so 40 digits.
    if (qap_base64decode_array(nullptr, qap::out(bytes), cr->sha1fingerprint.data(),
                               cr->sha1fingerprint.size()) != 0) {
        return nullptr;
    }
    cr->sha1fingerprint_hex = hex_of(qap::view(bytes.get()));
    return cr->sha1fingerprint_hex->c_str();
}

const char* qap_cr_personid(const qap_Credential* cr) {
    // Null means that the question does not fit the credential type, while a user whose stored
    // person id is empty gets an empty text.
    return qap_cr_type(cr) == 1 ? cr->personId.c_str() : nullptr;
}

const char* qap_cr_devicename(const qap_Credential* cr) {
    // name1 has two meanings: the device name here, and the given names of a user in
    // qap_cr_givenames.
    return qap_cr_type(cr) == 2 ? cr->name1.c_str() : nullptr;
}

const char* qap_cr_givenames(const qap_Credential* cr) {
    return qap_cr_type(cr) == 1 ? cr->name1.c_str() : nullptr;
}

const char* qap_cr_familyname(const qap_Credential* cr) {
    return qap_cr_type(cr) == 1 ? cr->name2.c_str() : nullptr;
}

const qap_String* qap_cr_integrityvalue(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->integrityValue.get();
}

const char* qap_cr_b64salt(const qap_Credential* cr) {
    // Null while there is no current material. After a request has completed, this and the next
    // two accessors keep giving the old material until qap__cr_save adopts the issued one.
    return QAP_PRESENT(cr)->crypto ? qap_str_value(qap_crypto_b64salt(cr->crypto.get())) : nullptr;
}

const char* qap_cr_b64p7(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->crypto ? qap_str_value(qap_crypto_b64p7(cr->crypto.get())) : nullptr;
}

const char* qap_cr_b64p8(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->crypto ? qap_str_value(qap_crypto_b64p8(cr->crypto.get())) : nullptr;
}

int qap_cr_ismodified(const qap_Credential* cr) {
    return QAP_PRESENT(cr)->modified;
}

int qap_cr_ispbe2(qap_Ctx* ctx, qap_Credential* cr) {
    if (!QAP_PRESENT(cr)->crypto) return 0;
    // The key's scheme is known once the material is decoded. Material that does not decode is not
    // PBE2; its error stays recorded on the context for the caller, as the name readers leave it.
    if (qap::trap(ctx, [&] { qap::decode_material(ctx, cr->crypto.get()); }) != 0) return 0;
    return qap_crypto_ispbe2(cr->crypto.get());
}

// ---- validity -----------------------------------------------------------------------------------

int qap_cr_iscurrent(const qap_Credential* cr) {
    const std::time_t notbefore = parse_time(QAP_PRESENT(cr)->notBefore);
    const std::time_t notafter = parse_time(cr->notAfter);
    // If either date cannot be used, the credential counts as not current.
    if (notbefore == -1 || notafter == -1) return 0;
    const std::time_t now = qap__ksprop_now(cr->ksprop);
    // Both ends are inclusive, so a credential is still current in the very second of its
    // notAfter.
    return notbefore <= now && now <= notafter ? 1 : 0;
}

// Looks at the dates alone; the integrity value and the certificate chain play no part in the
// answer.
int qap_cr_isvalid(const qap_Credential* cr) {
    return qap_cr_iscurrent(cr);
}

int qap_cr_matchesfilter(const qap_Credential* cr, int filter) {
    // A credential without an element matches no filter, not even QAP_CR_FILTER_ALL, so it stays
    // out of lists and counts made with this function until it has been saved.
    if (QAP_PRESENT(cr)->xml == nullptr) return 0;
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
        // An unknown filter value matches nothing and is not reported as an error.
        default:
            return 0;
    }
}

int qap_cr_isrenewable(qap_Ctx* ctx, const qap_Credential* cr) {
    QAP_ASSERT(ctx != NULL);
    // A credential that already has a request under way cannot start another.
    if (QAP_PRESENT(cr)->crr) return 0;
    // A credential without an element has no certificate dates to test, and a first request is
    // allowed at any time.
    if (cr->xml == nullptr) return 1;
    const std::time_t notbefore = parse_time(cr->notBefore);
    const std::time_t notafter = parse_time(cr->notAfter);
    if (notbefore == -1 || notafter == -1) return 0;
    const std::time_t now = qap__ksprop_now(cr->ksprop);
    const std::time_t limit = renewal_limit(ctx, cr, now);
    // The certificate must be current and end within the window. With a window of 2 months and
    // today 10 March, the limit is 10 May: an end on 1 May gives 1, an end on 20 May is too early
    // to renew and gives 0, and one that ended on 1 March gives 0 as expired.
    return notbefore <= now && now <= notafter && notafter <= limit ? 1 : 0;
}
