// qap_Err: one recorded error. Errors form a chain on the context, newest first; each error owns
// the one that was current when it was raised.
#pragma once

#include <string>

struct qap_Err;

int qap__err_init();
void qap__err_deinit();

// Only the context creates records (qap_ctx_err_new). `inner` passes to the new record.
qap_Err* qap__err_create(qap_Err** obj, const char* library, const char* module,
                         const char* function, int line, int code, int severity, const char* msg,
                         void* custom, qap_Err* inner);
// Releases the inner chain first, then the custom data through the error's handler, then itself.
qap_Err* qap__err_free(qap_Err* err);

int qap_err_code(const qap_Err* err);
const char* qap_err_codename(const qap_Err* err);
const char* qap_err_codemsg(const qap_Err* err);
int qap_err_severity(const qap_Err* err);
const char* qap_err_library(const qap_Err* err);
const char* qap_err_module(const qap_Err* err);
const char* qap_err_function(const qap_Err* err);
int qap_err_line(const qap_Err* err);
const char* qap_err_msg(const qap_Err* err);
void* qap_err_custom(const qap_Err* err);
qap_Err* qap_err_inner(const qap_Err* err);
int qap_err_isprocessed(const qap_Err* err);
int qap_err_isdeleted(const qap_Err* err);
void qap_err_setisprocessed(qap_Err* err, int value);
int qap_err_iserror(const qap_Err* err);
