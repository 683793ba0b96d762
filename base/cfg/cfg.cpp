// Configuration manager (module "cfg"): configuration documents, their sets with "ref" fall-back,
// and items whose attributes are the settings.
#include "base/cfg/cfg.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/cfg/ctxcfg.h"
#include "base/core/assert.h"
#include "base/core/constants.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"

struct qap_Cfg {
    qap_CfgMgr* mgr = nullptr;
    std::string id;
    xmlNodePtr node = nullptr;  // the QapCfg element, owned by the document
    std::optional<std::string> ref;
};

struct qap_CfgMgr {
    std::optional<std::string> id;
    std::optional<std::string> description;
    qap::XmlPtr xml;
    std::vector<std::unique_ptr<qap_Cfg>> sets;  // document order
};

struct qap_CfgItem {
    qap_Cfg* cfg = nullptr;
    std::string name;
    std::map<std::string, std::string, std::less<>> cache;  // attribute name -> value
};

namespace {

qap::LogModule mod("qapbase", "cfg", 4096);

// One lookup visits at most QAP_CFG_MAX_NESTED_CALLS - 1 sets, so that "ref" cycles and very wide
// reference trees end.
constexpr int QAP_CFG_MAX_NESTED_CALLS = 50;

const char* attr_or_value(const char* attr) {
    return qap_isnullorempty(attr) ? "@value" : attr;
}

std::string full_name(const qap_CfgItem* item, const char* attr) {
    const char* a = attr_or_value(attr);
    return item->name.empty() ? std::string(a) : item->name + "/" + a;
}

// Looks `path` up with `probe` in `set` and then, depth first and in order, in the sets its "ref"
// names (ids without a set are skipped). `counter` is shared by the whole lookup.
template <class Probe>
auto lookup(int& counter, const qap_Cfg* set, const std::string& path, Probe probe)
    -> decltype(probe(set, path)) {
    if (++counter >= QAP_CFG_MAX_NESTED_CALLS) return {};
    if (auto found = probe(set, path)) return found;
    if (!set->ref) return {};
    std::vector<std::string> ids;
    qap_strtok2array(ids, set->ref->c_str(), ";,");
    for (const std::string& id : ids) {
        const qap_Cfg* next = qap_cfgm_cfg(set->mgr, id.c_str());
        if (next == nullptr) continue;
        if (auto found = lookup(counter, next, path, probe)) return found;
    }
    return {};
}

std::optional<std::string> read_probe(const qap_Cfg* set, const std::string& path) {
    return qap_xml_nodevalue(set->mgr->xml.get(), set->node, path.c_str(), QAP_XML_TEXT);
}

bool exists_probe(const qap_Cfg* set, const std::string& path) {
    return qap_xml_findnode(set->mgr->xml.get(), set->node, path.c_str(), nullptr) != nullptr;
}

// The element path of `name` under `parent`, with the elements that are missing created.
xmlNodePtr create_path(qap_Xml* xml, xmlNodePtr parent, const std::string& name) {
    std::vector<std::string> steps;
    qap_strtok2array(steps, name.c_str(), "/");
    for (const std::string& step : steps) {
        if (step.empty()) continue;
        parent = qap_xml_createelt(xml, parent, step.c_str());
        if (parent == nullptr) return nullptr;
    }
    return parent;
}

// qap_xml_setnodes callback: one set per QapCfg element.
int add_set(qap_Ctx* ctx, void* arg, const char* id, xmlNodePtr node) {
    auto* mgr = static_cast<qap_CfgMgr*>(arg);
    QAP_ASSERT(!qap_isnullorempty(id));
    auto set = std::make_unique<qap_Cfg>();
    set->mgr = mgr;
    set->id = id;
    set->node = node;
    qap::CfgItemPtr own;
    qap__cfg_item(set.get(), qap::out(own), nullptr);
    if (const char* ref = qap_cfgi_str(own.get(), "@ref", nullptr)) set->ref = ref;
    if (qap_cfgm_cfg(mgr, id) != nullptr) {
        const char* mgrid = mgr->id ? mgr->id->c_str() : "";
        qap::raisef(ctx, mod, "_cfgm_addcfg", __LINE__, QAP_ERR_CFGDUPLICATE,
                    std::strlen(id) + std::strlen(mgrid), "Failed to load configuration %s from %s",
                    id, mgrid);
    }
    mgr->sets.push_back(std::move(set));
    return 0;
}

qap_Xml* document(const qap_CfgMgr* mgr) {
    QAP_ASSERT(mgr != NULL);
    QAP_ASSERT(mgr->xml != NULL);
    return mgr->xml.get();
}

}  // namespace

int qap__cfg_init() {
    mod.enroll();
    return 0;
}

void qap__cfg_deinit() {}

// ---- manager ------------------------------------------------------------------------------------

qap_CfgMgr* qape_cfgm_create(qap_Ctx* ctx, qap_CfgMgr** out, const char* text, const char* cfgid) {
    const char* fn = "qape_cfgm_create";
    QAP_ASSERT(ctx != NULL);
    QAP_ASSERT_EMPTY_OUT(out);
    *out = std::make_unique<qap_CfgMgr>().release();
    qap_CfgMgr* mgr = *out;
    if (qap_isnullorempty(text)) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_CFGNOMGR, "No configuration supplied");
    }
    qap::StringPtr buffer;
    qap_str_createconst(qap::out(buffer), text, static_cast<std::uint32_t>(std::strlen(text)), 1);
    qap_xml_create(ctx, qap::out(mgr->xml), buffer.get());
    qap_Xml* xml = mgr->xml.get();
    qap_xml_namespace_register(ctx, xml, "qap", qap::constants::config_namespace);
    mgr->id = qap_xml_nodevalue(xml, nullptr, "/qap:QapConfigurations/@id", QAP_XML_TEXT);
    mgr->description =
        qap_xml_nodevalue(xml, nullptr, "/qap:QapConfigurations/@description", QAP_XML_TEXT);
    qap_xml_setnodes(ctx, xml, "/qap:QapConfigurations/qap:QapCfg", "@id", add_set, mgr);
    if (!qap_isnullorempty(cfgid) && qap_ctx_attachcfg(ctx, mgr, cfgid) != 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_CFGNOTFOUND, cfgid);
    }
    return mgr;
}

int qap_cfgm_create(qap_Ctx* ctx, qap_CfgMgr** out, const char* text, const char* cfgid) {
    return qap::guard(ctx, mod, "qap_cfgm_create",
                      [&] { qape_cfgm_create(ctx, out, text, cfgid); });
}

qap_CfgMgr* qap_cfgm_free(qap_CfgMgr* mgr) {
    delete mgr;
    return nullptr;
}

qap_String* qape_cfgm_save(qap_Ctx* ctx, qap_CfgMgr* mgr, qap_String** out) {
    QAP_ASSERT_EMPTY_OUT(out);
    return qap_xml_save(ctx, document(mgr), out);
}

int qap_cfgm_save(qap_Ctx* ctx, qap_CfgMgr* mgr, qap_String** out) {
    return qap::guard(ctx, mod, "qap_cfgm_save", [&] { qape_cfgm_save(ctx, mgr, out); });
}

int qap_cfgm_isdirty(const qap_CfgMgr* mgr) {
    return qap_xml_isdirty(document(mgr));
}

void qape_cfgm_addnamespace(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* prefix, const char* uri) {
    qap_xml_addnamespace(ctx, document(mgr), prefix, uri);
}

int qap_cfgm_addnamespace(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* prefix, const char* uri) {
    return qap::guard(ctx, mod, "qap_cfgm_addnamespace",
                      [&] { qape_cfgm_addnamespace(ctx, mgr, prefix, uri); });
}

int qap_cfgm_cfgids(const qap_CfgMgr* mgr, std::vector<const char*>& out) {
    QAP_ASSERT(mgr != NULL);
    QAP_ASSERT(out.empty());
    for (const auto& set : mgr->sets) out.push_back(set->id.c_str());
    if (!out.empty()) out.push_back(nullptr);
    return static_cast<int>(mgr->sets.size());
}

qap_Cfg* qap_cfgm_cfg(const qap_CfgMgr* mgr, const char* cfgid) {
    QAP_ASSERT(mgr != NULL);
    QAP_ASSERT(cfgid != NULL);
    for (const auto& set : mgr->sets) {
        if (set->id == cfgid) return set.get();
    }
    return nullptr;
}

const char* qap_cfgm_id(const qap_CfgMgr* mgr) {
    QAP_ASSERT(mgr != NULL);
    return mgr->id ? mgr->id->c_str() : nullptr;
}

const char* qap_cfgm_description(const qap_CfgMgr* mgr) {
    QAP_ASSERT(mgr != NULL);
    return mgr->description ? mgr->description->c_str() : nullptr;
}

qap_CfgMgr* qap_cfg_mgr(const qap_Cfg* cfg) {
    QAP_ASSERT(cfg != NULL);
    return cfg->mgr;
}

const char* qap_cfg_id(const qap_Cfg* cfg) {
    QAP_ASSERT(cfg != NULL);
    return cfg->id.c_str();
}

const char* qap_cfg_ref(const qap_Cfg* cfg) {
    QAP_ASSERT(cfg != NULL);
    return cfg->ref ? cfg->ref->c_str() : nullptr;
}

const char* qap_cfgi_name(const qap_CfgItem* item) {
    QAP_ASSERT(item != NULL);
    return item->name.c_str();
}

// ---- items --------------------------------------------------------------------------------------

qap_CfgItem* qap__cfg_itemid(qap_Cfg* cfg, qap_CfgItem** out, const char* value, const char* name) {
    QAP_ASSERT(cfg != NULL);
    QAP_ASSERT_EMPTY_OUT(out);
    auto item = std::make_unique<qap_CfgItem>();
    item->cfg = cfg;
    item->name = qap_substitute(name, value);
    *out = item.release();
    return *out;
}

qap_CfgItem* qap__cfg_item(qap_Cfg* cfg, qap_CfgItem** out, const char* name) {
    return qap__cfg_itemid(cfg, out, nullptr, name);
}

qap_CfgItem* qap__cfg_itemfree(qap_CfgItem* item) {
    delete item;
    return nullptr;
}

bool qap__cfgi_exists(const qap_CfgItem* item) {
    QAP_ASSERT(item != NULL);
    if (item->name.empty()) return true;  // the set itself
    int counter = 0;
    return lookup(counter, item->cfg, item->name, exists_probe);
}

const char* qap_cfgi_str(qap_CfgItem* item, const char* attr, const char* def) {
    if (item == nullptr) return def;
    const char* key = attr_or_value(attr);
    if (auto cached = item->cache.find(key); cached != item->cache.end()) {
        return cached->second.c_str();
    }
    int counter = 0;
    std::optional<std::string> value =
        lookup(counter, item->cfg, full_name(item, attr), read_probe);
    if (!value || value->empty()) return def;
    return item->cache.emplace(key, std::move(*value)).first->second.c_str();
}

int qap_cfgi_int(qap_CfgItem* item, const char* attr, int def) {
    return qap_value_int(qap_cfgi_str(item, attr, nullptr), def);
}

int qap_cfgi_bool(qap_CfgItem* item, const char* attr, int def) {
    return qap_value_bool(qap_cfgi_str(item, attr, nullptr), def);
}

int qap_cfgi_isreadonly(qap_CfgItem* item) {
    return qap_cfgi_bool(item, "@readonly", 0);
}

long qap_cfgi_timeout(qap_CfgItem* item, long def) {
    const char* value = qap_cfgi_str(item, "@value", nullptr);
    if (value == nullptr) return def;
    const char* unit = qap_cfgi_str(item, "@type", "seconds");
    const long number = qap_value_int(value, 0);
    if (qap_streq(unit, "minutes")) return number * 60;
    if (qap_streq(unit, "days")) return number * 86400;
    return number;
}

int qap_cfgi_setstr(qap_CfgItem* item, const char* attr, const char* value) {
    QAP_ASSERT(attr != NULL);
    QAP_ASSERT(value != NULL);
    if (item == nullptr) return 0;
    const char* key = attr_or_value(attr);
    item->cache[key] = value;
    if (qap_cfgi_isreadonly(item)) return 0;
    qap_Xml* xml = document(item->cfg->mgr);
    xmlNodePtr node =
        qap_xml_findnode(xml, item->cfg->node, full_name(item, attr).c_str(), nullptr);
    if (node == nullptr) {
        // Existing elements of the path are reused: a second element of the same name would hide
        // both from every later lookup.
        xmlNodePtr element = create_path(xml, item->cfg->node, item->name);
        if (element == nullptr || *key != '@') return 0;
        node = qap_xml_createattr(xml, element, key, nullptr, nullptr);
    }
    qap_xml_setvalue(xml, node, value);
    return 1;
}

// ---- names --------------------------------------------------------------------------------------

const char* qap_CfgA_value_f() {
    return "@value";
}
const char* qap_CfgA_ref_f() {
    return "@ref";
}
const char* qap_CfgA_readonly_f() {
    return "@readonly";
}
const char* qap_CfgA_type_f() {
    return "@type";
}
const char* qap_CfgA_description_f() {
    return "@description";
}
const char* qap_CfgN_Base_Logger_f() {
    return "qap:Base/qap:Logger";
}
const char* qap_CfgN_Base_Logger_DefaultLevel_f() {
    return "qap:Base/qap:Logger/qap:DefaultLevel";
}
const char* qap_CfgN_Base_Logger_Indent_f() {
    return "qap:Base/qap:Logger/qap:Indent";
}
const char* qap_CfgN_Base_Logger_Output_f() {
    return "qap:Base/qap:Logger/qap:Output";
}
