// What the host keeps from one request to the next: the started libraries with their context and
// settings, the createRequest/insertCredential pair under way, where start-up stands, and what the
// protocol remembers of the requests before (the previous operation, the client, the last reply).
#pragma once

#include <optional>
#include <string>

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

// The request of a pair under way: made by "createRequest", completed by the "insertCredential"
// that directly follows it, dropped by any other request.
struct PendingRequest {
    // The keystore the request was made in, unsaved, with the new credential, and the file it was
    // loaded from.
    KeystorePtr keystore;
    std::string keystore_path;
    qap_Credential* credential = nullptr;  // borrowed from keystore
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
    std::optional<PendingRequest> pending;
    int prev_op = 0;
    std::string g_id = "unknown";
    Boot boot = Boot::not_started;
    // Whether "init" (or "load") has given its full answer: a repeated one answers {}, and only
    // after one does "destroy" log its client.
    bool init_answered = false;
    bool run_operation_debug = false;
    // This process's share in slowing password guesses.
    GuessLimiter guesses;
    // The text run_operation returned last, valid until the next call.
    std::string reply;
};

inline qap_Log* log_of(const HostState& s) {
    return qap_ctx_log(s.g_ctx.get());
}

}  // namespace qap::host
