// The names of the request and export files beside the keystore file.
#include "request_files.h"

#include <algorithm>

#include "base/platform/platform.h"
#include "keystore_files.h"
#include "paths.h"

std::string getRequestFileName(const char* kspath) {
    return path_dir_file(qap::host::keystore_path(kspath)) + "request.req";
}

namespace qap::host {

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

}  // namespace qap::host
