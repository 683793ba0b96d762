// Contexts (module "ctx").
#include "base/err/ctx.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/core/assert.h"
#include "base/core/lst.h"
#include "base/core/random.h"

// Holds the state of one client and gives other modules access to it. Recording an error pushes a
// new head that takes over the previous chain, and clearing releases the chain from that head. The
// logger, the error chain and the cached configuration items belong to one attachment and are
// released together, also when the context itself is freed. Values in the general cache stay owned
// by whoever stored them.
struct qap_Ctx {
    qap_ErrFrame frame;
    qap_CtxXml xml;
    std::string id;
    qap_CtxCfg config;
    qap::LogPtr log;
    // Head of the chain, owned although it is a raw pointer: deleting the context would not
    // release it, so qap_ctx_free clears it first.
    qap_Err* err = nullptr;
    qap::ListPtr cache;  // borrowed values, never released here
};

namespace {
qap::LogModule mod("qapbase", "ctx", 0x20);
}  // namespace

int qap__ctx_init() {
    mod.enroll();
    return 0;
}

void qap__ctx_deinit() {}

qap_Ctx* qap_ctx_create(qap_Ctx** obj) {
    QAP_ASSERT_EMPTY_OUT(obj);
    auto ctx = std::make_unique<qap_Ctx>();
    // When no identifier can be made, the id stays empty and creation goes on.
    ctx->id = qap_new_pseudo_guid(nullptr).value_or("");
    qap_lst_create(qap::out(ctx->cache));
    *obj = ctx.release();
    return *obj;
}

qap_Ctx* qap_ctx_free(qap_Ctx* ctx) {
    if (ctx == nullptr) return nullptr;
    qap__ctx_release_attachment(ctx);
    delete ctx;
    return nullptr;
}

qap_Log* qap_ctx_log(qap_Ctx* ctx) {
    return QAP_PRESENT(ctx)->log.get();
}
qap_Err* qap_ctx_err(qap_Ctx* ctx) {
    return QAP_PRESENT(ctx)->err;
}
qap_Cfg* qap_ctx_cfg(qap_Ctx* ctx) {
    return QAP_PRESENT(ctx)->config.cfg;
}
qap_ErrFrame* qap__ctx_ec(qap_Ctx* ctx) {
    return &QAP_PRESENT(ctx)->frame;
}
qap_CtxXml* qap__ctx_xml(qap_Ctx* ctx) {
    return &QAP_PRESENT(ctx)->xml;
}
qap_CtxCfg* qap__ctx_cfgstate(qap_Ctx* ctx) {
    return &QAP_PRESENT(ctx)->config;
}

const char* qap_ctx_id(const qap_Ctx* ctx) {
    QAP_ASSERT(ctx != NULL);
    return ctx->id.c_str();
}

qap_Err* qap_ctx_err_clear(qap_Ctx* ctx) {
    QAP_PRESENT(ctx)->err = qap__err_free(ctx->err);
    return nullptr;
}

int qap_ctx_err_new(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                    int line, int code, int severity, void* custom, const char* msg) {
    QAP_PRESENT(ctx);
    qap_Err* err = nullptr;
    // The old head passes to the new record as its inner error, so from here on it is released
    // only through that record.
    qap__err_create(&err, library, module, function, line, code, severity, msg, custom, ctx->err);
    QAP_ASSERT(err != NULL);
    ctx->err = err;
    return code;
}

int qap_ctx_err_vnewv(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                      int line, int code, int severity, void* custom, std::size_t extra,
                      const char* format, va_list args) {
    QAP_ASSERT(format != NULL);
    // Without extra room the format is stored as it stands: args is not read and a percent sign
    // stays literal.
    if (extra == 0) {
        return qap_ctx_err_new(ctx, library, module, function, line, code, severity, custom,
                               format);
    }
    // Room for the format, the extra characters and the terminator: a 7-character format with
    // extra 4 gives 12 bytes, so at most 11 characters of text.
    std::string msg(extra + std::char_traits<char>::length(format) + 1, '\0');
    int n = std::vsnprintf(msg.data(), msg.size(), format, args);
    // vsnprintf returns the length the full text would have had, so a result of 20 is cut to 11 in
    // that example; a negative result gives an empty message.
    msg.resize(n < 0 ? 0 : std::min(static_cast<std::size_t>(n), msg.size() - 1));
    return qap_ctx_err_new(ctx, library, module, function, line, code, severity, custom,
                           msg.c_str());
}

int qap_ctx_err_vnew(qap_Ctx* ctx, const char* library, const char* module, const char* function,
                     int line, int code, int severity, void* custom, std::size_t extra,
                     const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = qap_ctx_err_vnewv(ctx, library, module, function, line, code, severity, custom, extra,
                               format, args);
    va_end(args);
    return rc;
}

void* qap_ctx_cache(qap_Ctx* ctx, const char* key) {
    QAP_PRESENT(ctx);
    return qap_lst_value(qap_lst_find(ctx->cache.get(), key));
}

// A key that holds a value must be set to null before it takes another; the assertion rejects a
// direct replacement. Null for an unknown key changes nothing.
void* qap_ctx_cache_set(qap_Ctx* ctx, const char* key, void* value) {
    QAP_PRESENT(ctx);
    qap_ListNode* node = qap_lst_find(ctx->cache.get(), key);
    if (value != nullptr) {
        if (node != nullptr) {
            QAP_ASSERT(qap_lst_value(node) == NULL);
            qap_lst_setvalue(node, value);
        } else {
            qap_lst_add(ctx->cache.get(), key, value);
        }
    } else if (node != nullptr) {
        // The node stays in the list with a null value, so a later call refills it instead of
        // adding a second node.
        qap_lst_setvalue(node, nullptr);
    }
    return value;
}

// The attached set is borrowed, so config.cfg is neither released nor reset here.
void qap__ctx_release_attachment(qap_Ctx* ctx) {
    QAP_PRESENT(ctx)->log.reset();
    qap_ctx_err_clear(ctx);
    ctx->config.items.reset();
}

void qap__ctx_makelog(qap_Ctx* ctx, int level, int indent, const char* type, const char* path) {
    // The old logger is released before the new one is created, so the handle is empty when it is
    // passed as output.
    QAP_PRESENT(ctx)->log.reset();
    qap__log_create(qap::out(ctx->log), ctx->id.c_str(), level, indent, type, path);
    QAP_ASSERT(ctx->log != NULL);
}

void qap__ctx_setlog(qap_Ctx* ctx, qap_Log* log) {
    QAP_PRESENT(ctx)->log.reset(log);
}
