// Parameter helpers, the host settings and preference file, and the keystore, request and export
// file helpers of the host (module "supporting").
#include "host/supporting.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/core/assert.h"
#include "base/core/constants.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/platform/platform.h"
#include "base/xml/xml_own.h"
#include "host/errors.h"
#include "keystore/credential.h"
#include "keystore/lib.h"

namespace {

qap::LogModule mod("qaplyxbe", "supporting", 2);
// Path errors are reported as errors of the operations; this identity only names them (the module
// itself lives with the operations).
const qap::LogModule operations_identity("qaplyxbe", "operations", 1);

// What the preference file and start-up decided; written once, at the first request.
struct Settings {
    int log_passwords = 0;
    int log_clear = 1;
    int log_level = QAP_LOG_ALL;
    int log_sdklevel = QAP_LOG_WARN;
    std::string logpath;
    std::string init_msg;
    std::string bootstrap_msg;
};
Settings settings;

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

// Travels on with a code a guarded library call returned. The guards check that the chain's head
// carries the code they caught, so a code without its own record gets one.
[[noreturn]] void raise_returned(qap_Ctx* ctx, const char* function, int line, int code) {
    qap_Err* head = qap_ctx_err(ctx);
    if (head != nullptr && qap_err_code(head) == code) qap::reraise(ctx, code);
    qap::raise(ctx, mod, function, line, code, head != nullptr ? qap_err_msg(head) : "");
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

bool is_letter(unsigned value) {
    return (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z');
}

// The position of the first "\uXXXX" escape of a letter, npos when there is none.
std::size_t first_escaped_letter(std::string_view text) {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
         at = text.find("\\u", at + 1)) {
        const std::string_view digits = text.substr(at + 2, 4);
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec == std::errc() && end == digits.data() + 4 && is_letter(value)) return at;
    }
    return std::string_view::npos;
}

}  // namespace

void qap__supporting_init() {
    mod.enroll();
}

namespace qap::host {

std::string sformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

std::string masked_request(std::string_view text) {
    static constexpr std::string_view word = "password";
    static constexpr std::string_view mask = "password\":\"***\"}}";
    // A JSON parser reads "passw\u006frd" as the same key, so a text that spells a letter as an
    // escape (no browser does) is cut there as well.
    const std::size_t cut = std::min(text.find(word), first_escaped_letter(text));
    if (cut == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, cut));
    out += mask;
    return out;
}

}  // namespace qap::host

qap::JsonPtr load_params(const char* function, qap_Ctx* ctx, const char* text) {
    json_error_t error{};
    qap::JsonPtr value(json_loads(text, 0, &error));
    if (!value) {
        // The parser quotes the token it stopped at, which may be a password: the message names
        // what was wrong and where, never the request's own text.
        std::string_view reason(error.text);
        reason = reason.substr(0, reason.find(" near '"));
        qap::raise(ctx, mod, function, __LINE__, QAP_EXT_ERR_MALFORMED_REQUEST,
                   qap::host::sformat("JSON: %.*s position %d", static_cast<int>(reason.size()),
                                      reason.data(), error.position));
    }
    if (!json_is_object(value.get())) {
        qap::raise(ctx, mod, function, __LINE__, QAP_EXT_ERR_MALFORMED_REQUEST,
                   "JSON: object expected position 0");
    }
    return value;
}

const char* get_param(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                      int mode) {
    const json_t* value =
        object != nullptr && key != nullptr ? json_object_get(object, key) : nullptr;
    if (json_is_string(value)) return json_string_value(value);
    switch (mode) {
        case PARAM_OPTIONAL:
            return nullptr;
        case PARAM_OR_EMPTY:
            return "";
        default:
            qap::raise(ctx, mod, function, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
                       key != nullptr ? key : "null key");
    }
}

int get_param_int(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                  bool optional) {
    const json_t* value =
        object != nullptr && key != nullptr ? json_object_get(object, key) : nullptr;
    if (json_is_integer(value)) {
        const json_int_t n = json_integer_value(value);
        if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    }
    if (optional) return -1;
    qap::raise(ctx, mod, function, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT,
               key != nullptr ? key : "null key");
}

std::optional<std::string> get_json_dump(const json_t* object, const char* key) {
    const json_t* value = object != nullptr ? json_object_get(object, key) : nullptr;
    if (!json_is_object(value)) return std::nullopt;
    qap::JsonTextPtr text(
        json_dumps(value, JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER));
    if (!text) return std::nullopt;
    return std::string(text.get());
}

bool str_same(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Settings.

qap::JsonPtr load_pref_file(const char* directory, qap_Ctx* ctx) {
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
            const json_t* c = config.get();
            const int passwords = get_param_int("load_pref_file", ctx, c, "log_passwords", true);
            if (passwords != -1) settings.log_passwords = passwords;
            const int clear = get_param_int("load_pref_file", ctx, c, "log_clear", true);
            if (clear != -1) settings.log_clear = clear;
            const int level = get_param_int("load_pref_file", ctx, c, "log_level", true);
            if (is_level(level)) settings.log_level = level;
            const int sdklevel = get_param_int("load_pref_file", ctx, c, "log_sdklevel", true);
            if (is_level(sdklevel)) settings.log_sdklevel = sdklevel;
            if (const char* logpath =
                    get_param("load_pref_file", ctx, c, "log_path", PARAM_OPTIONAL)) {
                settings.logpath = logpath;
            }
        });
        if (code != 0) {
            status = "Failed to parse config";
            config.reset();
        }
    }
    settings.bootstrap_msg = qap::host::sformat("%s: %s", status, path.c_str());
    return config;
}

qap::JsonPtr init_settings(const char* directory, qap_Ctx* ctx, qap::CfgMgrPtr& cfgmgr) {
    qap::JsonPtr config = load_pref_file(directory, ctx);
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

void log_settings(const char* function, qap_Ctx* ctx) {
    qap_Log* log = qap_ctx_log(ctx);
    if (settings.log_passwords != 0) {
        mod.msg(log, QAP_LOG_DEBUG, function, "log_passwords=%d", settings.log_passwords);
    }
    mod.msg(log, QAP_LOG_DEBUG, function, "log_clear=%d", settings.log_clear);
    mod.msg(log, QAP_LOG_DEBUG, function, "log_level=%d", settings.log_level);
    mod.msg(log, QAP_LOG_DEBUG, function, "log_sdklevel=%d", settings.log_sdklevel);
}

int log_level() {
    return settings.log_level;
}

namespace {
const char* or_absent(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}
}  // namespace

const char* log_path() {
    return or_absent(settings.logpath);
}
const char* init_msg() {
    return or_absent(settings.init_msg);
}
const char* bootstrap_msg() {
    return or_absent(settings.bootstrap_msg);
}

// Keystore files.

const char* throw_on_bad_path(const char* function, qap_Ctx* ctx, const char* path) {
    if (path != nullptr && (std::strstr(path, "//") != nullptr || std::strchr(path, '\\'))) {
        qap::raise(ctx, operations_identity, function, __LINE__, QAP_EXT_ERR_INVALID_PATH,
                   std::string("Invalid path ") + path);
    }
    return path;
}

std::string keystore_path(const char* path) {
    if (path != nullptr) return path;
    const char* def = qap_lyx_default_kspath();
    QAP_ASSERT(def != NULL);
    return def;
}

bool same_path(const std::string& a, const std::string& b) {
    auto normal = [](const std::string& p) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(p, ec);
        return (ec ? std::filesystem::path(p) : absolute).lexically_normal();
    };
    return normal(a) == normal(b);
}

qap::StringPtr read_keystore_file(qap_Ctx* ctx, const std::string& file) {
    qap::StringPtr text;
    const int code = qap_fileload(qap::out(text), file.c_str());
    std::error_code ec;
    const bool missing =
        std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found;
    if (code != 0 && code != QAP_ERR_FILESTAT && !missing) {
        qap::raise(ctx, mod, "reload_g_ks", __LINE__, QAP_LYX_ERR_LOAD,
                   "Failed to load keystore file '" + file + "'");
    }
    if (code != 0) text.reset();
    return text;
}

std::optional<std::string> text_digest(const qap_String* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view bytes = qap::view(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        // No digest matches no other: the text counts as changed.
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string reload_g_ks(qap_Ctx* ctx, qap::KeystorePtr& ks, qap_Credential*& cr,
                        std::vector<qap_Credential*>& crs, bool fresh, const char* path,
                        std::optional<std::string>* digest) {
    crs.clear();
    cr = nullptr;
    ks.reset();
    if (fresh) {
        qape_ks_create(ctx, qap::out(ks), nullptr, nullptr);
        return {};
    }
    std::string file = keystore_path(path);
    const qap::StringPtr text = read_keystore_file(ctx, file);
    if (digest != nullptr) *digest = text_digest(text.get());
    const int rc = qap_ks_create(ctx, qap::out(ks), text.get(), nullptr);
    if (rc != 0) raise_returned(ctx, "reload_g_ks", __LINE__, rc);
    return file;
}

KeystoreChange::KeystoreChange(const char* function, qap_Ctx* ctx, std::string file,
                               const std::string& failure)
    : file_(std::move(file)) {
    const std::string lock_file = qap::platform::write_target(file_.c_str()) + ".lock";
    switch (qap::platform::lock_file(lock_file.c_str(), keystore_lock_wait, lock_)) {
        case qap::platform::LockResult::ok:
            return;
        case qap::platform::LockResult::busy:
            qap::raise(ctx, mod, function, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                       "Keystore is locked by another process: " + file_);
        case qap::platform::LockResult::cannot_open:
            break;
    }
    qap::raise(ctx, mod, function, __LINE__, QAP_ERR_FILEOPEN, failure);
}

void saveks(const char* function, qap_Ctx* ctx, qap_Keystore* ks, const KeystoreChange& change) {
    qap::StringPtr text;
    qape_ks_save(ctx, ks, qap::out(text));
    // Under the lock no other save of this keystore is under way: any temporary file of one is a
    // leftover of a process that ended in the middle of its save.
    qap::platform::remove_stale_temporaries(change.file().c_str());
    const int code = qap_filewrite(text.get(), change.file().c_str());
    if (code != 0) qap::raise(ctx, mod, function, __LINE__, code, "saveks");
}

void make_path(const char* path) {
    std::string copy = path != nullptr ? path : "";
    std::replace(copy.begin(), copy.end(), '\\', '/');
    std::size_t at = copy.find_first_not_of('/');
    if (at == std::string::npos) return;
    for (at = copy.find('/', at); at != std::string::npos; at = copy.find('/', at + 1)) {
        qap::platform::make_dir(copy.substr(0, at).c_str());
    }
}

const char* get_fingerprint(qap_Ctx* ctx, qap_Credential* cr) {
    (void)ctx;
    return qap_cr_sha1fingerprint_hex(cr);
}

// Request and export files.

std::string path_dir_file(std::string_view path) {
    const std::size_t last = path.find_last_of(":/\\");
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
}

std::string getRequestFileName(const char* kspath) {
    return path_dir_file(keystore_path(kspath)) + "request.req";
}

std::optional<std::string> free_request_file_name(const char* kspath) {
    constexpr int names = 100;
    const std::string dir = path_dir_file(keystore_path(kspath));
    for (int n = 1; n <= names; ++n) {
        std::string file =
            n == 1 ? getRequestFileName(kspath) : dir + "request-" + std::to_string(n) + ".req";
        if (!qap::platform::is_locked(file.c_str())) return file;
    }
    return std::nullopt;
}

std::string export_file_name(const char* kspath, const char* alias, const char* ext) {
    std::string base = alias != nullptr ? alias : "";
    if (const std::size_t colon = base.find(':'); colon != std::string::npos) base[colon] = '_';
    std::replace_if(
        base.begin(), base.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
    return path_dir_file(keystore_path(kspath)) + base + ext;
}

std::string make_response_xml(const char* requestId, const char* fingerprint, const char* legalName,
                              const char* p7c, const char* p8, const char* salt) {
    auto element = [](const char* name, const char* value) {
        return std::string("<") + name + ">" + (value != nullptr ? value : "") + "</" + name + ">";
    };
    std::string xml = std::string("<response id=\"") + requestId + "\">";
    xml += element("fingerprint", fingerprint);
    xml += element("legalName", legalName);
    xml += element("p7cB64", p7c);
    if (p8 != nullptr) xml += element("p8", p8);
    if (salt != nullptr) xml += element("salt", salt);
    xml += "</response>";
    return xml;
}
