// Paths of the files the host writes.
#include "paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/platform/platform.h"

std::string path_dir_file(std::string_view path) {
    const std::size_t last = path.find_last_of(":/\\");
    return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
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

namespace qap::host {

bool same_path(const std::string& a, const std::string& b) {
    auto normal = [](const std::string& p) {
        std::error_code ec;
        const std::filesystem::path path = qap::platform::fs_path(p);
        std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        return (ec ? path : absolute).lexically_normal();
    };
    return normal(a) == normal(b);
}

}  // namespace qap::host
