// One request under way: the host it runs in, the operation its row names, its parameters, read as
// that row declares them, and the keystore it loads with what it picks from it, which go when the
// request ends (only a createRequest hands its keystore on, to the pair's pending request).
#pragma once

#include <jansson.h>

#include <string>

#include "host/state.h"
#include "keystore_files.h"
#include "operation_table.h"

namespace qap::host {

struct Request : KeystoreSlots {
    Request(HostState& host, const Operation& operation, const json_t* params)
        : host(host), operation(operation), params(params) {}

    HostState& host;
    const Operation& operation;
    const json_t* params;

    // The function name of the operation's errors.
    const char* name() const { return operation.opname; }
    qap_Ctx* ctx() const { return host.g_ctx.get(); }
    qap_Log* log() const { return log_of(host); }
};

// The text parameter `key`, read as the operation's row declares it: a required one raises 4000
// with the key as message when it is absent or not a string; an optional one is then absent
// (PARAM_OPTIONAL) or "" (PARAM_OR_EMPTY). Borrowed from the request.
const char* text_param(const Request& r, const char* key);
// A parameter of another type as sent, whatever its JSON type; absent when it was not sent. The
// handler judges it.
const json_t* value_param(const Request& r, const char* key, JsonType type);
// The optional "keystoreFilePath" of a keystore operation, checked by throw_on_bad_path.
const char* keystore_param(const Request& r);

// Raises 4000 with `message`, over `cause`: what was wrong, in plain words.
[[noreturn]] void invalid_argument(const Request& r, const std::string& message,
                                   const std::string& cause);
// 4000 with `message` when the parameter `key` has the empty `value`; `what` says what to send.
void require_text(const Request& r, const char* value, const char* message, const char* key,
                  const char* what);

}  // namespace qap::host
