// What the host keeps from one request to the next: the started libraries and their context, the
// settings, the loaded keystore and credential, the request of a createRequest/insertCredential
// pair under way, where start-up stands, and the operation table.
#pragma once

#include <jansson.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/cfg/cfg.h"
#include "base/core/secret.h"
#include "base/err/ctx.h"
#include "base/platform/platform.h"
#include "host/json.h"
#include "host/password_guesses.h"
#include "host/settings.h"
#include "keystore/keystore.h"

struct qap_Credential;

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

// Where the libraries stand. The first request that is a request at all starts them; once stopped,
// by a start that failed or by "destroy", they stay stopped and every request is answered with the
// start-up failure reply.
enum class Boot { not_started, running, stopped };

struct HostState {
    // Declared first so that it is released last.
    CtxPtr g_ctx;
    CfgMgrPtr g_cfgmgr;
    JsonPtr g_config;
    Settings settings;
    KeystorePtr g_ks;
    // The file `g_ks` was loaded from.
    std::string g_ks_path;
    std::vector<qap_Credential*> g_crs;  // borrowed from g_ks
    qap_Credential* g_cr = nullptr;      // borrowed from g_ks
    std::optional<PendingRequest> pending;
    std::optional<std::string> g_result;
    int prev_op = 0;
    std::string g_id = "unknown";
    Boot boot = Boot::not_started;
    // Whether "init" (or "load") has given its full answer: a repeated one answers {}, and only
    // after one does "destroy" log its client.
    bool init_answered = false;
    bool run_operation_debug = false;
    std::array<Operation, operation_slots> operations{};
    // This process's share in slowing password guesses.
    GuessLimiter guesses;
    // The text run_operation returned last.
    std::string reply;
};

}  // namespace qap::host
