// Request validation and dispatch: the fixed replies for unusable texts, start-up on the first
// request, the operation table, the guard around every operation, the reply shapes, and the
// operations themselves. All state that lives from one request to the next is one HostState.
#pragma once

#include <jansson.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/cfg/cfg.h"
#include "base/cfg/ctx.h"
#include "base/core/secret.h"
#include "base/platform/platform.h"
#include "host/json.h"
#include "keystore/keystore.h"

struct qap_Credential;
struct qap_Err;

// Enrolls the module "operations" of library "qaplyxbe" in the module registry. Once per base
// start-up.
void qap__operations_init();

namespace qap::host {

struct HostState;

// A handler fills `result` from `params` or raises; `name` is the function name of its errors.
using Handler = void (*)(HostState& state, const json_t* params, json_t* result, const char* name);

struct Operation {
    int op_id = 0;
    const char* opname = nullptr;
    Handler handler = nullptr;
};

inline constexpr int operation_slots = 26;

// The request of a pair under way: made by "createRequest", completed by the "insertCredential"
// that directly follows it, dropped by any other request.
struct PendingRequest {
    // The keystore password the request was made with: when another process changed the keystore
    // in the meantime, the new credential joins the keystore as it is then, which must still open
    // with it.
    Secret password;
    // The digest of the keystore text the request was made against; absent: there was no file.
    std::optional<std::string> source;
    // The request file written for it (empty: none) and the lock that marks it as in use, so that
    // no other pair takes its name while this one lives.
    std::string file;
    platform::FileLock file_lock;
};

struct HostState {
    // Declared first so that it is released last.
    CtxPtr g_ctx;
    CfgMgrPtr g_cfgmgr;
    JsonPtr g_config;
    KeystorePtr g_ks;
    // The file `g_ks` was loaded from.
    std::string g_ks_path;
    std::vector<qap_Credential*> g_crs;  // borrowed from g_ks
    qap_Credential* g_cr = nullptr;      // borrowed from g_ks
    std::optional<PendingRequest> pending;
    std::optional<std::string> g_result;
    int prev_op = 0;
    std::string g_id = "unknown";
    bool g_boot_initing = false;
    bool g_boot_inited = false;
    bool g_boot_completed = false;
    bool run_operation_debug = false;
    std::array<Operation, operation_slots> operations{};
    // The text run_operation returned last.
    std::string reply;
};

// The reply for one request text (absent: a null argument). Valid until the next call.
const std::string& run_operation(HostState& state, const char* text);

// Runs one request under the outermost guard; returns the operation number parsed (-1 if none).
int run_op(HostState& state, bool debug, const char* text);

// Parses and checks a request; `op` is set as soon as the id is read, before it is checked.
void run_op_init(HostState& state, const char* text, int& op, JsonPtr& params);

// The reply for an error record; absent when it cannot be rendered.
std::optional<std::string> get_error_json(const qap_Err* err);

// The start-up failure reply; its code is a JSON string.
std::string init_failure_reply(int code);

}  // namespace qap::host
