// A temporary directory for one test, removed with everything in it afterwards, and reading and
// writing whole files by their UTF-8 paths.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include "base/platform/platform.h"

namespace qap::test {

// A path's UTF-8 text with "/" between its parts: what the host takes and reports on every
// platform.
using qap::platform::fs_path;
using qap::platform::path_text;

class TempDir {
  public:
    TempDir() : path_(make()) {}
    ~TempDir() {
        std::error_code ec;
        // Restore write access first, so that tests that made folders read-only still clean up.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder's own path as the host takes it.
    std::string text() const { return path_text(path_); }
    std::string file(const std::string& name) const { return path_text(path_ / fs_path(name)); }

  private:
    // A new folder "qaptest-XXXXXX" in the system's temporary folder (GetTempPathW on Windows),
    // readable by its owner only.
    static std::filesystem::path make() {
#ifdef _WIN32
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device source;
        std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "qaptest-";
            for (int i = 0; i < 6; ++i) name += letters[pick(source)];
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) return base / name;
        }
        std::abort();
#else
        std::string templ = (std::filesystem::temp_directory_path() / "qaptest-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        return templ;
#endif
    }

    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace qap::test
