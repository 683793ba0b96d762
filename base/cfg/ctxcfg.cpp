// Context configuration (module "ctx"): the attached set and the item cache of a context.
#include "base/cfg/ctxcfg.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "base/cfg/cfg.h"
#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/log/log.h"

// Items looked up since the configuration was attached, by resolved name; absent entries remember
// names the configuration lacks.
struct qap_CtxItems {
    std::map<std::string, qap::CfgItemPtr, std::less<>> items;
};

namespace {

void release_items(qap_CtxItems* items) {
    delete items;
}

qap_CtxItems& items_of(qap_CtxCfg& config) {
    if (!config.items) config.items = {std::make_unique<qap_CtxItems>().release(), release_items};
    return *config.items;
}

}  // namespace

int qap_ctx_attachcfg(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* name) {
    QAP_ASSERT(ctx != NULL);
    QAP_ASSERT(mgr != NULL);
    qap__ctx_release_attachment(ctx);
    qap_CtxCfg* config = qap__ctx_cfgstate(ctx);
    config->cfg = qap_cfgm_cfg(mgr, name);
    if (config->cfg == nullptr) return QAP_ERR_CFGNOTFOUND;
    qap_CfgItem* output = qap_ctx_item(ctx, qap_CfgN_Base_Logger_Output_f());
    const char* type = qap_cfgi_str(output, qap_CfgA_type_f(), nullptr);
    const char* path = qap_cfgi_str(output, qap_CfgA_value_f(), nullptr);
    // Configuration is data: a negative indent means no indentation rather than a stop.
    const int indent = std::max(
        0, qap_cfgi_int(qap_ctx_item(ctx, qap_CfgN_Base_Logger_Indent_f()), qap_CfgA_value_f(), 0));
    const int level = qap_log_name2level(qap_cfgi_str(
        qap_ctx_item(ctx, qap_CfgN_Base_Logger_DefaultLevel_f()), qap_CfgA_value_f(), nullptr));
    qap__ctx_makelog(ctx, level, indent, type, path);
    return 0;
}

int qap_ctx_createcfg(qap_Ctx** out, qap_CfgMgr* mgr, const char* name) {
    return qap_ctx_attachcfg(qap_ctx_create(out), mgr, name);
}

qap_CfgItem* qap_ctx_itemid(qap_Ctx* ctx, const char* value, const char* name) {
    qap_CtxCfg* config = qap__ctx_cfgstate(QAP_PRESENT(ctx));
    if (config->cfg == nullptr) return nullptr;
    std::string resolved = qap_substitute(name, value);
    auto& items = items_of(*config).items;
    if (auto cached = items.find(resolved); cached != items.end()) {
        return cached->second.get();
    }
    qap::CfgItemPtr item;
    qap__cfg_itemid(config->cfg, qap::out(item), value, name);
    if (!qap__cfgi_exists(item.get())) item.reset();
    return items.emplace(std::move(resolved), std::move(item)).first->second.get();
}

qap_CfgItem* qap_ctx_item(qap_Ctx* ctx, const char* name) {
    return qap_ctx_itemid(ctx, nullptr, name);
}
