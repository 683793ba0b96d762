// Keystores (module "ks"): loading a keystore document into its properties and one credential per
// element, saving it back, and the operations over the whole keystore: counting, listing, finding
// and deleting credentials, the password policy and check, the password change, copying a
// credential in from another keystore and creating the empty credential for a request.
#include "keystore/keystore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pk.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "credential_internal.h"
#include "keystore/constants.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "ksprop_internal.h"

struct qap_Keystore {
    qap::KsPropertiesPtr properties;
    // In document order, then in the order of addition; released before the properties they
    // borrow.
    std::vector<qap::CredentialPtr> crs;
    // The aliases of `crs` (borrowed from the credentials), so that listing stays linear in the
    // number of credentials.
    std::unordered_map<std::string_view, qap_Credential*> by_alias;
    int valid = 1;
};

namespace {

qap::LogModule mod("qaplyx", "ks", 2);

constexpr const char* new_document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<credentialStore xmlns=\"$\">  <salt>$</salt>  <credentials>  </credentials>"
    "</credentialStore>";
constexpr const char* salt_path = "/ns:credentialStore/ns:salt";
constexpr const char* pbe_path = "/ns:credentialStore/ns:pbe";
constexpr const char* root_path = "/ns:credentialStore";
constexpr const char* credential_path = "/ns:credentialStore/ns:credentials/ns:credential";

constexpr const char* policy_desc =
    "A password must contain:\n- no whitespace\n- printable characters only\n- at least 1 "
    "uppercase character\n- at least 1 lowercase character\n- at least 1 digit OR 1 punctuation "
    "character\n- at least 10 characters";
constexpr std::size_t policy_min_len = 10;

constexpr const char* corrupt_msg = "Error while changing password - do not save keystore";

qap_Xml* xml_of(const qap_Keystore* ks) {
    return qap__ksprop_xml(ks->properties.get());
}

// The public twin of a raising operation: an error trap whose code is converted to the library's
// own, without trace lines or a report.
template <class Body>
int trapped(qap_Ctx* ctx, const char* function, int line, Body&& body) {
    return qap::trap(ctx, static_cast<Body&&>(body), [&](int code) {
        return qap__lyxlib_process_errcode(ctx, code, mod.name(), function, line);
    });
}

[[noreturn]] void raise_alias(qap_Ctx* ctx, const char* function, int line, int code,
                              const char* format, const std::string& alias) {
    // Room for at least one character, so that an empty alias still fills the format.
    qap::raisef(ctx, mod, function, line, code, alias.size() + 1, format, alias.c_str());
}

std::vector<qap::CredentialPtr>::iterator find(qap_Keystore* ks, std::string_view alias) {
    return std::find_if(ks->crs.begin(), ks->crs.end(), [&](const qap::CredentialPtr& cr) {
        return alias == qap_cr_alias(cr.get());
    });
}

bool is_listed(const qap_Keystore* ks, std::string_view alias) {
    return ks->by_alias.contains(alias);
}

// Lists a credential under its alias; a listed alias refuses it (and releases it).
void list(qap_Ctx* ctx, qap_Keystore* ks, qap::CredentialPtr cr, const char* function) {
    const std::string alias = qap_cr_alias(cr.get());
    if (is_listed(ks, alias)) {
        raise_alias(ctx, function, __LINE__, QAP_LYX_ERR_DUPLICATECR,
                    "Failed to load credential %s", alias);
    }
    ks->by_alias.emplace(qap_cr_alias(cr.get()), cr.get());
    ks->crs.push_back(std::move(cr));
}

// _setnode: builds a credential from an element and lists it under the alias it reads from the
// element. A half-built or refused credential is released; its element stays in the document.
void setnode(qap_Ctx* ctx, qap_Keystore* ks, xmlNodePtr node) {
    qap::CredentialPtr cr;
    qap__cr_create(ctx, qap::out(cr), ks->properties.get(), node);
    list(ctx, ks, std::move(cr), "_setnode");
}

int load_credential(qap_Ctx* ctx, void* arg, const char* alias, xmlNodePtr node) {
    (void)alias;  // the same "@id" the credential reads
    setnode(ctx, static_cast<qap_Keystore*>(arg), node);
    return 0;
}

// _loadxml: the document of a keystore text, or a new document with a new salt.
qap::XmlPtr loadxml(qap_Ctx* ctx, std::string_view text) {
    std::string source;
    if (text.empty()) {
        std::optional<std::string> salt = qap_new_salt(ctx);
        if (!salt) {
            qap::raise(ctx, mod, "_loadxml", __LINE__, QAP_LYX_ERR_CRYPTO,
                       "Cannot make a keystore salt");
        }
        source =
            qap_substitute(qap_substitute(new_document, qap::lyx::ns_0100).c_str(), salt->c_str());
        text = source;
    }
    qap::StringPtr buffer;
    qap_str_createconst(qap::out(buffer), text.data(), static_cast<std::uint32_t>(text.size()), 0);
    qap::XmlPtr xml;
    const int code = qap::trap(ctx, [&] { qap_xml_create(ctx, qap::out(xml), buffer.get()); });
    if (code != 0) {
        // A document refused for what it holds beyond its syntax (declared entities, content past
        // the parser's limits) is a keystore that cannot be loaded, and says why.
        const qap_Err* head = qap_ctx_err(ctx);
        const char* why = head != nullptr ? qap_err_msg(head) : nullptr;
        if (code == QAP_ERR_XMLPARSE && why != nullptr && *why != '\0') {
            qap::raise(ctx, mod, "_loadxml", __LINE__, QAP_LYX_ERR_LOAD, why);
        }
        qap::reraise(ctx, code);
    }
    return xml;
}

void load(qap_Ctx* ctx, qap_Keystore* ks, const qap_String* text, const qap_KsProperties* templ) {
    std::string_view source = qap::view(text);
    // One set of paths serves both versions: a 02.00 document is read in the 01.00 namespace.
    std::string converted;
    int islegacy = 1;
    if (auto at = source.find(qap::lyx::ns_0200); at != std::string_view::npos) {
        converted.reserve(source.size());
        converted.append(source.substr(0, at));
        converted.append(qap::lyx::ns_0100);
        converted.append(source.substr(at + std::char_traits<char>::length(qap::lyx::ns_0200)));
        source = converted;
        islegacy = 0;
    }
    qap::XmlPtr xml = loadxml(ctx, source);
    converted = std::string();
    qap_xml_namespace_register(ctx, xml.get(), "ns", qap::lyx::ns_0100);
    std::optional<std::string> salt =
        qap_xml_nodevalue(xml.get(), nullptr, salt_path, QAP_XML_TEXT);
    if (!salt || salt->empty()) {
        qap::raise(ctx, mod, "qape_ks_create", __LINE__, QAP_LYX_ERR_LOAD,
                   "Cannot find keystore salt.");
    }
    std::optional<std::string> pbe = qap_xml_nodevalue(xml.get(), nullptr, pbe_path, QAP_XML_TEXT);
    qap_Xml* doc = xml.get();
    qap__ksprop_createX(ctx, qap::out(ks->properties), templ, std::move(xml), islegacy,
                        salt->c_str(), pbe ? pbe->c_str() : nullptr);
    qap_xml_setnodes(ctx, doc, credential_path, "@id", load_credential, ks);
}

// The password policy of new keystore passwords.
bool pwdpolicy_isvalid(const char* password) {
    if (password == nullptr) return false;
    bool lower = false;
    bool upper = false;
    bool other = false;
    std::size_t len = 0;
    for (const char* p = password; *p != '\0'; ++p, ++len) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 33 || c > 126) return false;
        if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else {
            other = true;
        }
    }
    return len >= policy_min_len && lower && upper && other;
}

// _qape_ks_iscorrectpwd: an empty keystore takes any password that satisfies the policy; otherwise
// the password must open the first credential's private key.
int iscorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* pk, bool raise) {
    int code = 0;
    if (ks->crs.empty()) {
        code = pwdpolicy_isvalid(qap_pk_rpwd(pk)) ? 0 : QAP_LYX_ERR_PWDPOLICY;
    } else {
        code = qap__cr_iscorrectpwd(ctx, ks->crs.front().get(), pk) != 0 ? 0 : QAP_LYX_ERR_BADPWD;
    }
    if (raise && code != 0) qap::raise(ctx, mod, "_qape_ks_iscorrectpwd", __LINE__, code, "");
    return code;
}

// Releases the keystore's password key entirely when the operation ends.
class KeyRelease {
  public:
    KeyRelease(qap_Ctx* ctx, qap_KsProperties* props) noexcept : ctx_(ctx), props_(props) {}
    ~KeyRelease() { qap__ksprop_pk(ctx_, props_, nullptr); }
    KeyRelease(const KeyRelease&) = delete;
    KeyRelease& operator=(const KeyRelease&) = delete;

  private:
    qap_Ctx* ctx_;
    qap_KsProperties* props_;
};

void deletecr(qap_Keystore* ks, std::vector<qap::CredentialPtr>::iterator at) {
    qap_Credential* cr = at->release();
    ks->by_alias.erase(qap_cr_alias(cr));
    ks->crs.erase(at);
    qap__cr_free(cr, 1);
}

// _qape_ks_addcredential: the seven steps. A refusal of a step travels as its bare code; the
// record that names the alias is added once, for every failure.
void addcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* kspk, int replace, qap_Credential* cr,
                   qap_Pk* crpk) {
    const char* fn = "_qape_ks_addcredential";
    const qap::TracedStep traced(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    const std::string alias = qap_cr_alias(cr);
    qap_Xml* xml = xml_of(ks);
    auto step = [&](const char* what) {
        mod.msg(qap_ctx_log(ctx), QAP_LOG_DEBUG, fn, "alias=%s (%s)", alias.c_str(), what);
    };
    xmlNodePtr copy = nullptr;
    bool listed = false;
    const int code = qap::trap(ctx, [&] {
        step("credential exists in the ks and replaceflag is false");
        const bool exists = is_listed(ks, alias);
        if (exists && replace == 0) qap::reraise(ctx, QAP_LYX_ERR_ALIASEXISTS);

        step("Check the credential password is valid");
        qap_Pk* srcpk = crpk != nullptr ? crpk : kspk;
        if (qap__cr_iscorrectpwd(ctx, cr, srcpk) == 0) {
            raise_alias(ctx, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", alias);
        }

        step("Check the ks password is valid");
        const int kscode = iscorrectpwd(ctx, ks, kspk, false);
        if (kscode == QAP_LYX_ERR_BADPWD) qap::reraise(ctx, QAP_LYX_ERR_PWDDEST);
        if (kscode != 0) qap::reraise(ctx, kscode);

        step("Clone the credential node for the ks");
        copy = qap__cr_clonenode(ctx, xml, cr);
        if (copy == nullptr) qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);

        step("First delete an existing credential, since we are replacing it");
        if (exists && qap_ks_delete(ks, alias.c_str()) != 1) {
            qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);
        }

        step("Create the credential for the ks");
        setnode(ctx, ks, copy);
        auto added = ks->by_alias.find(alias);
        if (added == ks->by_alias.end()) qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);
        listed = true;

        step("Change the cloned credential password");
        qap__cr_changepwd(ctx, added->second, srcpk, kspk);
    });
    if (code != 0) {
        // A failed add leaves the document as it was (but for a replaced credential).
        if (listed) {
            qap_ks_delete(ks, alias.c_str());
        } else if (copy != nullptr) {
            qap_xml_deletenode(xml, copy);
        }
        qap_ctx_err_vnew(ctx, "qaplyx", mod.name(), fn, __LINE__, code, 2, nullptr,
                         alias.size() + 1, "alias=%s", alias.c_str());
        qap::reraise(ctx, code);
    }
}

// A save hands out only a text that loads back: every stored credential is listed again, and each
// one that this keystore changed passes its integrity check as read back. A text that the XML
// writer produces but the parser refuses, or one that lost part of a value on the way, fails the
// save before any file is touched. Credentials whose request has not completed have nothing stored
// yet.
void verify_saved(qap_Ctx* ctx, qap_Keystore* ks, const qap_String* text) {
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    qap_ksprop_var_set(templ.get(), qap_ksprop_varn_checkIntegrityValue(), "false");
    qap::KeystorePtr copy;
    const int code = qap_ks_create(ctx, qap::out(copy), text, templ.get());
    bool sound = code == 0;
    std::size_t stored = 0;
    for (auto cr = ks->crs.begin(); sound && cr != ks->crs.end(); ++cr) {
        if (qap_cr_matchesfilter(cr->get(), QAP_CR_FILTER_ALL) == 0) continue;
        ++stored;
        qap_Credential* back = qap_ks_credential(copy.get(), qap_cr_alias(cr->get()));
        sound = back != nullptr &&
                (qap_cr_ismodified(cr->get()) == 0 || qap_is_integrity_valid(ctx, back) == 1);
    }
    sound = sound && copy->crs.size() == stored;
    if (!sound) {
        qap::raise(ctx, mod, "_ks_verify_saved", __LINE__, QAP_LYX_ERR_SAVE,
                   "The saved keystore would not load back");
    }
}

}  // namespace

int qap__ks_init() {
    mod.enroll();
    return 0;
}

void qap__ks_deinit() {}

// ---- life cycle ---------------------------------------------------------------------------------

void qape_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                    const qap_KsProperties* templ) {
    const char* fn = "qape_ks_create";
    const qap::TracedStep step(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    QAP_ASSERT_EMPTY_OUT(out);
    *out = std::make_unique<qap_Keystore>().release();
    try {
        load(ctx, *out, text, templ);
    } catch (const qap::Raised&) {
        mod.msg(qap_ctx_log(ctx), QAP_LOG_ERR, fn, "Keystore load failed");
        throw;
    }
    mod.msg(qap_ctx_log(ctx), QAP_LOG_INFO, fn, "Keystore loaded");
}

int qap_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                  const qap_KsProperties* templ) {
    QAP_ASSERT_EMPTY_OUT(out);
    const int code =
        trapped(ctx, "qap_ks_create", __LINE__, [&] { qape_ks_create(ctx, out, text, templ); });
    if (code != 0) *out = qap_ks_free(*out);
    return code;
}

qap_Keystore* qap_ks_free(qap_Keystore* ks) {
    std::unique_ptr<qap_Keystore> owned(ks);
    return nullptr;
}

void qape_ks_save(qap_Ctx* ctx, qap_Keystore* ks, qap_String** out) {
    const char* fn = "qape_ks_save";
    QAP_ASSERT_EMPTY_OUT(out);
    if (QAP_PRESENT(ks)->valid == 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_KEYSTORE_CORRUPTED,
                   "Cannot save a corrupt keystore, please reload");
    }
    const int code = qap::trap(ctx, [&] {
        for (const qap::CredentialPtr& cr : ks->crs) qap__cr_save(ctx, cr.get());
    });
    if (code != 0) {
        ks->valid = 0;
        qap::raise(ctx, mod, "_ks_save_crs", __LINE__, QAP_LYX_ERR_KEYSTORE_CORRUPTED, corrupt_msg);
    }
    qap_KsProperties* props = ks->properties.get();
    qap_Xml* xml = xml_of(ks);
    const bool pbe2 = qap__ksprop_isPbe2(props) != 0;
    if (pbe2 && qap_xml_createnodevalue(xml, nullptr, root_path, "ns:pbe",
                                        qap_ksprop_PbeMode(props)) == 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_SAVE,
                   "Error in saving pbe into memory store.");
    }
    qap::StringPtr text;
    qap_xml_savetrim(ctx, xml, qap::out(text));
    if (pbe2) {
        // The tree keeps the 01.00 namespace; only the text names the schema it was written in.
        std::string bytes = qap_str_valueasowner(text.get()).value_or(std::string());
        if (auto at = bytes.find(qap::lyx::ns_0100); at != std::string::npos) {
            bytes.replace(at, std::char_traits<char>::length(qap::lyx::ns_0100), qap::lyx::ns_0200);
        }
        qap_str_set(text.get(), std::move(bytes), 1);
    }
    verify_saved(ctx, ks, text.get());
    *out = text.release();
}

int qap_ks_save(qap_Ctx* ctx, qap_Keystore* ks, qap_String** out) {
    return trapped(ctx, "qap_ks_save", __LINE__, [&] { qape_ks_save(ctx, ks, out); });
}

// ---- queries ------------------------------------------------------------------------------------

const char* qap_ks_schemaversion(const qap_Keystore* ks) {
    return qap_ksprop_ver(QAP_PRESENT(ks)->properties.get());
}

const char* qap_ks_salt(const qap_Keystore* ks) {
    return qap_ksprop_salt(QAP_PRESENT(ks)->properties.get());
}

qap_KsProperties* qap_ks_properties(qap_Keystore* ks) {
    return QAP_PRESENT(ks)->properties.get();
}

int qap_ks_count(const qap_Keystore* ks, int filter) {
    // Every listed credential counts for filter 0, also one created empty and not yet saved.
    if (filter == QAP_CR_FILTER_ALL) return static_cast<int>(QAP_PRESENT(ks)->crs.size());
    return static_cast<int>(std::count_if(
        QAP_PRESENT(ks)->crs.begin(), ks->crs.end(),
        [&](const qap::CredentialPtr& cr) { return qap_cr_matchesfilter(cr.get(), filter) != 0; }));
}

qap_Credential* qap_ks_credential(qap_Keystore* ks, const char* alias) {
    if (qap_isnullorempty(alias)) return nullptr;
    auto at = QAP_PRESENT(ks)->by_alias.find(alias);
    return at != ks->by_alias.end() ? at->second : nullptr;
}

int qap_ks_credentials(qap_Keystore* ks, std::vector<qap_Credential*>* out, int filter) {
    QAP_ASSERT(out != NULL && out->empty());
    for (const qap::CredentialPtr& cr : QAP_PRESENT(ks)->crs) {
        if (filter == QAP_CR_FILTER_ALL || qap_cr_matchesfilter(cr.get(), filter) != 0) {
            out->push_back(cr.get());
        }
    }
    return static_cast<int>(out->size());
}

int qap_ks_ismodified(const qap_Keystore* ks) {
    return qap_xml_isdirty(xml_of(QAP_PRESENT(ks)));
}

int qap_ks_isdirty(const qap_Keystore* ks) {
    return qap_ks_ismodified(ks);
}

int qap_ks_isvalid(const qap_Keystore* ks) {
    return QAP_PRESENT(ks)->valid;
}

// ---- changes ------------------------------------------------------------------------------------

int qap_ks_delete(qap_Keystore* ks, const char* alias) {
    QAP_PRESENT(ks);
    if (alias == nullptr) {
        const int deleted = static_cast<int>(ks->crs.size());
        while (!ks->crs.empty()) deletecr(ks, ks->crs.begin());
        return deleted;
    }
    auto at = find(ks, alias);
    if (at == ks->crs.end()) return 0;
    deletecr(ks, at);
    return 1;
}

void qape_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password) {
    QAP_ASSERT(password != NULL && *password != '\0');
    qap::PasswordLoan loan(ctx, QAP_PRESENT(ks)->properties.get());
    qap_Pk* pk = loan.lend(password);
    iscorrectpwd(ctx, ks, pk, true);
}

int qap_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password) {
    return trapped(ctx, "qap_ks_checkcorrectpwd", __LINE__,
                   [&] { qape_ks_checkcorrectpwd(ctx, ks, password); });
}

int qap_ks_iscorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, int* result, const char* password) {
    QAP_ASSERT(result != NULL);
    const int code = qap_ks_checkcorrectpwd(ctx, ks, password);
    *result = code == 0 ? 1 : 0;
    return code;
}

int qap_ks_pwdpolicy_isvalid(qap_Ctx* ctx, const char* password) {
    (void)ctx;
    return pwdpolicy_isvalid(password) ? 1 : 0;
}

const char* qap_ks_pwdpolicy_desc() {
    return policy_desc;
}

void qape_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd) {
    const char* fn = "_changepwd";
    QAP_ASSERT(oldpwd != NULL && *oldpwd != '\0');
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    KeyRelease release(ctx, props);
    qap_Pk* oldpk = qap__ksprop_pk(ctx, props, oldpwd);
    qap::PkPtr newpk;
    if (!qap_isnullorempty(newpwd)) {
        qap_pk_create(ctx, qap::out(newpk), newpwd, qap_ksprop_salt(props), qap__ksprop_pbe(props));
    }
    if (!pwdpolicy_isvalid(newpwd)) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_PWDPOLICY,
                   "New password does not meet password policy strength requirements");
    }
    if (ks->crs.empty()) return;
    if (qap__cr_iscorrectpwd(ctx, ks->crs.front().get(), oldpk) == 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Error while changing password");
    }
    const int code = qap::trap(ctx, [&] {
        for (const qap::CredentialPtr& cr : ks->crs) {
            qap__cr_changepwd(ctx, cr.get(), oldpk, newpk.get());
        }
    });
    if (code != 0) {
        // Some keys are re-encrypted and some are not: only the file still holds one password.
        ks->valid = 0;
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_KEYSTORE_CORRUPTED, corrupt_msg);
    }
}

int qap_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd) {
    return trapped(ctx, "qap_ks_changepwd", __LINE__,
                   [&] { qape_ks_changepwd(ctx, ks, oldpwd, newpwd); });
}

void qape_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                           const char* crpwd, int replace) {
    QAP_ASSERT(kspwd != NULL && *kspwd != '\0');
    QAP_ASSERT(cr != NULL);
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    qap_KsProperties* source = qap__cr_properties(cr);
    qap::PasswordLoan ksloan(ctx, props);
    qap::PasswordLoan crloan(ctx, source);
    qap_Pk* kspk = ksloan.lend(kspwd);
    qap_Pk* crpk = crpwd != nullptr ? crloan.lend(crpwd) : nullptr;
    addcredential(ctx, ks, kspk, replace, cr, crpk);
}

int qap_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                         const char* crpwd, int replace) {
    return trapped(ctx, "qap_ks_addcredential", __LINE__,
                   [&] { qape_ks_addcredential(ctx, ks, kspwd, cr, crpwd, replace); });
}

void qape_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out,
                           const char* password, const char* cuv, const char* name1,
                           const char* name2, const char* personId) {
    const char* fn = "_qape_ks_newcredential";
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(password != NULL && *password != '\0');
    QAP_ASSERT(cuv != NULL && name1 != NULL);
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    qap::PasswordLoan loan(ctx, props);
    qap_Pk* pk = loan.lend(password);
    iscorrectpwd(ctx, ks, pk, true);
    const std::string alias = qap_isnullorempty(personId)
                                  ? qap_strcat4("KRND:", cuv, "_", name1)
                                  : qap_strcat4("KRNP:", cuv, "_", personId);
    if (is_listed(ks, alias)) {
        // Recorded (with no message), so that the guard that reports it finds its record.
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_ALIASEXISTS, "");
    }
    if (qap_isnullorempty(qap_ksprop_RenewalUriCfg(ctx, props, nullptr))) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_RENEW_NOTAVAILABLE, "Url not set");
    }
    qap::CredentialPtr cr;
    qap__cr_createnew(ctx, qap::out(cr), props, alias.c_str(), cuv, name1, name2, personId);
    qap_Credential* created = cr.get();
    list(ctx, ks, std::move(cr), "_setnode_new");
    *out = created;
}

int qap_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out, const char* password,
                         const char* cuv, const char* name1, const char* name2,
                         const char* personId) {
    return trapped(ctx, "qap_ks_newcredential", __LINE__, [&] {
        qape_ks_newcredential(ctx, ks, out, password, cuv, name1, name2, personId);
    });
}
