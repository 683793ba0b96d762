// SOAP error details (module "errsoap").
#include "base/err/errsoap.h"

#include <memory>
#include <vector>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/errh.h"

struct qap_ErrSoapCode {
    std::optional<std::string> value;
    std::optional<std::string> ns;
};

// `iid` is the first member so that custom data can be recognised by it.
struct qap_ErrSoap {
    const char* iid = QAP_ERRSOAP_IID;
    std::optional<std::string> detail;
    std::optional<std::string> node;
    std::optional<std::string> reason;
    std::vector<std::unique_ptr<qap_ErrSoapCode>> codes;  // codecount + 1 slots
    std::uint32_t codecount = 0;
    std::uint32_t cursor = 0;
    std::vector<void*> code_ptrs;  // the slots as an array for array cursors
};

namespace {

qap::LogModule mod("qapbase", "errsoap", 0x4000);

qap_ErrSoap* checked(qap_ErrSoap* err) {
    QAP_ASSERT(err != NULL);
    QAP_ASSERT(qap_streq(err->iid, QAP_ERRSOAP_IID));
    return err;
}

const qap_ErrSoap* checked(const qap_ErrSoap* err) {
    return checked(const_cast<qap_ErrSoap*>(err));
}

const char* text(const std::optional<std::string>& s) {
    return s ? s->c_str() : nullptr;
}

}  // namespace

int qap__errsoap_init() {
    mod.enroll();
    return 0;
}

void qap__errsoap_deinit() {}

qap_ErrSoap* qap_errsoap_createassign(qap_Ctx* ctx, qap_ErrSoap** obj,
                                      std::optional<std::string> detail,
                                      std::optional<std::string> node,
                                      std::optional<std::string> reason, std::uint32_t codecount) {
    QAP_ASSERT(ctx != NULL);
    QAP_ASSERT_EMPTY_OUT(obj);
    // Raises nothing; the guard supplies the trace lines, the cleared errors and the report.
    qap::guard(ctx, mod, "qap_errsoap_createassign", [&] {
        auto err = std::make_unique<qap_ErrSoap>();
        err->detail = std::move(detail);
        err->node = std::move(node);
        err->reason = std::move(reason);
        err->codecount = codecount;
        err->codes.resize(static_cast<std::size_t>(codecount) + 1);
        err->code_ptrs.assign(static_cast<std::size_t>(codecount) + 1, nullptr);
        *obj = err.release();
    });
    return *obj;
}

qap_ErrSoapCode* qap_errsoap_code_addassign(qap_Ctx* ctx, qap_ErrSoap* err,
                                            std::optional<std::string> value,
                                            std::optional<std::string> ns, std::uint32_t index) {
    (void)ctx;
    checked(err);
    QAP_ASSERT(index < err->codecount);
    auto code = std::make_unique<qap_ErrSoapCode>();
    code->value = std::move(value);
    code->ns = std::move(ns);
    err->code_ptrs[index] = code.get();
    err->codes[index] = std::move(code);
    return static_cast<qap_ErrSoapCode*>(err->code_ptrs[index]);
}

qap_ErrSoap* qap_errsoap_free(qap_ErrSoap* err) {
    if (err != nullptr) delete checked(err);
    return nullptr;
}

const char* qap_errsoap_iid(const qap_ErrSoap* err) {
    return checked(err)->iid;
}
const char* qap_errsoap_detail(const qap_ErrSoap* err) {
    return text(checked(err)->detail);
}
const char* qap_errsoap_node(const qap_ErrSoap* err) {
    return text(checked(err)->node);
}
const char* qap_errsoap_reason(const qap_ErrSoap* err) {
    return text(checked(err)->reason);
}
std::uint32_t qap_errsoap_code_count(const qap_ErrSoap* err) {
    return checked(err)->codecount;
}

int qap_errsoap_issoaperr(const void* data) {
    if (data == nullptr) return 0;
    // Custom data of any type starts with its identifier text.
    const char* iid = *static_cast<const char* const*>(data);
    return qap_streq(iid, QAP_ERRSOAP_IID);
}

qap_Iterator* qap_errsoap_code_iterator(qap_ErrSoap* err, qap_Iterator** iter) {
    checked(err);
    QAP_ASSERT_EMPTY_OUT(iter);
    *iter = qap_iter_create_arr(err->code_ptrs.data(), err->codecount);
    return *iter;
}

qap_ErrSoapCode* qap_errsoap_code_firstv(qap_ErrSoap* err) {
    checked(err);
    if (err->codecount == 0) return nullptr;
    err->cursor = 1;
    return err->codes[0].get();
}

qap_ErrSoapCode* qap_errsoap_code_nextv(qap_ErrSoap* err) {
    checked(err);
    if (err->cursor >= err->codecount) return nullptr;
    return err->codes[err->cursor++].get();
}

const char* qap_errsoap_code_value(const qap_ErrSoapCode* code) {
    QAP_ASSERT(code != NULL);
    return text(code->value);
}

const char* qap_errsoap_code_ns(const qap_ErrSoapCode* code) {
    QAP_ASSERT(code != NULL);
    return text(code->ns);
}
