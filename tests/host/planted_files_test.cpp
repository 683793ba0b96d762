// What a page can make the host write: a keystore only at a file whose name ends in ".xml", judged
// by the file a link leads to, and one-line values that stay one line. A refused pair leaves the
// folder exactly as it was (no keystore, lock, request, export file or folder), so that no file
// another program reads line by line (authorized_keys, a batch file in a Startup folder, a shell's
// start-up file) is ever planted with a page's text in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/host/host_session.h"
#include "tests/support/platform_faults.h"

namespace qap::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* password = "Correct-Horse-7";

// Every entry under `dir`, links not followed.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) found.insert(path_text(e.path()));
    return found;
}

std::string pair_params(const std::string& path, const std::string& name1,
                        const std::string& extra = "") {
    return R"({"keystoreFilePath":)" + json_quoted(path) + R"(,"name1":)" + json_quoted(name1) +
           R"(,"cuv":"51824753556","password":")" + password + "\"" + extra + "}";
}

struct Planting {
    const char* what;
    const char* name;  // the keystoreFilePath, in the session's folder
    std::function<void(const std::string& folder)> prepare;
    const char* posix_only = "";
};

void PrintTo(const Planting& p, std::ostream* out) {
    *out << p.what;
}

class PlantedFile : public ::testing::TestWithParam<Planting> {};

// The page's whole attempt: a request, then an insert with a legal name that would put a key line
// of its own into the file, with the export password.
TEST_P(PlantedFile, IsRefusedBeforeAnythingIsWritten) {
    const Planting& p = GetParam();
    if constexpr (qap::platform::is_windows) {
        if (*p.posix_only != '\0') GTEST_SKIP() << "POSIX only: " << p.posix_only;
    }
    HostSession session;
    const std::string folder = path_text(session.root()) + "/home/.ssh";
    fs::create_directories(fs_path(folder));
    if (p.prepare) p.prepare(folder);
    const std::set<std::string> before = entries(session.root());
    session.start();
    const std::string path = folder + "/" + p.name;
    EXPECT_EQ(without_detail(session.call("createRequest", "7", pair_params(path, "till-01"))),
              R"({"errorCode":4447,"errorMessage":)" + json_quoted("Invalid path " + path) + "}");
    session.call(
        "insertCredential", "8",
        R"({"keystoreFilePath":)" + json_quoted(path) +
            R"(,"requestId":"r","p7cbase64":"cA==","legalName":"Acme Pty Ltd\nssh-ed25519 AAAA",)"
            R"("sha1FingerPrint":")" +
            std::string(40, 'A') + R"(","password":")" + password + R"("})");
    session.expect_clean_exit();
    std::set<std::string> after = entries(session.root());
    // The host's own log, in the settings folder, is the only thing that may appear.
    std::erase_if(after,
                  [&](const std::string& e) { return e.starts_with(session.default_dir()); });
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedFile,
    ::testing::Values(Planting{"authorized_keys", "authorized_keys", nullptr},
                      Planting{"a batch file", "evil.bat", nullptr},
                      Planting{"a shell start-up file", ".bash_login", nullptr},
                      Planting{"xml before a stream name", "evil.bat:ks.xml", nullptr},
                      Planting{"xml as a folder", "ks.xml/", nullptr},
                      Planting{"a dangling link named xml", "ks.xml",
                               [](const std::string& folder) {
                                   fs::create_symlink(fs_path(folder + "/authorized_keys"),
                                                      fs_path(folder + "/ks.xml"));
                               },
                               "a symbolic link"},
                      Planting{"a link named xml to another file", "ks.xml",
                               [](const std::string& folder) {
                                   write_file(folder + "/known_hosts", "");
                                   fs::create_symlink(fs_path(folder + "/known_hosts"),
                                                      fs_path(folder + "/ks.xml"));
                               },
                               "a symbolic link"}),
    [](const ::testing::TestParamInfo<Planting>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The rule is about the name only: ".xml" in any letter case, and through a link to a keystore.
TEST(PlantedFiles, KeystoresOfAnyLetterCaseAndLinksToThemAreWritten) {
    HostSession session;
    const std::string folder = path_text(session.root()) + "/stores";
    fs::create_directories(fs_path(folder));
    session.start();
    enrol(session, EnrolOptions().in(folder + "/SHOP.XML"));
    std::string link = folder + "/SHOP.XML";
    if constexpr (!qap::platform::is_windows) {
        link = folder + "/current.xml";
        fs::create_symlink(fs_path(folder + "/SHOP.XML"), fs_path(link));
    }
    enrol(session, EnrolOptions().device("51824753556", "till-02").in(link));
    EXPECT_EQ(session.call("getCredentialCount", "5",
                           R"({"keystoreFilePath":)" + json_quoted(folder + "/SHOP.XML") + "}"),
              R"({"count":"2"})");
    session.expect_clean_exit();
    if constexpr (!qap::platform::is_windows) {
        EXPECT_TRUE(fs::is_symlink(fs_path(link))) << "the link was replaced";
    }
}

}  // namespace
}  // namespace qap::test
