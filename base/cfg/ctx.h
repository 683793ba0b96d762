// qap_Ctx: the per-client state every library call receives first: the error frame through which
// raised errors travel to the nearest guard, the chain of recorded errors, the logger, the attached
// configuration set with its item cache, an identifier, a general cache and the XML module's
// parsing state.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "base/core/owned.h"
#include "base/err/err.h"
#include "base/log/log.h"

struct qap_Ctx;
struct qap_Cfg;
struct qap_CfgMgr;
struct qap_CfgItem;

// The error frame: how many guards are active, whether the last guarded body raised, and the code
// of the last raise.
struct qap_ErrFrame {
    int depth = 0;
    int failed = 0;
    int code = 0;
};

// What the XML module keeps per context: whether documents parsed under it drop ignorable white
// space, which its first trimmed save turns on for good.
struct qap_CtxXml {
    bool drop_blanks = false;
};

int qap__ctx_init();
void qap__ctx_deinit();

qap_Ctx* qap_ctx_create(qap_Ctx** obj);
qap_Ctx* qap_ctx_free(qap_Ctx* ctx);

qap_Log* qap_ctx_log(qap_Ctx* ctx);
qap_Err* qap_ctx_err(qap_Ctx* ctx);
qap_Cfg* qap_ctx_cfg(qap_Ctx* ctx);
const char* qap_ctx_id(const qap_Ctx* ctx);
qap_ErrFrame* qap__ctx_ec(qap_Ctx* ctx);
qap_CtxXml* qap__ctx_xml(qap_Ctx* ctx);

// Releases the whole error chain; returns absent.
qap_Err* qap_ctx_err_clear(qap_Ctx* ctx);
// Records a new head error whose inner error is the previous head; returns `code`.
int qap_ctx_err_new(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                    int line, int code, int severity, void* custom, const char* msg);
// As qap_ctx_err_new with the message `format` filled in and cut at `extra` + length(`format`)
// characters; with `extra` 0 the format itself is the message.
int qap_ctx_err_vnew(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                     int line, int code, int severity, void* custom, std::size_t extra,
                     const char* format, ...) QAP_PRINTF(10, 11);
int qap_ctx_err_vnewv(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                      int line, int code, int severity, void* custom, std::size_t extra,
                      const char* format, va_list args);

void* qap_ctx_cache(qap_Ctx* ctx, const char* key);
void* qap_ctx_cache_set(qap_Ctx* ctx, const char* key, void* value);

// Configuration. Attaching the set `name` of `mgr` releases the logger, the error chain and every
// cached item, then makes the logger from the set's Logger settings. QAP_ERR_CFGNOTFOUND (returned,
// not raised) when the manager has no such set: the context is then left without configuration and
// logger.
int qap_ctx_attachcfg(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* name);
int qap_ctx_createcfg(qap_Ctx** out, qap_CfgMgr* mgr, const char* name);
// The item `name` (its first "$" replaced by `value`) of the attached set, looked up once per
// attachment and cached; absent when the configuration lacks it or no set is attached. Borrowed:
// valid until the next attachment or the release of the context.
qap_CfgItem* qap_ctx_itemid(qap_Ctx* ctx, const char* value, const char* name);
qap_CfgItem* qap_ctx_item(qap_Ctx* ctx, const char* name);

// Replaces the context's logger (takes ownership). Attaching a configuration does this; tests and
// tools without a configuration use it directly.
void qap__ctx_setlog(qap_Ctx* ctx, qap_Log* log);

namespace qap {
using CtxPtr = Owned<qap_Ctx, qap_ctx_free>;
}
