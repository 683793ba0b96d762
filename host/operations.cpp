// The steps the operations share: reply members, the keystore parameter, reloading the keystore and
// the invalid-argument error (module "operations").
#include "operations.h"

#include "base/err/errh.h"
#include "host/errors.h"
#include "host_files.h"
#include "modules.h"
#include "parameters.h"

namespace qap::host {

void add_text(json_t* object, const char* key, const char* value) {
    if (value != nullptr) json_object_set_new(object, key, json_string(value));
}

void add_text(json_t* object, const char* key, const std::string& value) {
    add_text(object, key, value.c_str());
}

const char* keystore_param(HostState& s, const json_t* params, const char* name) {
    return throw_on_bad_path(
        name, ctx_of(s), get_param(name, ctx_of(s), params, "keystoreFilePath", PARAM_OPTIONAL));
}

void reload(HostState& s, const char* path) {
    s.g_ks_path = reload_g_ks(ctx_of(s), s.g_ks, s.g_cr, s.g_crs, false, path);
}

void invalid_argument(HostState& s, const char* name, const char* message) {
    qap::raise(ctx_of(s), operations_module, name, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT, message);
}

}  // namespace qap::host
