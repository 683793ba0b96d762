// Error records (module "err").
#include "base/err/err.h"

#include <memory>

#include "base/core/assert.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"

struct qap_Err {
    std::string library;
    std::string module;
    const char* function = "";
    int line = 0;
    int isprocessed = 0;
    bool isdeleted = false;
    int code = 0;
    const char* codename = "";
    const char* codemsg = "";
    int severity = 0;
    std::string msg;
    void* custom = nullptr;
    qap_Err* inner = nullptr;
};

namespace {
qap::LogModule mod("qapbase", "err", 0x4);

}  // namespace

int qap__err_init() {
    mod.enroll();
    return 0;
}

void qap__err_deinit() {}

qap_Err* qap__err_create(qap_Err** obj, const char* library, const char* module,
                         const char* function, int line, int code, int severity, const char* msg,
                         void* custom, qap_Err* inner) {
    QAP_ASSERT_EMPTY_OUT(obj);
    QAP_ASSERT(msg != NULL);
    auto err = std::make_unique<qap_Err>();
    err->library = library ? library : "";
    err->module = module ? module : "";
    err->function = function ? function : "";
    err->line = line;
    err->code = code;
    err->codename = qap_errdef_name(code);
    err->codemsg = qap_errdef_msg(code);
    err->severity = severity;
    err->msg = msg;
    err->custom = custom;
    err->inner = inner;
    *obj = err.release();
    return *obj;
}

qap_Err* qap__err_free(qap_Err* err) {
    // Walk the chain iteratively from the head; the innermost error is released first.
    while (err != nullptr) {
        qap_Err* innermost = err;
        qap_Err* parent = nullptr;
        while (innermost->inner != nullptr) {
            parent = innermost;
            innermost = innermost->inner;
        }
        innermost->isdeleted = true;
        if (innermost->custom != nullptr) {
            qap__errh_free(innermost);
            innermost->custom = nullptr;
        }
        delete innermost;
        if (parent == nullptr) break;
        parent->inner = nullptr;
    }
    return nullptr;
}

int qap_err_code(const qap_Err* err) {
    return QAP_PRESENT(err)->code;
}
const char* qap_err_codename(const qap_Err* err) {
    return QAP_PRESENT(err)->codename;
}
const char* qap_err_codemsg(const qap_Err* err) {
    return QAP_PRESENT(err)->codemsg;
}
int qap_err_severity(const qap_Err* err) {
    return QAP_PRESENT(err)->severity;
}
const char* qap_err_library(const qap_Err* err) {
    return QAP_PRESENT(err)->library.c_str();
}
const char* qap_err_module(const qap_Err* err) {
    return QAP_PRESENT(err)->module.c_str();
}
const char* qap_err_function(const qap_Err* err) {
    return QAP_PRESENT(err)->function;
}
int qap_err_line(const qap_Err* err) {
    return QAP_PRESENT(err)->line;
}
const char* qap_err_msg(const qap_Err* err) {
    return QAP_PRESENT(err)->msg.c_str();
}
void* qap_err_custom(const qap_Err* err) {
    return QAP_PRESENT(err)->custom;
}
qap_Err* qap_err_inner(const qap_Err* err) {
    return QAP_PRESENT(err)->inner;
}
int qap_err_isprocessed(const qap_Err* err) {
    return QAP_PRESENT(err)->isprocessed;
}
int qap_err_isdeleted(const qap_Err* err) {
    return QAP_PRESENT(err)->isdeleted;
}

void qap_err_setisprocessed(qap_Err* err, int value) {
    if (err != nullptr) err->isprocessed = value;
}

int qap_err_iserror(const qap_Err* err) {
    return err != nullptr && err->code != 0;
}
