// The enrolment of a device credential: "createRequest" makes its key pair, request and request
// file; "insertCredential", directly after it, completes the credential with the issued chain,
// stores it under the keystore's change lock and, given the password, exports it beside the
// keystore.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/core/random.h"
#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/xml/xml.h"
#include "host/constants.h"
#include "host/errors.h"
#include "host_files.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "modules.h"
#include "operations.h"
#include "parameters.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr std::size_t max_cuv = 20;
constexpr std::size_t max_name1 = 60;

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
    qap::StringPtr now = read_keystore_file(ctx, change.file());
    if (text_digest(now.get()) == pending.source) {
        // The save makes a text as large as this one.
        now.reset();
        saveks(name, ctx, s.g_ks.get(), change);
        return;
    }
    qap::KeystorePtr current;
    qape_ks_load(ctx, qap::out(current), std::move(now), nullptr);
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

}  // namespace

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
    qap_ksprop_RenewalOverrideUri_Set(props, norenew_address);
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

}  // namespace qap::host
