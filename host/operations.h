// The operations offered to the extension, one handler each, defined by group: session_ops.cpp
// (init, destroy, load), query_ops.cpp (counting and listing credentials, checking a password,
// suggesting a file), signing_ops.cpp (signData) and enrolment_ops.cpp (createRequest,
// insertCredential); and the steps several of them share (operations.cpp). Their errors are errors
// of module "operations".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/err/ctx.h"
#include "base/log/log.h"
#include "host/state.h"

namespace qap::host {

// The operation number of "createRequest": only the request directly after it may complete its
// pair.
inline constexpr int create_request_op = 7;
// The numbers of the operations whose replies can grow past the browsers' limit: "init" and
// "load" (with the settings file) and "getCredentials".
inline constexpr int init_op = 0;
inline constexpr int load_op = 21;
inline constexpr int get_credentials_op = 9;

// Session.
void init(HostState& s, const json_t* params, json_t* result, const char* name);
void deinit(HostState& s, const json_t* params, json_t* result, const char* name);

// Credential queries.
void getCredentialCount(HostState& s, const json_t* params, json_t* result, const char* name);
void getCredentials(HostState& s, const json_t* params, json_t* result, const char* name);
void checkPassword(HostState& s, const json_t* params, json_t* result, const char* name);
void chooseFile(HostState& s, const json_t* params, json_t* result, const char* name);

// Signing.
void signData(HostState& s, const json_t* params, json_t* result, const char* name);

// Request and insert.
void createRequest(HostState& s, const json_t* params, json_t* result, const char* name);
void insertCredential(HostState& s, const json_t* params, json_t* result, const char* name);

// What the handlers share.

inline qap_Ctx* ctx_of(HostState& s) {
    return s.g_ctx.get();
}
inline qap_Log* log_of(HostState& s) {
    return qap_ctx_log(s.g_ctx.get());
}

// The name of operation `op` in the table; absent for a number outside it or an empty slot.
inline const char* opname_of(const HostState& s, int op) {
    if (op < 0 || op >= operation_slots) return nullptr;
    return s.operations[static_cast<std::size_t>(op)].opname;
}

// Adds a text member; an absent value leaves the member out.
void add_text(json_t* object, const char* key, const char* value);
void add_text(json_t* object, const char* key, const std::string& value);

// The optional "keystoreFilePath" parameter of every keystore operation, checked by
// throw_on_bad_path.
const char* keystore_param(HostState& s, const json_t* params, const char* name);
// Loads the keystore at `path` (absent: the default one) in place of the loaded one.
void reload(HostState& s, const char* path);
// Runs the password check `verdict` on the keystore loaded from s.g_ks_path, counted against
// password guessing for every host process (password_guesses.h).
void judge_password(HostState& s, const char* name, const std::function<void()>& verdict);
// The keystore password check of checkPassword and createRequest: counted as a guess when the
// keystore holds credentials; a keystore without any only applies the password rules.
void judge_keystore_password(HostState& s, const char* name, qap_Keystore* ks,
                             const char* password);

// Raises 4000 with `message`, over `cause`: what was wrong, in plain words.
[[noreturn]] void invalid_argument(HostState& s, const char* name, const std::string& message,
                                   const std::string& cause);
// 4000 with `message` when the parameter `key` has the empty `value`; `what` says what to send.
void require_text(HostState& s, const char* name, const char* value, const char* message,
                  const char* key, const char* what);

}  // namespace qap::host
