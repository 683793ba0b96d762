// The session operations: "init" (and "load", the same), which reports versions and settings once,
// and "destroy", whose tear-down dispatch performs after it.
#include <cstddef>
#include <string>

#include "base/cfg/si.h"
#include "base/lib/lib.h"
#include "host/constants.h"
#include "keystore/lib.h"
#include "modules.h"
#include "replies.h"
#include "request_state.h"

namespace qap::host {

namespace {

constexpr std::size_t max_client_id = 100;

const qap::LogModule& mod = operations_module;

}  // namespace

void init(Request& r, json_t* result) {
    HostState& s = r.host;
    if (s.init_answered) return;
    s.init_answered = true;
    s.g_id = std::string(text_param(r, "client")).substr(0, max_client_id);
    const char* bootstrap = bootstrap_msg(s.settings);
    mod.msg(r.log(), QAP_LOG_DEBUG, r.name(), "client=%s; bootstrap_msg=%s", s.g_id.c_str(),
            bootstrap != nullptr ? bootstrap : "");
    add_text(result, "version", version);
    add_text(result, "versionLYX", qap_lyx_version());
    add_text(result, "versionBASE", qap_base_version());
    add_text(result, "defaultKeystoreDir", qap_lyx_default_dir());
    add_text(result, "log_path", log_path(s.settings) != nullptr ? log_path(s.settings) : "");
    add_text(result, "init_msg", init_msg(s.settings) != nullptr ? init_msg(s.settings) : "");
    add_text(result, "build_info", qap_si_info());
    add_text(result, "echo", text_param(r, "echo"));
    if (s.g_config) {
        json_object_set(result, "config", s.g_config.get());
    } else {
        add_text(result, "config", "");
    }
    log_settings(s.settings, r.name(), r.ctx());
}

void deinit(Request& r, json_t*) {
    HostState& s = r.host;
    if (!s.init_answered) return;
    s.init_answered = false;
    mod.msg(r.log(), QAP_LOG_DEBUG, r.name(), "client=%s", s.g_id.c_str());
}

}  // namespace qap::host
