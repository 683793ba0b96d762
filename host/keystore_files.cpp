// The keystore file (keystore_files.h).
#include "keystore_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/xml/xml.h"
#include "host/errors.h"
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

namespace qap::host {

std::string keystore_path(const char* path) {
    if (path != nullptr) return path;
    const char* def = qap_lyx_default_kspath();
    QAP_ASSERT(def != NULL);
    return def;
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

}  // namespace qap::host

const char* throw_on_bad_path(const char* function, qap_Ctx* ctx, const char* path) {
    if (path != nullptr && (std::strstr(path, "//") != nullptr || std::strchr(path, '\\'))) {
        invalid_path(function, ctx, path,
                     "keystoreFilePath must have a single \"/\" between its parts: no \"//\" and "
                     "no backslash.");
    }
    return path;
}

void throw_on_bad_keystore_name(const char* function, qap_Ctx* ctx, const char* path) {
    const std::string file = qap::host::keystore_path(path);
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

void reload_g_ks(qap_Ctx* ctx, qap::host::KeystoreSlots& slots, const char* path,
                 std::optional<std::string>* digest) {
    slots.g_crs.clear();
    slots.g_cr = nullptr;
    slots.g_ks.reset();
    slots.g_ks_path.clear();
    std::string file = qap::host::keystore_path(path);
    qap::StringPtr text = qap::host::read_keystore_file(ctx, file);
    if (digest != nullptr) *digest = qap::host::text_digest(text.get());
    const int rc = qap_ks_load(ctx, qap::out(slots.g_ks), std::move(text), nullptr);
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
    slots.g_ks_path = std::move(file);
}

void saveks(const char* function, qap_Ctx* ctx, qap_Keystore* ks,
            const qap::host::KeystoreChange& change) {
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
