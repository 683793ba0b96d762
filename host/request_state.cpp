// A request's parameters (request_state.h; module "operations").
#include "request_state.h"

#include "base/core/assert.h"
#include "base/err/errh.h"
#include "host/errors.h"
#include "modules.h"

namespace qap::host {

namespace {

// The row's declaration of `key`, which a handler reads only as declared.
const Param& declared(const Request& r, const char* key, JsonType type) {
    const Param* p = param_of(r.operation, key);
    QAP_ASSERT(p != NULL && p->type == type);
    return *p;
}

}  // namespace

const char* text_param(const Request& r, const char* key) {
    const Param& p = declared(r, key, JsonType::string);
    return get_param(r.name(), r.ctx(), r.params, key, p.mode);
}

const json_t* value_param(const Request& r, const char* key, JsonType type) {
    declared(r, key, type);
    return json_object_get(r.params, key);
}

const char* keystore_param(const Request& r) {
    return throw_on_bad_path(r.name(), r.ctx(), text_param(r, params::keystore.name));
}

void invalid_argument(const Request& r, const std::string& message, const std::string& cause) {
    qap::raise_because(r.ctx(), operations_module, r.name(), __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
                       message, cause);
}

void require_text(const Request& r, const char* value, const char* message, const char* key,
                  const char* what) {
    if (*value != '\0') return;
    invalid_argument(r, message,
                     std::string("The parameter \"") + key + "\" is empty; send " + what + ".");
}

}  // namespace qap::host
