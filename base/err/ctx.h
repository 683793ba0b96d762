// qap_Ctx: the per-client state every library call receives first: the error frame through which
// raised errors travel to the nearest guard, the chain of recorded errors, the logger, the attached
// configuration set with its item cache, an identifier, a general cache and the XML module's
// parsing state. The context sits below every module that uses it: the modules above keep their
// own state in it (qap_CtxXml, qap_CtxCfg) without the context knowing more of them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>

#include "base/core/owned.h"
#include "base/err/err.h"
#include "base/log/log.h"

struct qap_Ctx;
struct qap_Cfg;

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

// What the configuration module keeps per context (base/cfg/ctxcfg.h): the attached set, borrowed
// from its manager, and the cache of the items looked up in it since. The module defines the cache
// and gives the function that releases it; the context releases it with the other state of one
// attachment.
struct qap_CtxItems;
struct qap_CtxCfg {
    qap_Cfg* cfg = nullptr;
    std::unique_ptr<qap_CtxItems, void (*)(qap_CtxItems*)> items{nullptr, nullptr};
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
qap_CtxCfg* qap__ctx_cfgstate(qap_Ctx* ctx);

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

// Releases the state of one configuration attachment: the logger, the error chain and the cached
// items, in that order.
void qap__ctx_release_attachment(qap_Ctx* ctx);
// Makes the context's logger, named by the context's identifier, from the given settings.
void qap__ctx_makelog(qap_Ctx* ctx, int level, int indent, const char* type, const char* path);
// Replaces the context's logger (takes ownership). Attaching a configuration makes one; tests and
// tools without a configuration use this directly.
void qap__ctx_setlog(qap_Ctx* ctx, qap_Log* log);

namespace qap {
using CtxPtr = Owned<qap_Ctx, qap_ctx_free>;
}
