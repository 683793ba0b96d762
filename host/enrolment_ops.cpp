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
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "modules.h"
#include "password_checks.h"
#include "paths.h"
#include "replies.h"
#include "request_files.h"
#include "request_state.h"

namespace {

// The response document handed to the request processing; `p8` and `salt` may be absent.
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

}  // namespace

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr std::size_t max_cuv = 20;
constexpr std::size_t max_name1 = 60;

// A text that goes into the keystore document must come back from it unchanged: a character the
// document cannot hold would be lost on the way and the stored credential would fail its integrity
// check for good. JSON can carry such characters as escapes (\u0001, \ufffe) in a printable
// request. A one-line value must also stay one line wherever it is written out line by line (the
// request file, a file another program reads): it holds no line break.
void check_storable(const Request& r, const char* key, const char* value, bool one_line) {
    if (value == nullptr) return;
    if (one_line && std::strpbrk(value, "\r\n") != nullptr) {
        invalid_argument(r, std::string(key) + " contains a line break",
                         std::string("The parameter \"") + key +
                             "\" holds a line break (CR or LF); it is a one-line value: send it "
                             "without line breaks.");
    }
    if (!qap::xml_storable(value)) {
        invalid_argument(r, std::string(key) + " contains characters that cannot be stored",
                         std::string("The parameter \"") + key +
                             "\" holds a character that an XML document cannot store (a control "
                             "character, or U+FFFE or U+FFFF); send it without.");
    }
}

// The fingerprint of the issued certificate as the issuing service gives it: 40 hexadecimal digits.
void check_fingerprint(const Request& r, const char* fingerprint) {
    constexpr std::size_t digits = 40;
    const std::size_t n = std::strlen(fingerprint);
    const bool hex = std::strspn(fingerprint, "0123456789abcdefABCDEF") == n;
    if (n == digits && hex) return;
    invalid_argument(r, "fingerprint",
                     "The parameter \"sha1FingerPrint\" must be the SHA-1 fingerprint of the "
                     "issued certificate as 40 hexadecimal digits (0-9, A-F in either case) "
                     "without separators; it " +
                         (hex ? "has " + std::to_string(n) + " digits."
                              : std::string("holds other characters.")));
}

// Writes the request file of the pending request and returns its path. The name is chosen and the
// file made while the keystore's change lock is held, so that two processes never pick the same
// name; the file is new, owner-only and whole, and stays locked while the pair lives.
std::string write_request_file(const Request& r, const char* path, PendingRequest& pending) {
    static constexpr const char* fn = "writeCryptoFiles";
    qap_Ctx* ctx = r.ctx();
    std::string lines;
    for (const char* line : {qape_cr_request_id(ctx, r.g_cr), qap_cr_alias(r.g_cr),
                             qape_cr_request_salt(ctx, r.g_cr), qape_cr_request_p8(ctx, r.g_cr)}) {
        lines += line != nullptr ? line : "";
        lines += '\n';
    }
    const std::string failure = "Failed to save request - cannot write to ";
    const KeystoreChange change(fn, ctx, keystore_path(path), failure + getRequestFileName(path));
    const std::optional<std::string> file = free_request_file_name(path);
    if (!file) {
        qap::raise_because(ctx, mod, fn, __LINE__, QAP_ERR_FILEWRITE,
                           failure + getRequestFileName(path),
                           "Every request file name beside the keystore is held by a request "
                           "under way in another host process.");
    }
    if (qap::platform::create_private_file(file->c_str(), lines, &pending.file_lock) !=
        qap::platform::WriteResult::ok) {
        qap::raise_because(ctx, mod, fn, __LINE__, QAP_ERR_FILEWRITE, failure + *file,
                           "The request file " + *file +
                               " cannot be written: the keystore's folder must exist and be "
                               "writable.");
    }
    pending.file = *file;
    return *file;
}

// Writes one export file, new and owner-only (it may hold the protected private key), and names it
// in the reply under `key` only when it was written. The credential is saved by now: an export that
// fails is logged and left out of the reply, and the insert still succeeds.
void write_export(const Request& r, json_t* result, const char* key, const std::string& file,
                  const qap_String* bytes) {
    if (qap::platform::create_private_file(file.c_str(), qap::view(bytes)) ==
        qap::platform::WriteResult::ok) {
        add_text(result, key, file);
    } else {
        mod.msg(r.log(), QAP_LOG_ERR, "generateCryptoFiles", "cannot write %s", file.c_str());
    }
}

// Exports the credential just saved as PKCS#12 and its chain as PKCS#7, beside the keystore.
void generateCryptoFiles(Request& r, const char* path, const char* password, json_t* result) {
    static constexpr const char* fn = "generateCryptoFiles";
    qap_Ctx* ctx = r.ctx();
    const std::string alias = qap_cr_alias(r.g_cr);
    reload_g_ks(ctx, r, path);
    r.g_cr = qap_ks_credential(r.g_ks.get(), alias.c_str());
    if (r.g_cr == nullptr) {
        qap::raise_because(
            ctx, mod, fn, __LINE__, QAP_EXT_ERR_ALIAS_NOT_FOUND, alias,
            "The credential " + alias + " is not in the keystore read back after the save.");
    }
    qap::StringPtr p12;
    judge_password(r, fn, [&] { qape_cr_p12(ctx, r.g_cr, qap::out(p12), password); });
    if (!p12) {
        qap::raise_because(ctx, mod, fn, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "Failed to retrieve P12", "No PKCS#12 export could be made.");
    }
    write_export(r, result, "Crypto_P12", export_file_name(path, alias.c_str(), ".p12"), p12.get());
    qap::StringPtr chain;
    qap_cr_chain(ctx, r.g_cr, qap::out(chain));
    if (!chain) {
        qap::raise_because(ctx, mod, fn, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "Failed to retrieve chain", "The credential's chain could not be read.");
    }
    write_export(r, result, "Crypto_P7", export_file_name(path, alias.c_str(), ".p7b"),
                 chain.get());
}

// Saves the keystore with the completed credential under the keystore's change lock. When the file
// still holds the text the request was made against, the loaded keystore is saved as it is;
// otherwise another process changed it in the meantime, and the credential joins the keystore as
// the file holds it now (replacing one of the same alias), so that the other change is kept.
void store_credential(Request& r, const char* path, const PendingRequest& pending) {
    const char* name = r.name();
    qap_Ctx* ctx = r.ctx();
    const std::string file = keystore_path(path);
    make_path(file.c_str());
    const KeystoreChange change(name, ctx, file);
    qap::StringPtr now = read_keystore_file(ctx, change.file());
    if (text_digest(now.get()) == pending.source) {
        // The save makes a text as large as this one.
        now.reset();
        saveks(name, ctx, r.g_ks.get(), change);
        return;
    }
    qap::KeystorePtr current;
    qape_ks_load(ctx, qap::out(current), std::move(now), nullptr);
    const char* password = pending.password.c_str();
    // Not a guess to slow: createRequest judged this password on the keystore it found (counted
    // when it held credentials; when it was empty, another process has filled it since, which a
    // page cannot repeat at will). A wait here would also hold the change lock every other save
    // needs.
    const int code = qap::trap(ctx, [&] { qape_ks_checkcorrectpwd(ctx, current.get(), password); });
    if (code != 0) {
        qap::raise_over(ctx, mod, name, __LINE__, code,
                        "The keystore was changed by another process and the password does not "
                        "open it",
                        "Another process saved the keystore " + file +
                            " after createRequest, and the password createRequest was given "
                            "does not open it now; start again with createRequest.");
    }
    // Saving the loaded keystore writes the completed credential into its document, from where
    // it is copied; the text itself is not kept.
    qap::StringPtr written;
    qape_ks_save(ctx, r.g_ks.get(), qap::out(written));
    if (const char* mode = qap_ksprop_PbeMode(qap_ks_properties(r.g_ks.get()))) {
        qap_ksprop_PbeMode_Set(ctx, qap_ks_properties(current.get()), mode);
    }
    const std::string alias = qap_cr_alias(r.g_cr);
    qape_ks_addcredential(ctx, current.get(), password, r.g_cr, password, 1);
    saveks(name, ctx, current.get(), change);
    r.g_crs.clear();
    r.g_ks = std::move(current);
    r.g_cr = qap_ks_credential(r.g_ks.get(), alias.c_str());
}

}  // namespace

void createRequest(Request& r, json_t* result) {
    HostState& s = r.host;
    const char* name = r.name();
    qap_Ctx* ctx = r.ctx();
    // A request this process made before ends here, whatever becomes of this one.
    s.pending.reset();
    const char* path = keystore_param(r);
    throw_on_bad_keystore_name(name, ctx, path);
    const char* name1 = text_param(r, "name1");
    const char* cuv = text_param(r, "cuv");
    const char* password = text_param(r, "password");
    // Not part of a device credential, but a text the caller may send along all the same.
    const char* name2 = text_param(r, "name2");
    require_text(r, password, "pwd", "password",
                 "the keystore password (for a keystore without credentials, its new password)");
    require_text(r, name1, "name", "name1", "the device name, at most 60 characters");
    require_text(r, cuv, "cuv", "cuv", "the business registration number, at most 20 characters");
    if (std::strlen(cuv) > max_cuv) {
        invalid_argument(r, "cuv exceeded maximum length of 20",
                         "The parameter \"cuv\" has " + std::to_string(std::strlen(cuv)) +
                             " characters; at most 20 are accepted.");
    }
    if (std::strlen(name1) > max_name1) {
        invalid_argument(r, "name exceeded maximum length of 60",
                         "The parameter \"name1\" has " + std::to_string(std::strlen(name1)) +
                             " characters; at most 60 are accepted.");
    }
    check_storable(r, "name1", name1, true);
    check_storable(r, "name2", name2, true);
    check_storable(r, "cuv", cuv, true);
    std::optional<std::string> source;
    reload_g_ks(ctx, r, path, &source);
    qap_Keystore* ks = r.g_ks.get();
    judge_keystore_password(r, password);
    qap_KsProperties* props = qap_ks_properties(ks);
    qap_ksprop_RenewalOverrideUri_Set(props, norenew_address);
    qap_ksprop_var_set(props, "keylen", "2");

    const std::string alias = std::string("KRND:") + cuv + "_" + name1;
    if (qap_ks_credential(ks, alias.c_str()) != nullptr) {
        qap_ks_delete(ks, alias.c_str());
        r.g_cr = nullptr;
    }
    qap_Credential* cr = nullptr;
    qape_ks_newcredential(ctx, ks, &cr, password, cuv, name1, "", "");
    r.g_cr = cr;

    const std::optional<std::string> request_id = qap_new_pseudo_guid(ctx);
    if (!request_id) {
        qap::raise_because(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "Failed to create request id", "No request id could be made.");
    }
    qape_cr_request_generate(ctx, r.g_cr, password, request_id->c_str());
    // The pair is under way only once its request file holds a copy of the new key: a request
    // whose file could not be written leaves nothing for an insert to complete (and no insert
    // makes the folders the request could not be written to).
    PendingRequest pending;
    pending.password = qap::Secret(password);
    pending.source = std::move(source);
    const std::string file = write_request_file(r, path, pending);
    add_text(result, "requestId", *request_id);
    add_text(result, "p10base64", qap_cr_b64p10(r.g_cr));
    add_text(result, "Crypto_Request", file);
    // The keystore with the new credential outlives this request, for the insert.
    pending.keystore = std::move(r.g_ks);
    pending.keystore_path = std::move(r.g_ks_path);
    pending.credential = std::exchange(r.g_cr, nullptr);
    s.pending.emplace(std::move(pending));
}

void insertCredential(Request& r, json_t* result) {
    HostState& s = r.host;
    const char* name = r.name();
    qap_Ctx* ctx = r.ctx();
    if (s.prev_op != create_request_op) {
        const Operation* previous = operation_at(s.prev_op);
        const std::string got = previous != nullptr ? previous->opname : "none";
        qap::raise_because(
            ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
            "Expected previous operation createRequest but got " + got,
            "insertCredential must be the request right after createRequest, on the same port "
            "(connectNative): the previous request of this host process was " +
                (previous != nullptr ? "\"" + got + "\"" : std::string("none that ran")) +
                ". Send createRequest again.");
    }
    // Only a credential that a request is under way for can take a response. The pending request
    // is this insert's alone: whatever happens below, the pair ends here.
    std::optional<PendingRequest> pending = std::exchange(s.pending, std::nullopt);
    if (!pending || !pending->keystore || pending->credential == nullptr ||
        qap_cr_isrenewed(pending->credential) == 0) {
        qap::raise_because(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "ks or cr not set",
                           "The createRequest before failed, so no request is under way; send "
                           "createRequest again.");
    }
    r.g_ks = std::move(pending->keystore);
    r.g_ks_path = pending->keystore_path;
    r.g_cr = pending->credential;
    const char* path = keystore_param(r);
    throw_on_bad_keystore_name(name, ctx, path);
    const char* request_id = text_param(r, "requestId");
    const char* p7c = text_param(r, "p7cbase64");
    const char* p8 = text_param(r, "p8");
    const char* salt = text_param(r, "salt");
    // The loaded keystore goes back to the file it came from, never over another keystore.
    if (!same_path(keystore_path(path), r.g_ks_path)) {
        qap::raise_because(
            ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
            "Expected keystoreFilePath " + r.g_ks_path + " but got " + keystore_path(path),
            "The request was made for the keystore " + r.g_ks_path +
                "; send the keystoreFilePath createRequest was given (or none to "
                "both).");
    }
    const char* legal_name = text_param(r, "legalName");
    const char* fingerprint = text_param(r, "sha1FingerPrint");
    require_text(r, request_id, "rid", "requestId", "the requestId createRequest returned");
    require_text(r, p7c, "p7c", "p7cbase64",
                 "the issued certificate chain: a certs-only PKCS#7, DER, in Base64");
    require_text(r, legal_name, "legalname", "legalName", "the legal name of the business");
    require_text(r, fingerprint, "fingerprint", "sha1FingerPrint",
                 "the SHA-1 fingerprint of the issued certificate, 40 hexadecimal digits");
    check_fingerprint(r, fingerprint);
    const struct {
        const char* key;
        const char* value;
        bool one_line;
    } stored[] = {{"requestId", request_id, true},
                  {"p7cbase64", p7c, false},
                  {"p8", p8, false},
                  {"salt", salt, false},
                  {"legalName", legal_name, true},
                  {"sha1FingerPrint", fingerprint, true}};
    for (const auto& v : stored) check_storable(r, v.key, v.value, v.one_line);

    const std::string response =
        make_response_xml(request_id, fingerprint, legal_name, p7c, p8, salt);
    qape_cr_request_process(ctx, r.g_cr, response.c_str());
    qape_cr_check_data(ctx, r.g_cr);
    store_credential(r, path, *pending);
    // The request file kept a copy of the new key until the keystore held it.
    if (!pending->file.empty()) {
        qap::platform::remove_locked_file(pending->file.c_str(), pending->file_lock);
    }

    const char* password = text_param(r, "password");
    add_text(result, "Crypto_Alias", qap_cr_alias(r.g_cr));
    if (password == nullptr || *password == '\0') return;
    generateCryptoFiles(r, path, password, result);
}

}  // namespace qap::host
