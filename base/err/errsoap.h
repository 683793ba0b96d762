// qap_ErrSoap: the SOAP fault details (reason, node, detail, codes) that an error of code
// QAP_ERR_NET_SOAP can carry as its custom data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/core/iter.h"
#include "base/err/ctx.h"

#define QAP_ERRSOAP_IID "65A42E67-F478-4dee-BD74-31566720B1ED"

struct qap_ErrSoap;
struct qap_ErrSoapCode;

int qap__errsoap_init();
void qap__errsoap_deinit();

qap_ErrSoap* qap_errsoap_createassign(qap_Ctx* ctx, qap_ErrSoap** obj,
                                      std::optional<std::string> detail,
                                      std::optional<std::string> node,
                                      std::optional<std::string> reason, std::uint32_t codecount);
qap_ErrSoapCode* qap_errsoap_code_addassign(qap_Ctx* ctx, qap_ErrSoap* err,
                                            std::optional<std::string> value,
                                            std::optional<std::string> ns, std::uint32_t index);
qap_ErrSoap* qap_errsoap_free(qap_ErrSoap* err);

const char* qap_errsoap_iid(const qap_ErrSoap* err);
const char* qap_errsoap_detail(const qap_ErrSoap* err);
const char* qap_errsoap_node(const qap_ErrSoap* err);
const char* qap_errsoap_reason(const qap_ErrSoap* err);
std::uint32_t qap_errsoap_code_count(const qap_ErrSoap* err);
// 1 when `data` is a qap_ErrSoap (its first field is the interface identifier).
int qap_errsoap_issoaperr(const void* data);
qap_Iterator* qap_errsoap_code_iterator(qap_ErrSoap* err, qap_Iterator** iter);
qap_ErrSoapCode* qap_errsoap_code_firstv(qap_ErrSoap* err);
qap_ErrSoapCode* qap_errsoap_code_nextv(qap_ErrSoap* err);
const char* qap_errsoap_code_value(const qap_ErrSoapCode* code);
const char* qap_errsoap_code_ns(const qap_ErrSoapCode* code);
