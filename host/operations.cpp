// The steps the operations share: reply members, the keystore parameter, reloading the keystore and
// the invalid-argument error (module "operations").
#include "operations.h"

#include "base/err/errh.h"
#include "host/errors.h"
#include "host_files.h"
#include "keystore/keystore.h"
#include "modules.h"
#include "parameters.h"

namespace qap::host {

// Steps that handlers share: filling the reply, reading the keystore path, reloading the keystore,
// judging passwords and raising argument errors. They work on one HostState, and its g_ks_path
// links them: reload sets it and judge_password counts guesses against it, so the reload has to
// come first.
void add_text(json_t* object, const char* key, const char* value) {
    if (value != nullptr) json_object_set_new(object, key, json_string(value));
}

// Unlike a null pointer, which adds no member, an empty string is added as "".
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

void judge_password(HostState& s, const char* name, const std::function<void()>& verdict) {
    s.guesses.judge(ctx_of(s), log_of(s), s.g_ks_path, name, verdict);
}

void judge_keystore_password(HostState& s, const char* name, qap_Keystore* ks,
                             const char* password) {
    auto verdict = [&] { qape_ks_checkcorrectpwd(ctx_of(s), ks, password); };
    // With no credentials the check runs directly, so no attempt is counted and no wait applies.
    if (qap_ks_count(ks, 0) == 0) return verdict();
    judge_password(s, name, verdict);
}

void invalid_argument(HostState& s, const char* name, const std::string& message,
                      const std::string& cause) {
    qap::raise_because(ctx_of(s), operations_module, name, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
                       message, cause);
}

void require_text(HostState& s, const char* name, const char* value, const char* message,
                  const char* key, const char* what) {
    // The value is dereferenced unchecked, so pass a parameter read as PARAM_REQUIRED or
    // PARAM_OR_EMPTY, not an optional one.
    if (*value != '\0') return;
    invalid_argument(s, name, message,
                     std::string("The parameter \"") + key + "\" is empty; send " + what + ".");
}

}  // namespace qap::host
