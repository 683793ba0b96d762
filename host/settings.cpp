// The host's settings (settings.h; module "supporting").
#include "host/settings.h"

#include <cstdio>

#include "base/core/constants.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/errh.h"
#include "base/platform/platform.h"
#include "base/xml/xml_own.h"
#include "host/errors.h"
#include "modules.h"
#include "parameters.h"
#include "paths.h"
#include "sformat.h"

namespace {

using qap::host::Settings;

const qap::LogModule& mod = qap::host::supporting_module;

// The host's configuration: one set "prod" whose logger writes to the file that replaces "$".
std::string builtin_configuration() {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><QapConfigurations xmlns=\"") +
           qap::constants::config_namespace +
           "\" id=\"lyxbe\" description=\"\"><QapCfg id=\"prod\" description=\"Default values for "
           "production\"><Base><Logger><DefaultLevel value=\"warn\"/><Indent value=\"2\"/>"
           "<Output type=\"path\" value=\"$\"/></Logger></Base></QapCfg></QapConfigurations>";
}

// The log path is placed inside an attribute value; escaping keeps a path with markup characters a
// path instead of changing the document.
std::string xml_attribute_text(const std::string& text) {
    const qap::XmlCharPtr escaped(
        xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str())));
    return escaped ? reinterpret_cast<const char*>(escaped.get()) : "";
}

// Creates or opens the log file owner-only, emptying it or keeping its entries.
bool prepare_log_file(const std::string& path, bool clear) {
    std::FILE* f = qap::platform::open_write(path.c_str(), clear);
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

bool is_level(int level) {
    return level >= static_cast<int>(QAP_LOG_OFF) && level <= static_cast<int>(QAP_LOG_ALL);
}

// Applies the members of a preference object that it accepts; raises when one of the known members
// has the wrong type.
void apply_preferences(Settings& settings, qap_Ctx* ctx, const json_t* c) {
    const int passwords = get_param_int("load_pref_file", ctx, c, "log_passwords", true);
    if (passwords != -1) settings.log_passwords = passwords;
    const int clear = get_param_int("load_pref_file", ctx, c, "log_clear", true);
    if (clear != -1) settings.log_clear = clear;
    const int level = get_param_int("load_pref_file", ctx, c, "log_level", true);
    if (is_level(level)) settings.log_level = level;
    const int sdklevel = get_param_int("load_pref_file", ctx, c, "log_sdklevel", true);
    if (is_level(sdklevel)) settings.log_sdklevel = sdklevel;
    if (const char* logpath = get_param("load_pref_file", ctx, c, "log_path", PARAM_OPTIONAL)) {
        settings.logpath = logpath;
    }
}

const char* or_absent(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

qap::JsonPtr load_pref_file(Settings& settings, const char* directory, qap_Ctx* ctx) {
    const std::string path = std::string(directory) + "/config.json";
    qap::JsonPtr config;
    const char* status = "Loaded config";
    qap::StringPtr text;
    if (qap_fileload(qap::out(text), path.c_str()) != 0) {
        status = "Failed to load config";
    } else {
        const std::string json(qap::view(text.get()));
        // A file that does not parse leaves the defaults; its error is not reported.
        const int code = qap::trap(ctx, [&] {
            config = load_params("load_pref_file", ctx, json.c_str());
            apply_preferences(settings, ctx, config.get());
        });
        if (code != 0) {
            status = "Failed to parse config";
            config.reset();
        }
    }
    settings.bootstrap_msg = qap::host::sformat("%s: %s", status, path.c_str());
    return config;
}

qap::JsonPtr init_settings(Settings& settings, const char* directory, qap_Ctx* ctx,
                           qap::CfgMgrPtr& cfgmgr) {
    qap::JsonPtr config = load_pref_file(settings, directory, ctx);
    define_errors();
    qap_setloglevel(nullptr, 0, settings.log_level);
    qap_setloglevel("qaplyx", 0, settings.log_sdklevel);
    qap_setloglevel("qapbase", 0, settings.log_sdklevel);
    qap_setlogfiledump(nullptr, 0, 1);
    if (settings.logpath.empty()) settings.logpath = std::string(directory) + "/logs/messages.log";

    const std::string text = qap_substitute(builtin_configuration().c_str(),
                                            xml_attribute_text(settings.logpath).c_str());
    qape_cfgm_create(ctx, qap::out(cfgmgr), text.c_str(), "prod");

    qap_Log* log = qap_ctx_log(ctx);
    qap_log_path_override_set(log, settings.logpath.c_str());
    if (log != nullptr && qap_log_path(log) != nullptr) settings.logpath = qap_log_path(log);
    make_path(settings.logpath.c_str());

    const bool clear = settings.log_clear != 0;
    if (!prepare_log_file(settings.logpath, clear)) {
        qap::raise(ctx, mod, "init_settings", __LINE__, QAP_EXT_ERR_INVALID_PATH,
                   "Invalid logpath " + settings.logpath);
    }
    settings.init_msg = settings.logpath + (clear ? "(wt)" : "(at)");
    return config;
}

void deinit_settings(qap::JsonPtr& config, qap::CfgMgrPtr& cfgmgr) {
    cfgmgr.reset();
    config.reset();
}

void log_settings(const Settings& settings, const char* function, qap_Ctx* ctx) {
    qap_Log* log = qap_ctx_log(ctx);
    if (settings.log_passwords != 0) {
        mod.msg(log, QAP_LOG_DEBUG, function, "log_passwords=%d", settings.log_passwords);
    }
    mod.msg(log, QAP_LOG_DEBUG, function, "log_clear=%d", settings.log_clear);
    mod.msg(log, QAP_LOG_DEBUG, function, "log_level=%d", settings.log_level);
    mod.msg(log, QAP_LOG_DEBUG, function, "log_sdklevel=%d", settings.log_sdklevel);
}

const char* log_path(const Settings& settings) {
    return or_absent(settings.logpath);
}

const char* init_msg(const Settings& settings) {
    return or_absent(settings.init_msg);
}

const char* bootstrap_msg(const Settings& settings) {
    return or_absent(settings.bootstrap_msg);
}
