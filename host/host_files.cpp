// The keystore file and the request and export files beside it (module "supporting"; path errors
// are reported as errors of module "operations").
#include "host_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/xml/xml.h"
#include "host/errors.h"
#include "keystore/credential.h"
#include "keystore/lib.h"
#include "modules.h"

namespace {

const qap::LogModule& mod = qap::host::supporting_module;

// Travels on with a code a guarded library call returned. The guards check that the chain's head
// carries the code they caught, so a code without its own record gets one.
[[noreturn]] void raise_returned(qap_Ctx* ctx, const char* function, int line, int code) {
    qap_Err* head = qap_ctx_err(ctx);
    if (head != nullptr && qap_err_code(head) == code) qap::reraise(ctx, code);
    qap::raise(ctx, mod, function, line, code, head != nullptr ? qap_err_msg(head) : "");
}

}  // namespace

// Keystore files.

namespace {

[[noreturn]] void invalid_path(const char* function, qap_Ctx* ctx, const std::string& path,
                               const std::string& why) {
    qap::raise_because(ctx, qap::host::operations_module, function, __LINE__,
                       QAP_EXT_ERR_INVALID_PATH, "Invalid path " + path, why);
}

bool ends_with_xml(std::string_view name) {
    constexpr std::string_view ext = ".xml";
    if (name.size() <= ext.size()) return false;
    const std::string_view tail = name.substr(name.size() - ext.size());
    return std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace

const char* throw_on_bad_path(const char* function, qap_Ctx* ctx, const char* path) {
    if (path != nullptr && (std::strstr(path, "//") != nullptr || std::strchr(path, '\\'))) {
        invalid_path(function, ctx, path,
                     "keystoreFilePath must have a single \"/\" between its parts: no \"//\" and "
                     "no backslash.");
    }
    return path;
}

void throw_on_bad_keystore_name(const char* function, qap_Ctx* ctx, const char* path) {
    const std::string file = keystore_path(path);
    if (qap::platform::is_dangling_link(file.c_str())) {
        invalid_path(function, ctx, file,
                     file +
                         " is a link to a file that does not exist; a keystore is written only "
                         "to an existing keystore or to a new file that a path names itself.");
    }
    // A link is judged by the file it leads to, which is the one written.
    const std::string target = qap::platform::write_target(file.c_str());
    const std::string_view name = std::string_view(target).substr(target.find_last_of('/') + 1);
    if (!ends_with_xml(name) || name.find(':') != std::string_view::npos) {
        invalid_path(function, ctx, file,
                     "A keystore is written only to a file whose name ends in \".xml\" (in any "
                     "letter case) and holds no \":\"; " +
                         (target == file ? file + " does not."
                                         : file + " leads to " + target + ", which does not."));
    }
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
        const std::filesystem::path path = qap::platform::fs_path(p);
        std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        return (ec ? path : absolute).lexically_normal();
    };
    return normal(a) == normal(b);
}

qap::StringPtr read_keystore_file(qap_Ctx* ctx, const std::string& file) {
    // A file too large to load is refused before it is read into memory.
    std::error_code size_error;
    const std::uintmax_t size =
        std::filesystem::file_size(qap::platform::fs_path(file), size_error);
    if (!size_error && size > qap::xml_max_document_size) {
        qap::raise_because(ctx, mod, "reload_g_ks", __LINE__, QAP_LYX_ERR_LOAD, qap::xml_too_large,
                           "The keystore file " + file + " is " + std::to_string(size) +
                               " bytes long, more than the host reads (256 MiB); it is left as "
                               "it is.");
    }
    qap::StringPtr text;
    const int code = qap_fileload(qap::out(text), file.c_str());
    std::error_code ec;
    const bool missing = std::filesystem::status(qap::platform::fs_path(file), ec).type() ==
                         std::filesystem::file_type::not_found;
    if (code != 0 && code != QAP_ERR_FILESTAT && !missing) {
        const auto type = std::filesystem::status(qap::platform::fs_path(file), ec).type();
        const char* what = type == std::filesystem::file_type::directory ? "is a folder"
                           : type != std::filesystem::file_type::regular
                               ? "is not a regular file (a FIFO, device or socket)"
                               : "cannot be read";
        qap::raise_because(ctx, mod, "reload_g_ks", __LINE__, QAP_LYX_ERR_LOAD,
                           "Failed to load keystore file '" + file + "'",
                           "The keystore file " + file + " " + what + ".");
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
    qap::StringPtr text = read_keystore_file(ctx, file);
    if (digest != nullptr) *digest = text_digest(text.get());
    const int rc = qap_ks_load(ctx, qap::out(ks), std::move(text), nullptr);
    if (rc != 0) {
        if (qap_ctx_err(ctx) == nullptr || qap_err_code(qap_ctx_err(ctx)) != rc) {
            raise_returned(ctx, "reload_g_ks", __LINE__, rc);
        }
        std::string why = qap::innermost_cause(qap_ctx_err(ctx));
        if (!why.empty() && why.back() != '.') why += '.';
        qap::raise_restated(ctx, mod, "reload_g_ks", __LINE__,
                            "The keystore file " + file + " is not a keystore the host can load" +
                                (why.empty() ? std::string(".") : ": " + why));
    }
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
            qap::raise_because(ctx, mod, function, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                               "Keystore is locked by another process: " + file_,
                               "Another host process has been changing the keystore " + file_ +
                                   " for more than 10 seconds; try again once it is done.");
        case qap::platform::LockResult::cannot_open:
            break;
    }
    qap::raise_because(ctx, mod, function, __LINE__, QAP_ERR_FILEOPEN, failure,
                       "The folder of the keystore " + file_ +
                           " does not exist or cannot be written (the lock file " + lock_file +
                           " cannot be made there).");
}

void saveks(const char* function, qap_Ctx* ctx, qap_Keystore* ks, const KeystoreChange& change) {
    qap::StringPtr text;
    qape_ks_save(ctx, ks, qap::out(text));
    // Under the lock no other save of this keystore is under way: any temporary file of one is a
    // leftover of a process that ended in the middle of its save.
    qap::platform::remove_stale_temporaries(change.file().c_str());
    const int code = qap_filewrite(text.get(), change.file().c_str());
    if (code != 0) {
        qap::raise_because(ctx, mod, function, __LINE__, code, "saveks",
                           "The keystore file " + change.file() + " cannot be written.");
    }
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
