// The host session of the host targets and the properties they check.
#include "fuzz/host_session.h"

#include <jansson.h>

#include <cstring>

#include "fuzz/sandbox.h"
#include "host/json.h"
#include "host/json_memory.h"

namespace qap::fuzz {

qap::host::HostState& host_session() {
    static qap::host::HostState state = [] {
        // As the host program does before its first request.
        qap::host::wipe_json_memory_on_free();
        return qap::host::HostState();
    }();
    return state;
}

bool host_may_run(const char* text) {
    trim_host_log();
    forget_password_guesses();
    return request_allowed(text) && std::strstr(text, "run_operation_debug") == nullptr;
}

void check_started(const std::string& after) {
    if (host_session().boot == qap::host::Boot::stopped) {
        fail("the host is no longer started after: %s", after.c_str());
    }
}

void check_reply(const std::string& request, const std::string& reply) {
    for (const char c : reply) {
        if (c < ' ' || c > '~') {
            fail("reply byte 0x%02x outside printable ASCII: %s\nrequest: %s",
                 static_cast<unsigned char>(c), reply.c_str(), request.c_str());
        }
    }
    json_error_t error;
    const JsonPtr value(json_loads(reply.c_str(), 0, &error));
    if (!json_is_object(value.get())) {
        fail("reply is not a JSON object: %s\nrequest: %s", reply.c_str(), request.c_str());
    }
    const json_t* code = json_object_get(value.get(), "errorCode");
    if (code != nullptr && !json_is_string(json_object_get(value.get(), "errorMessage"))) {
        fail("error reply without a message: %s\nrequest: %s", reply.c_str(), request.c_str());
    }
}

}  // namespace qap::fuzz
