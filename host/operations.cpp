// Request validation, start-up, dispatch and the operations offered to the extension (module
// "operations").
#include "host/operations.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/cfg/lib.h"
#include "base/cfg/si.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "host/constants.h"
#include "host/errors.h"
#include "host/supporting.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"

namespace {

using qap::host::HostState;
using qap::host::PendingRequest;
using qap::host::sformat;

qap::LogModule mod("qaplyxbe", "operations", 1);

constexpr std::size_t max_request_size = 20000;
constexpr std::size_t max_client_id = 100;
constexpr int destroy_op = 1;
constexpr int create_request_op = 7;
constexpr std::size_t max_cuv = 20;
constexpr std::size_t max_name1 = 60;
constexpr int init_flags = 65535;
constexpr std::size_t console_rule = 52;

constexpr const char* smime_headers =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=smime.p7m\r\n\r\n";

constexpr size_t reply_flags = JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER;

qap_Ctx* ctx_of(HostState& s) {
    return s.g_ctx.get();
}
qap_Log* log_of(HostState& s) {
    return qap_ctx_log(s.g_ctx.get());
}

// Adds a text member; an absent value leaves the member out.
void add_text(json_t* object, const char* key, const char* value) {
    if (value != nullptr) json_object_set_new(object, key, json_string(value));
}

void add_text(json_t* object, const char* key, const std::string& value) {
    add_text(object, key, value.c_str());
}

std::optional<std::string> render(const json_t* value) {
    qap::JsonTextPtr text(json_dumps(value, reply_flags));
    if (!text) return std::nullopt;
    return std::string(text.get());
}

const char* opname_of(const HostState& s, int op) {
    if (op < 0 || op >= qap::host::operation_slots) return nullptr;
    return s.operations[static_cast<std::size_t>(op)].opname;
}

// Parameters shared by every keystore operation.

const char* keystore_param(HostState& s, const json_t* params, const char* name) {
    return throw_on_bad_path(
        name, ctx_of(s), get_param(name, ctx_of(s), params, "keystoreFilePath", PARAM_OPTIONAL));
}

void reload(HostState& s, const char* path) {
    s.g_ks_path = reload_g_ks(ctx_of(s), s.g_ks, s.g_cr, s.g_crs, false, path);
}

[[noreturn]] void invalid_argument(HostState& s, const char* name, const char* message) {
    qap::raise(ctx_of(s), mod, name, __LINE__, QAP_EXT_ERR_INVALID_ARGUMENT, message);
}

// A text that goes into the keystore document must come back from it unchanged: a character the
// document cannot hold would be lost on the way and the stored credential would fail its integrity
// check for good. JSON can carry such characters as escapes (\u0001, \ufffe) in a printable
// request.
void check_storable(HostState& s, const char* name, const char* key, const char* value) {
    if (value != nullptr && !qap::xml_storable(value)) {
        invalid_argument(s, name,
                         (std::string(key) + " contains characters that cannot be stored").c_str());
    }
}

// Lifecycle operations.

void init(HostState& s, const json_t* params, json_t* result, const char* name) {
    if (s.g_boot_completed) return;
    s.g_boot_completed = true;
    s.g_id = std::string(get_param(name, ctx_of(s), params, "client", PARAM_OR_EMPTY))
                 .substr(0, max_client_id);
    const char* bootstrap = bootstrap_msg();
    mod.msg(log_of(s), QAP_LOG_DEBUG, name, "client=%s; bootstrap_msg=%s", s.g_id.c_str(),
            bootstrap != nullptr ? bootstrap : "");
    add_text(result, "version", qap::host::version);
    add_text(result, "versionLYX", qap_lyx_version());
    add_text(result, "versionBASE", qap_base_version());
    add_text(result, "defaultKeystoreDir", qap_lyx_default_dir());
    add_text(result, "log_path", log_path() != nullptr ? log_path() : "");
    add_text(result, "init_msg", init_msg() != nullptr ? init_msg() : "");
    add_text(result, "build_info", qap_si_info());
    add_text(result, "echo", get_param(name, ctx_of(s), params, "echo", PARAM_OR_EMPTY));
    if (s.g_config) {
        json_object_set(result, "config", s.g_config.get());
    } else {
        add_text(result, "config", "");
    }
    log_settings(name, ctx_of(s));
}

void deinit(HostState& s, const json_t*, json_t*, const char* name) {
    if (!s.g_boot_completed) return;
    s.g_boot_completed = false;
    mod.msg(log_of(s), QAP_LOG_DEBUG, name, "client=%s", s.g_id.c_str());
}

// Credential queries.

void getCredentialCount(HostState& s, const json_t* params, json_t* result, const char* name) {
    const char* path = keystore_param(s, params, name);
    reload(s, path);
    const int count = qap_ks_credentials(s.g_ks.get(), &s.g_crs, QAP_CR_FILTER_ALL);
    add_text(result, "count", sformat("%u", static_cast<unsigned>(count)));
}

// The values of one credential that a listing shows and a filter compares.
struct Summary {
    const char* credentialType;
    const char* name1;
    const char* name2;
    const char* cuv;
    const char* legalName;
    const char* personId;
    const char* serial;
    const char* creationDate;
    const char* sha1FingerPrint;
    const char* alias;
    int valid;
};

Summary summarise(qap_Ctx* ctx, qap_Credential* cr) {
    const bool user = qap_cr_type(cr) == 1;
    return {user ? "U" : "D",
            user ? qap_cr_givenames(cr) : qap_cr_devicename(cr),
            user ? qap_cr_familyname(cr) : "",
            qap_cr_cuv(cr),
            qap_cr_legalname(cr),
            user ? qap_cr_personid(cr) : nullptr,
            qap_cr_serialnr(cr),
            qap_cr_creationdate(cr),
            get_fingerprint(ctx, cr),
            qap_cr_alias(cr),
            qap_cr_isvalid(cr)};
}

qap::JsonPtr summary_object(const Summary& c) {
    qap::JsonPtr o(json_object());
    add_text(o.get(), "credentialType", c.credentialType);
    add_text(o.get(), "name1", c.name1);
    add_text(o.get(), "name2", c.name2);
    add_text(o.get(), "cuv", c.cuv);
    add_text(o.get(), "legalName", c.legalName);
    add_text(o.get(), "personId", c.personId);
    add_text(o.get(), "serial", c.serial);
    add_text(o.get(), "creationDate", c.creationDate);
    add_text(o.get(), "sha1FingerPrint", c.sha1FingerPrint);
    add_text(o.get(), "alias", c.alias);
    return o;
}

// Whether one [key, value] pair of a filter lets the credential through; unknown keys and absent or
// empty values let everything through.
bool pair_matches(const Summary& c, const json_t* pair) {
    const char* key = json_string_value(json_array_get(pair, 0));
    const char* value = json_string_value(json_array_get(pair, 1));
    if (key == nullptr || value == nullptr || *value == '\0') return true;
    if (std::strcmp(key, "valid") == 0) {
        if (std::strcmp(value, "Y") == 0) return c.valid == 1;
        if (std::strcmp(value, "N") == 0) return c.valid == 0;
        return true;
    }
    const std::pair<const char*, const char*> fields[] = {
        {"credentialType", c.credentialType},
        {"name1", c.name1},
        {"name2", c.name2},
        {"cuv", c.cuv},
        {"legalName", c.legalName},
        {"sha1FingerPrint", c.sha1FingerPrint},
        {"alias", c.alias},
        {"personID", c.personId},
    };
    for (const auto& [field, actual] : fields) {
        if (std::strcmp(key, field) == 0) return str_same(actual, value);
    }
    return true;
}

bool filter_matches(const Summary& c, const json_t* filter) {
    if (!json_is_array(filter)) return true;
    for (std::size_t i = 0; i < json_array_size(filter); ++i) {
        if (!pair_matches(c, json_array_get(filter, i))) return false;
    }
    return true;
}

void getCredentials(HostState& s, const json_t* params, json_t* result, const char* name) {
    const char* path = keystore_param(s, params, name);
    const json_t* outer = json_object_get(params, "filter");
    const json_t* filter = json_is_object(outer) ? json_object_get(outer, "filter") : nullptr;
    reload(s, path);
    qap_ks_credentials(s.g_ks.get(), &s.g_crs, QAP_CR_FILTER_ALL);
    qap::JsonPtr list(json_array());
    for (qap_Credential* cr : s.g_crs) {
        const Summary c = summarise(ctx_of(s), cr);
        if (filter_matches(c, filter))
            json_array_append_new(list.get(), summary_object(c).release());
    }
    json_object_set_new(result, "credentials", list.release());
}

void checkPassword(HostState& s, const json_t* params, json_t*, const char* name) {
    const char* path = keystore_param(s, params, name);
    const char* password = get_param(name, ctx_of(s), params, "password", PARAM_REQUIRED);
    if (*password == '\0') invalid_argument(s, name, "pwd");
    reload(s, path);
    qape_ks_checkcorrectpwd(ctx_of(s), s.g_ks.get(), password);
}

void chooseFile(HostState&, const json_t*, json_t* result, const char*) {
    add_text(result, "result", std::string(qap_lyx_default_dir()) + "/keystore-new.xml");
}

// Signing.

void signData(HostState& s, const json_t* params, json_t* result, const char* name) {
    qap_Ctx* ctx = ctx_of(s);
    const char* path = keystore_param(s, params, name);
    const char* data = get_param(name, ctx, params, "data", PARAM_REQUIRED);
    const char* alias = get_param(name, ctx, params, "alias", PARAM_REQUIRED);
    const char* password = get_param(name, ctx, params, "password", PARAM_REQUIRED);
    const char* no_headers = get_param(name, ctx, params, "doNotInsertHeaders", PARAM_OPTIONAL);
    if (*data == '\0') invalid_argument(s, name, "data");
    if (*alias == '\0') invalid_argument(s, name, "alias");
    if (*password == '\0') invalid_argument(s, name, "pwd");
    reload(s, path);
    s.g_cr = qap_ks_credential(s.g_ks.get(), alias);
    if (s.g_cr == nullptr) {
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_ALIAS_NOT_FOUND, alias);
    }
    qap::StringPtr signed_data;
    qape_cr_sign(ctx, s.g_cr, qap::out(signed_data), password, data, std::strlen(data));
    if (!signed_data) {
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED, "signed data is null");
    }
    std::string text = no_headers != nullptr && *no_headers != '\0' ? "" : smime_headers;
    text += qap::view(signed_data.get());
    add_text(result, "result", text);
}

// Request and insert.

// Writes the request file of the pending request and returns its path. The name is chosen and the
// file made while the keystore's change lock is held, so that two processes never pick the same
// name; the file is new, owner-only and whole, and stays locked while the pair lives.
std::string write_request_file(HostState& s, const char* path) {
    static constexpr const char* fn = "writeCryptoFiles";
    qap_Ctx* ctx = ctx_of(s);
    std::string lines;
    for (const char* line : {qape_cr_request_id(ctx, s.g_cr), qap_cr_alias(s.g_cr),
                             qape_cr_request_salt(ctx, s.g_cr), qape_cr_request_p8(ctx, s.g_cr)}) {
        lines += line != nullptr ? line : "";
        lines += '\n';
    }
    const std::string failure = "Failed to save request - cannot write to ";
    const KeystoreChange change(fn, ctx, keystore_path(path), failure + getRequestFileName(path));
    const std::optional<std::string> file = free_request_file_name(path);
    PendingRequest& pending = *s.pending;
    if (!file || qap::platform::create_private_file(file->c_str(), lines, &pending.file_lock) !=
                     qap::platform::WriteResult::ok) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_FILEWRITE,
                   failure + file.value_or(getRequestFileName(path)));
    }
    pending.file = *file;
    return *file;
}

void createRequest(HostState& s, const json_t* params, json_t* result, const char* name) {
    qap_Ctx* ctx = ctx_of(s);
    // A request this process made before ends here, whatever becomes of this one.
    s.pending.reset();
    const char* path = keystore_param(s, params, name);
    const char* name1 = get_param(name, ctx, params, "name1", PARAM_REQUIRED);
    const char* cuv = get_param(name, ctx, params, "cuv", PARAM_REQUIRED);
    const char* password = get_param(name, ctx, params, "password", PARAM_REQUIRED);
    if (*password == '\0') invalid_argument(s, name, "pwd");
    if (*name1 == '\0') invalid_argument(s, name, "name");
    if (*cuv == '\0') invalid_argument(s, name, "cuv");
    if (std::strlen(cuv) > max_cuv) invalid_argument(s, name, "cuv exceeded maximum length of 20");
    if (std::strlen(name1) > max_name1) {
        invalid_argument(s, name, "name exceeded maximum length of 60");
    }
    check_storable(s, name, "name1", name1);
    check_storable(s, name, "cuv", cuv);
    std::optional<std::string> source;
    s.g_ks_path = reload_g_ks(ctx, s.g_ks, s.g_cr, s.g_crs, false, path, &source);
    qap_Keystore* ks = s.g_ks.get();
    qape_ks_checkcorrectpwd(ctx, ks, password);
    qap_KsProperties* props = qap_ks_properties(ks);
    qap_ksprop_RenewalOverrideUri_Set(props, qap::host::norenew_address);
    qap_ksprop_var_set(props, "keylen", "2");

    const std::string alias = std::string("KRND:") + cuv + "_" + name1;
    if (qap_ks_credential(ks, alias.c_str()) != nullptr) {
        qap_ks_delete(ks, alias.c_str());
        s.g_cr = nullptr;
    }
    qap_Credential* cr = nullptr;
    qape_ks_newcredential(ctx, ks, &cr, password, cuv, name1, "", "");
    s.g_cr = cr;

    const std::optional<std::string> request_id = qap_new_pseudo_guid(ctx);
    if (!request_id) {
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   "Failed to create request id");
    }
    qape_cr_request_generate(ctx, s.g_cr, password, request_id->c_str());
    s.pending.emplace();
    s.pending->password = qap::Secret(password);
    s.pending->source = std::move(source);
    add_text(result, "requestId", *request_id);
    add_text(result, "p10base64", qap_cr_b64p10(s.g_cr));
    add_text(result, "Crypto_Request", write_request_file(s, path));
}

// Writes one export file, new and owner-only (it may hold the protected private key), and names it
// in the reply under `key` only when it was written. The credential is saved by now: an export that
// fails is logged and left out of the reply, and the insert still succeeds.
void write_export(HostState& s, json_t* result, const char* key, const std::string& file,
                  const qap_String* bytes) {
    if (qap::platform::create_private_file(file.c_str(), qap::view(bytes)) ==
        qap::platform::WriteResult::ok) {
        add_text(result, key, file);
    } else {
        mod.msg(log_of(s), QAP_LOG_ERR, "generateCryptoFiles", "cannot write %s", file.c_str());
    }
}

// Exports the credential just saved as PKCS#12 and its chain as PKCS#7, beside the keystore.
void generateCryptoFiles(HostState& s, const char* path, const char* password, json_t* result) {
    static constexpr const char* fn = "generateCryptoFiles";
    qap_Ctx* ctx = ctx_of(s);
    const std::string alias = qap_cr_alias(s.g_cr);
    reload(s, path);
    s.g_cr = qap_ks_credential(s.g_ks.get(), alias.c_str());
    if (s.g_cr == nullptr) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_EXT_ERR_ALIAS_NOT_FOUND, alias);
    }
    qap::StringPtr p12;
    qape_cr_p12(ctx, s.g_cr, qap::out(p12), password);
    if (!p12)
        qap::raise(ctx, mod, fn, __LINE__, QAP_EXT_ERR_OPERATION_FAILED, "Failed to retrieve P12");
    write_export(s, result, "Crypto_P12", export_file_name(path, alias.c_str(), ".p12"), p12.get());
    qap::StringPtr chain;
    qap_cr_chain(ctx, s.g_cr, qap::out(chain));
    if (!chain) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   "Failed to retrieve chain");
    }
    write_export(s, result, "Crypto_P7", export_file_name(path, alias.c_str(), ".p7b"),
                 chain.get());
}

// Saves the keystore with the completed credential under the keystore's change lock. When the file
// still holds the text the request was made against, the loaded keystore is saved as it is;
// otherwise another process changed it in the meantime, and the credential joins the keystore as
// the file holds it now (replacing one of the same alias), so that the other change is kept.
void store_credential(HostState& s, const char* name, const char* path,
                      const PendingRequest& pending) {
    qap_Ctx* ctx = ctx_of(s);
    const std::string file = keystore_path(path);
    make_path(file.c_str());
    const KeystoreChange change(name, ctx, file);
    const qap::StringPtr now = read_keystore_file(ctx, change.file());
    if (text_digest(now.get()) == pending.source) {
        saveks(name, ctx, s.g_ks.get(), change);
        return;
    }
    qap::KeystorePtr current;
    qape_ks_create(ctx, qap::out(current), now.get(), nullptr);
    const char* password = pending.password.c_str();
    const int code = qap::trap(ctx, [&] { qape_ks_checkcorrectpwd(ctx, current.get(), password); });
    if (code != 0) {
        qap::raise(ctx, mod, name, __LINE__, code,
                   "The keystore was changed by another process and the password does not open "
                   "it");
    }
    // Saving the loaded keystore writes the completed credential into its document, from where
    // it is copied; the text itself is not kept.
    qap::StringPtr written;
    qape_ks_save(ctx, s.g_ks.get(), qap::out(written));
    if (const char* mode = qap_ksprop_PbeMode(qap_ks_properties(s.g_ks.get()))) {
        qap_ksprop_PbeMode_Set(ctx, qap_ks_properties(current.get()), mode);
    }
    const std::string alias = qap_cr_alias(s.g_cr);
    qape_ks_addcredential(ctx, current.get(), password, s.g_cr, password, 1);
    saveks(name, ctx, current.get(), change);
    s.g_crs.clear();
    s.g_ks = std::move(current);
    s.g_cr = qap_ks_credential(s.g_ks.get(), alias.c_str());
}

void insertCredential(HostState& s, const json_t* params, json_t* result, const char* name) {
    qap_Ctx* ctx = ctx_of(s);
    if (s.prev_op != create_request_op) {
        const char* previous = opname_of(s, s.prev_op);
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   sformat("Expected previous operation %s but got %s", "createRequest",
                           previous != nullptr ? previous : "none"));
    }
    // Only a credential that a request is under way for can take a response. The pending request
    // is this insert's alone: whatever happens below, the pair ends here.
    const std::optional<PendingRequest> pending = std::exchange(s.pending, std::nullopt);
    if (!s.g_ks || s.g_cr == nullptr || qap_cr_isrenewed(s.g_cr) == 0 || !pending) {
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED, "ks or cr not set");
    }
    const char* path = keystore_param(s, params, name);
    const char* request_id = get_param(name, ctx, params, "requestId", PARAM_REQUIRED);
    const char* p7c = get_param(name, ctx, params, "p7cbase64", PARAM_REQUIRED);
    const char* p8 = get_param(name, ctx, params, "p8", PARAM_OPTIONAL);
    const char* salt = get_param(name, ctx, params, "salt", PARAM_OPTIONAL);
    // The loaded keystore goes back to the file it came from, never over another keystore.
    if (!same_path(keystore_path(path), s.g_ks_path)) {
        qap::raise(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   "Expected keystoreFilePath " + s.g_ks_path + " but got " + keystore_path(path));
    }
    const char* legal_name = get_param(name, ctx, params, "legalName", PARAM_REQUIRED);
    const char* fingerprint = get_param(name, ctx, params, "sha1FingerPrint", PARAM_REQUIRED);
    if (*request_id == '\0') invalid_argument(s, name, "rid");
    if (*p7c == '\0') invalid_argument(s, name, "p7c");
    if (*legal_name == '\0') invalid_argument(s, name, "legalname");
    if (*fingerprint == '\0') invalid_argument(s, name, "fingerprint");
    const std::pair<const char*, const char*> stored[] = {{"requestId", request_id},
                                                          {"p7cbase64", p7c},
                                                          {"p8", p8},
                                                          {"salt", salt},
                                                          {"legalName", legal_name},
                                                          {"sha1FingerPrint", fingerprint}};
    for (const auto& [key, value] : stored) check_storable(s, name, key, value);

    const std::string response =
        make_response_xml(request_id, fingerprint, legal_name, p7c, p8, salt);
    qape_cr_request_process(ctx, s.g_cr, response.c_str());
    qape_cr_check_data(ctx, s.g_cr);
    store_credential(s, name, path, *pending);
    // The request file kept a copy of the new key until the keystore held it.
    if (!pending->file.empty()) {
        qap::platform::remove_locked_file(pending->file.c_str(), pending->file_lock);
    }

    const char* password = get_param(name, ctx, params, "password", PARAM_OPTIONAL);
    add_text(result, "Crypto_Alias", qap_cr_alias(s.g_cr));
    if (password == nullptr || *password == '\0') return;
    generateCryptoFiles(s, path, password, result);
}

void fill_operations(HostState& s) {
    const qap::host::Operation table[] = {
        {0, "init", init},
        {1, "destroy", deinit},
        {5, "getCredentialCount", getCredentialCount},
        {6, "checkPassword", checkPassword},
        {7, "createRequest", createRequest},
        {8, "insertCredential", insertCredential},
        {9, "getCredentials", getCredentials},
        {10, "signData", signData},
        {15, "chooseFile", chooseFile},
        {21, "load", init},
    };
    for (const auto& op : table) s.operations[static_cast<std::size_t>(op.op_id)] = op;
}

// Parsing the request.

void op_extractX(qap_Ctx* ctx, const char* text, std::string& name, std::string& id) {
    const qap::JsonPtr operation = load_params("op_extractX", ctx, text);
    name = get_param("op_extractX", ctx, operation.get(), "name", PARAM_REQUIRED);
    id = get_param("op_extractX", ctx, operation.get(), "id", PARAM_REQUIRED);
}

void op_extract(qap_Ctx* ctx, const char* text, std::string& name, std::string& id,
                std::optional<std::string>& params) {
    const qap::JsonPtr request = load_params("op_extract", ctx, text);
    const std::optional<std::string> operation = get_json_dump(request.get(), "operation");
    op_extractX(ctx, operation ? operation->c_str() : nullptr, name, id);
    params = get_json_dump(request.get(), "params");
}

// The leading decimal number of an id text, as the C library reads it; 0 when there is none.
int leading_number(const std::string& id) {
    const long n = std::strtol(id.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Console trace, switched on by a request that mentions run_operation_debug. It goes to the error
// stream: the output stream carries only reply frames.

void console_header(const HostState& s, std::size_t length, const std::string& text) {
    std::fprintf(stderr, "\n%s\n", std::string(console_rule, '*').c_str());
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), -1,
                 static_cast<unsigned>(length), text.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '.').c_str());
}

void console_footer(const HostState& s, int rc, const std::string& reply) {
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), rc,
                 static_cast<unsigned>(reply.size()), reply.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '*').c_str());
    std::fflush(stderr);
}

// The fixed reply for a text that is not a request at all, or none.
std::optional<std::string> rejection(const char* text, std::size_t& run) {
    run = 0;
    if (text == nullptr) return R"({"errorCode":4446,"errorMessage":"Argument is null"})";
    if (*text == '\0') return R"({"errorCode":4446,"errorMessage":"Argument is 0 length"})";
    while (text[run] >= ' ' && text[run] <= '~') ++run;
    if (run >= max_request_size) {
        return R"({"errorCode":4446,"errorMessage":"Argument exceeds maximum allowable size of 20KB"})";
    }
    if (text[run] != '\0') {
        return R"({"errorCode":4446,"errorMessage":"Argument contains invalid characters"})";
    }
    return std::nullopt;
}

// Start-up and tear-down.

struct Started {
    bool base = false;
    bool lyx = false;
};

void tear_down(HostState& s, Started started) {
    s.g_boot_inited = false;
    s.g_crs.clear();
    s.g_cr = nullptr;
    s.g_ks.reset();
    if (started.lyx) qap_lyx_deinit();
    // The context and the configuration hold parser state; they go before the base library stops
    // the parser.
    s.g_ctx.reset();
    deinit_settings(s.g_config, s.g_cfgmgr);
    if (started.base) qap_base_deinit();
}

// Start-up failures have no reply of their own beyond the code; the error chain goes to the error
// stream, which the browser keeps.
void report_start_failure(qap_Ctx* ctx, int code) {
    std::fprintf(stderr, "qaplyxbe: start-up failed with %d\n", code);
    for (qap_Err* err = qap_ctx_err(ctx); err != nullptr; err = qap_err_inner(err)) {
        std::fprintf(stderr, "qaplyxbe:   %s.%s.%s: %d: %s\n", qap_err_library(err),
                     qap_err_module(err), qap_err_function(err), qap_err_code(err),
                     qap_err_msg(err));
    }
    std::fflush(stderr);
}

int start_up(HostState& s, const char* text) {
    s.g_boot_initing = true;
    fill_operations(s);
    qap_si_set(qap::host::si_organisation, qap::host::si_product, qap::host::version,
               qap::host::build_text, qap::host::source_revision);
    qap_ctx_create(qap::out(s.g_ctx));
    qap_Ctx* ctx = s.g_ctx.get();
    Started started;
    int code = qap_base_init(ctx, init_flags);
    started.base = code == 0;
    if (code == 0) {
        code = qap_lyx_init(ctx, init_flags);
        started.lyx = true;
    }
    if (code == 0) {
        qap__operations_init();
        qap__supporting_init();
        const char* directory = std::strstr(text, "location") ? "./" : qap_lyx_default_dir();
        code = qap::guard(ctx, mod, "init_settings",
                          [&] { s.g_config = init_settings(directory, ctx, s.g_cfgmgr); });
    }
    if (code != 0) {
        report_start_failure(ctx, code);
        tear_down(s, started);
        return code;
    }
    s.g_boot_inited = true;
    return 0;
}

}  // namespace

void qap__operations_init() {
    mod.enroll();
}

namespace qap::host {

std::optional<std::string> get_error_json(const qap_Err* err) {
    qap::JsonPtr reply(json_object());
    json_object_set_new(reply.get(), "errorCode",
                        json_integer(convert_lyx_error(qap_err_code(err))));
    add_text(reply.get(), "errorMessage", qap_err_msg(err) != nullptr ? qap_err_msg(err) : "");
    return render(reply.get());
}

std::string init_failure_reply(int code) {
    return sformat(R"({"errorCode":"%d","errorMessage":"Failed to initialise library"})", code);
}

void run_op_init(HostState& s, const char* text, int& op, JsonPtr& params) {
    qap_Ctx* ctx = s.g_ctx.get();
    std::string name;
    std::string id;
    std::optional<std::string> params_text;
    op_extract(ctx, text, name, id, params_text);
    params = load_params("run_op_init", ctx, params_text ? params_text->c_str() : nullptr);
    op = leading_number(id);
    if (op < 0 || op >= operation_slots) {
        qap::raise(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   "Invalid op_id " + id);
    }
    const char* opname = opname_of(s, op);
    if (opname == nullptr) {
        qap::raise(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_UNSUPPORTED_OPERATION,
                   "Unsupported op_id " + id);
    }
    if (!str_same(name.c_str(), opname)) {
        qap::raise(ctx, mod, "run_op_init", __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                   sformat("Mismatched opname=%s; operations[%s].opname=%s", name.c_str(),
                           id.c_str(), opname));
    }
}

int run_op(HostState& s, bool debug, const char* text) {
    qap_Ctx* ctx = s.g_ctx.get();
    qap::JsonPtr result(json_object());
    qap::JsonPtr params;
    int op = -1;
    const int code = qap::guard(ctx, mod, "run_op", [&] {
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "%s", masked_request(text).c_str());
        run_op_init(s, text, op, params);
        const Operation& entry = s.operations[static_cast<std::size_t>(op)];
        if (debug) std::fprintf(stderr, "TRACEIT: %d %s\n", op, entry.opname);
        entry.handler(s, params.get(), result.get(), entry.opname);
    });
    if (code != 0) {
        const qap_Err* err = qap_ctx_err(ctx);
        s.g_result = err != nullptr ? get_error_json(err)
                                    : sformat(R"({"errorCode":%d,"errorMessage":""})",
                                              convert_lyx_error(code));
        mod.msg(log_of(s), QAP_LOG_ERR, "run_op", "error=%s",
                s.g_result ? s.g_result->c_str() : R"({"error":"null"})");
        qap_ctx_err_clear(ctx);
    } else {
        s.g_result = render(result.get());
        mod.msg(log_of(s), QAP_LOG_DEBUG, "run_op", "result=%s",
                s.g_result ? s.g_result->c_str() : R"({"result":"null"})");
    }
    s.prev_op = op;
    // Only the request directly after "createRequest" may complete its pair.
    if (op != create_request_op) s.pending.reset();
    return op;
}

const std::string& run_operation(HostState& s, const char* text) {
    s.g_result.reset();
    std::size_t run = 0;
    if (std::optional<std::string> rejected = rejection(text, run)) {
        if (s.run_operation_debug) console_header(s, run, "");
        s.reply = *rejected;
        if (s.run_operation_debug) console_footer(s, -1, s.reply);
        return s.reply;
    }
    if (std::strstr(text, "run_operation_debug") != nullptr) s.run_operation_debug = true;
    if (s.run_operation_debug) console_header(s, std::strlen(text), masked_request(text));
    int rc = -1;
    if (!s.g_boot_initing) {
        const int code = start_up(s, text);
        if (code != 0) s.reply = init_failure_reply(code);
    } else if (!s.g_boot_inited) {
        s.reply = init_failure_reply(-1);
    }
    if (s.g_boot_inited) {
        rc = run_op(s, s.run_operation_debug, text);
        if (rc == destroy_op) {
            tear_down(s, Started{true, true});
            s.reply = "{}";
        } else {
            s.reply = s.g_result.value_or("{}");
        }
    }
    if (s.run_operation_debug) console_footer(s, rc, s.reply);
    return s.reply;
}

}  // namespace qap::host
