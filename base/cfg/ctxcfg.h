// Context configuration: attaching a set of a configuration manager to a context, which makes the
// context's logger from the set's Logger settings, and the context's cached look-up of the set's
// items. The context holds what this keeps (qap_CtxCfg) and releases it with the rest of one
// attachment.
#pragma once

struct qap_Ctx;
struct qap_CfgMgr;
struct qap_CfgItem;

// Attaching the set `name` of `mgr` releases the logger, the error chain and every cached item,
// then makes the logger from the set's Logger settings. QAP_ERR_CFGNOTFOUND (returned, not raised)
// when the manager has no such set: the context is then left without configuration and logger.
int qap_ctx_attachcfg(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* name);
int qap_ctx_createcfg(qap_Ctx** out, qap_CfgMgr* mgr, const char* name);
// The item `name` (its first "$" replaced by `value`) of the attached set, looked up once per
// attachment and cached; absent when the configuration lacks it or no set is attached. Borrowed:
// valid until the next attachment or the release of the context.
qap_CfgItem* qap_ctx_itemid(qap_Ctx* ctx, const char* value, const char* name);
qap_CfgItem* qap_ctx_item(qap_Ctx* ctx, const char* name);
