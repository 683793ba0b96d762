// The host's settings, chosen by the preference file "config.json" of the settings folder: the log
// levels of the modules, and the log file (written by the logger of the host's built-in
// configuration) with whether it is emptied at start; "init" reports how they were read.
#pragma once

#include <string>

#include "base/cfg/cfg.h"
#include "base/err/ctx.h"
#include "base/log/log.h"
#include "host/json.h"

namespace qap::host {

// What the preference file and start-up decided; set at the first request.
struct Settings {
    int log_passwords = 0;
    int log_clear = 1;
    int log_level = QAP_LOG_ALL;
    int log_sdklevel = QAP_LOG_WARN;
    std::string logpath;
    std::string init_msg;
    std::string bootstrap_msg;
};

}  // namespace qap::host

// Reads the preference file of `directory` into `settings`, sets the module log levels, registers
// the host's error codes, builds the configuration (attached to `ctx`, which makes its logger) and
// prepares the log file. Returns the preference object, absent without a usable file. Raises 4447
// "Invalid logpath %s" when the log file cannot be opened, and the configuration manager's error
// when it refuses the configuration; `cfgmgr` then holds what was built.
qap::JsonPtr init_settings(qap::host::Settings& settings, const char* directory, qap_Ctx* ctx,
                           qap::CfgMgrPtr& cfgmgr);
void deinit_settings(qap::JsonPtr& config, qap::CfgMgrPtr& cfgmgr);
// Applies the members of "config.json" in `directory` that it accepts to `settings` and records
// how the file was read in its bootstrap message. Returns the file's object, absent without a
// usable file; a file that does not parse leaves its error on the context, unreported.
qap::JsonPtr load_pref_file(qap::host::Settings& settings, const char* directory, qap_Ctx* ctx);
void log_settings(const qap::host::Settings& settings, const char* function, qap_Ctx* ctx);
// Absent when empty.
const char* log_path(const qap::host::Settings& settings);
const char* init_msg(const qap::host::Settings& settings);
const char* bootstrap_msg(const qap::host::Settings& settings);
