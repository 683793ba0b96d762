// Keystores (module "ks"): loading a keystore document into its properties and one credential per
// element, releasing it, saving it back with the check that the saved text loads again, and the
// simple accessors of a loaded keystore.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "credential_internal.h"
#include "keystore/constants.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "keystore_internal.h"
#include "ksprop_internal.h"

qap::LogModule qap::ks::mod("qaplyx", "ks", 2);

namespace {

using qap::ks::corrupt_msg;
using qap::ks::mod;
using qap::ks::setnode;
using qap::ks::trapped;
using qap::ks::xml_of;

constexpr const char* new_document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<credentialStore xmlns=\"$\">  <salt>$</salt>  <credentials>  </credentials>"
    "</credentialStore>";
constexpr const char* salt_path = "/ns:credentialStore/ns:salt";
constexpr const char* pbe_path = "/ns:credentialStore/ns:pbe";
constexpr const char* root_path = "/ns:credentialStore";
constexpr const char* credential_path = "/ns:credentialStore/ns:credentials/ns:credential";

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

// The namespaces differ in one character, so a text is turned from one into the other in place.
static_assert(std::char_traits<char>::length(qap::lyx::ns_0100) ==
              std::char_traits<char>::length(qap::lyx::ns_0200));

// Where the root element declares the 02.00 namespace (as the value of "xmlns" or "xmlns:<prefix>"
// in its start tag); npos when it does not. Only that declaration names the schema: the same URI in
// a value elsewhere (an alias, say) is content, which converting would change.
std::size_t declared_0200(std::string_view text) {
    constexpr std::size_t npos = std::string_view::npos;
    std::size_t at = 0;
    // The prolog: the XML declaration, processing instructions, comments, a document type.
    while ((at = text.find('<', at)) != npos && at + 1 < text.size() &&
           (text[at + 1] == '?' || text[at + 1] == '!')) {
        const std::string_view end = text.compare(at, 4, "<!--") == 0 ? "-->"
                                     : text[at + 1] == '?'            ? "?>"
                                                                      : ">";
        at = text.find(end, at + 2);
        if (at == npos) return npos;
        at += end.size();
    }
    if (at == npos) return npos;
    const std::string_view ns = qap::lyx::ns_0200;
    char quote = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '>') return npos;
        if (c != '"' && c != '\'') continue;
        quote = c;
        if (text.compare(i + 1, ns.size(), ns) != 0 || i + 1 + ns.size() >= text.size() ||
            text[i + 1 + ns.size()] != c) {
            continue;
        }
        // The attribute the value belongs to: "name = value", blanks allowed around "=".
        std::size_t k = text.find_last_not_of(" \t\r\n", i - 1);
        if (k == npos || text[k] != '=') continue;
        k = text.find_last_not_of(" \t\r\n", k - 1);
        if (k == npos) continue;
        const std::size_t name_start = text.find_last_of(" \t\r\n", k) + 1;
        const std::string_view name = text.substr(name_start, k + 1 - name_start);
        if (name == "xmlns" || name.starts_with("xmlns:")) return i + 1;
    }
    return npos;
}

// The text of a keystore to load: `text`, whose bytes are taken over when it is `owned` (absent:
// borrowed) and owns them. One set of paths serves both versions, so a 02.00 text is read in the
// 01.00 namespace: a text taken over is converted in place, a borrowed one in a copy.
class LoadText {
  public:
    LoadText(const qap_String* text, qap::StringPtr* owned) : owned_(owned) {
        std::optional<std::string> taken =
            owned != nullptr ? qap_str_valueasowner(owned->get()) : std::nullopt;
        if (taken) bytes_ = std::move(*taken);
        source_ = taken ? std::string_view(bytes_) : qap::view(text);
        const std::size_t at = declared_0200(source_);
        if (at == std::string_view::npos) return;
        legacy_ = false;
        if (!taken) bytes_ = source_;
        bytes_.replace(at, std::char_traits<char>::length(qap::lyx::ns_0100), qap::lyx::ns_0100);
        source_ = bytes_;
    }
    LoadText(const LoadText&) = delete;
    LoadText& operator=(const LoadText&) = delete;

    std::string_view source() const { return source_; }
    bool legacy() const { return legacy_; }
    // Once the document is parsed: an owned text is released, a borrowed one no longer read.
    void release() {
        // Assigning an empty string would keep the buffer.
        std::string().swap(bytes_);
        source_ = {};
        if (owned_ != nullptr) owned_->reset();
    }

  private:
    qap::StringPtr* owned_;
    std::string bytes_;
    std::string_view source_;
    bool legacy_ = true;
};

void load(qap_Ctx* ctx, qap_Keystore* ks, const qap_String* text, qap::StringPtr* owned,
          const qap_KsProperties* templ) {
    LoadText source(text, owned);
    const int islegacy = source.legacy() ? 1 : 0;
    qap::XmlPtr xml = loadxml(ctx, source.source());
    source.release();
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

// A save hands out only a text that loads back: every stored credential is listed again, and each
// one that this keystore changed passes its integrity check as read back. A text that the XML
// writer produces but the parser refuses, or one that lost part of a value on the way, fails the
// save before any file is touched. Credentials whose request has not completed have nothing stored
// yet. The text is read one element at a time: the credentials this keystore did not change are
// only counted, and the changed ones (with the keystore's own elements) load again as a keystore of
// their own, so that the check costs little memory beside the keystore and its text.
bool loads_back(qap_Ctx* ctx, qap_Keystore* ks, const qap_String* text) {
    std::unordered_set<std::string_view> changed;
    std::unordered_set<std::string_view> unchanged;
    for (const qap::CredentialPtr& cr : ks->crs) {
        if (qap_cr_matchesfilter(cr.get(), QAP_CR_FILTER_ALL) == 0) continue;
        (qap_cr_ismodified(cr.get()) != 0 ? changed : unchanged).insert(qap_cr_alias(cr.get()));
    }
    std::vector<std::string> counted;
    qap::XmlPtr pruned;
    // Beside the changed credentials, only what a load reads is kept: content the keystore does
    // not know is read (it must parse) but not copied, however large it is.
    const qap_XmlPruning pruning{
        "credentials", "credential", [&](std::string_view id) { return changed.count(id) != 0; },
        [](std::string_view name) { return name == "salt" || name == "pbe"; }};
    if (qap::trap(ctx, [&] {
            qap_xml_create_pruned(ctx, qap::out(pruned), text, pruning, counted);
        }) != 0) {
        return false;
    }
    const std::unordered_set<std::string_view> once(counted.begin(), counted.end());
    if (once.size() != counted.size() || once != unchanged) return false;

    qap::StringPtr rest;
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    qap_ksprop_var_set(templ.get(), qap_ksprop_varn_checkIntegrityValue(), "false");
    if (qap::trap(ctx, [&] { qap_xml_save(ctx, pruned.get(), qap::out(rest)); }) != 0) {
        return false;
    }
    qap::KeystorePtr copy;
    if (qap_ks_create(ctx, qap::out(copy), rest.get(), templ.get()) != 0) return false;
    if (copy->crs.size() != changed.size()) return false;
    for (std::string_view alias : changed) {
        qap_Credential* back = qap_ks_credential(copy.get(), std::string(alias).c_str());
        if (back == nullptr || qap_is_integrity_valid(ctx, back) != 1) return false;
    }
    return true;
}

void verify_saved(qap_Ctx* ctx, qap_Keystore* ks, const qap_String* text) {
    if (!loads_back(ctx, ks, text)) {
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

namespace {

void create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text, qap::StringPtr* owned,
            const qap_KsProperties* templ) {
    const char* fn = "qape_ks_create";
    const qap::TracedStep step(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    QAP_ASSERT_EMPTY_OUT(out);
    *out = std::make_unique<qap_Keystore>().release();
    try {
        load(ctx, *out, text, owned, templ);
    } catch (const qap::Raised&) {
        mod.msg(qap_ctx_log(ctx), QAP_LOG_ERR, fn, "Keystore load failed");
        throw;
    }
    mod.msg(qap_ctx_log(ctx), QAP_LOG_INFO, fn, "Keystore loaded");
}

// The public twin of a load: on failure the half-loaded keystore is released.
template <class Load>
int create_trapped(qap_Ctx* ctx, qap_Keystore** out, const char* function, Load&& load) {
    QAP_ASSERT_EMPTY_OUT(out);
    const int code = trapped(ctx, function, __LINE__, static_cast<Load&&>(load));
    if (code != 0) *out = qap_ks_free(*out);
    return code;
}

}  // namespace

void qape_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                    const qap_KsProperties* templ) {
    create(ctx, out, text, nullptr, templ);
}

int qap_ks_create(qap_Ctx* ctx, qap_Keystore** out, const qap_String* text,
                  const qap_KsProperties* templ) {
    return create_trapped(ctx, out, "qap_ks_create",
                          [&] { qape_ks_create(ctx, out, text, templ); });
}

void qape_ks_load(qap_Ctx* ctx, qap_Keystore** out, qap::StringPtr text,
                  const qap_KsProperties* templ) {
    create(ctx, out, text.get(), &text, templ);
}

int qap_ks_load(qap_Ctx* ctx, qap_Keystore** out, qap::StringPtr text,
                const qap_KsProperties* templ) {
    return create_trapped(ctx, out, "qap_ks_create",
                          [&] { qape_ks_load(ctx, out, std::move(text), templ); });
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

int qap_ks_ismodified(const qap_Keystore* ks) {
    return qap_xml_isdirty(xml_of(QAP_PRESENT(ks)));
}

int qap_ks_isdirty(const qap_Keystore* ks) {
    return qap_ks_ismodified(ks);
}

int qap_ks_isvalid(const qap_Keystore* ks) {
    return QAP_PRESENT(ks)->valid;
}
