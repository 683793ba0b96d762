// The fuzz targets' sandbox, start-up and request check.
#include "fuzz/sandbox.h"

#include <jansson.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/cfg/si.h"
#include "base/lib/lib.h"
#include "host/json.h"
#include "host/operation_table.h"
#include "keystore/lib.h"

namespace qap::fuzz {

namespace {

namespace fs = std::filesystem;

// The host writes its log, at the most detailed level of every module, into the sandbox (the host
// writes only regular files); trim_host_log keeps a long run from filling the disk.
constexpr const char* log_name = "host.log";
constexpr std::uintmax_t log_limit = std::uintmax_t{64} << 20;

std::string sandbox;

// Removes the sandbox when the process ends normally; a crashed run leaves it for inspection.
struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        if (!sandbox.empty()) fs::remove_all(sandbox, ec);
    }
} cleanup;

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write %s", path.c_str());
}

// Flags of the fuzzer that name a file or folder.
constexpr const char* path_flags[] = {"-dict=", "-artifact_prefix=", "-exact_artifact_path="};

std::string absolute_argument(const std::string& arg, const fs::path& base) {
    for (const char* flag : path_flags) {
        const std::size_t n = std::strlen(flag);
        if (arg.compare(0, n, flag) == 0 && arg.size() > n) {
            std::string value = arg.substr(n);
            // A prefix may end in "/" or be a file-name prefix; both stay what they were.
            const std::string made =
                fs::path(value).is_absolute() ? value : (base / value).string();
            return flag + made;
        }
    }
    if (arg.empty() || arg[0] == '-' || fs::path(arg).is_absolute()) return arg;
    return (base / arg).string();
}

void absolutize(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    const fs::path base = fs::current_path();
    bool has_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        has_prefix = has_prefix || arg.rfind("-artifact_prefix=", 0) == 0;
        texts.push_back(i == 0 ? arg : absolute_argument(arg, base));
    }
    if (!has_prefix) texts.push_back("-artifact_prefix=" + base.string() + "/");
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();
}

}  // namespace

void fail(const char* format, ...) {
    std::fputs("fuzz property failed: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void enter_sandbox(int* argc, char*** argv) {
    if (!sandbox.empty()) return;
    absolutize(argc, argv);
    std::string templ = (fs::temp_directory_path() / "qapfuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("cannot create the sandbox");
    sandbox = templ;
    const fs::path root(sandbox);
    const fs::path appdata = root / "appdata";
    // The keystore library's default folder under the application data.
    const fs::path data_dir = appdata / "QAPDUN";
    const fs::path work = root / "work";
    for (const fs::path& dir : {data_dir, work, root / "home"}) fs::create_directories(dir);
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    const std::string preferences =
        R"({"log_path":")" + (root / log_name).string() + R"(","log_sdklevel":8})";
    write_file(data_dir / "config.json", preferences);
    write_file(work / "config.json", preferences);
#ifdef QAP_FUZZ_KEYSTORE
    fs::copy_file(QAP_FUZZ_KEYSTORE, data_dir / "keystore.xml");
#endif
    if (::chdir(work.c_str()) != 0) fail("cannot enter %s", work.c_str());
}

void forget_password_guesses() {
    if (sandbox.empty()) return;
    std::error_code ec;
    fs::remove(fs::path(sandbox) / "appdata" / "QAPDUN" / "password-guesses", ec);
}

void trim_host_log() {
    if (sandbox.empty()) return;
    std::error_code ec;
    const fs::path log = fs::path(sandbox) / log_name;
    // The host appends, so the next entry starts the file again.
    if (fs::file_size(log, ec) > log_limit) fs::resize_file(log, 0, ec);
}

const std::string& sandbox_dir() {
    if (sandbox.empty()) fail("the sandbox was not made");
    return sandbox;
}

qap_Ctx* start_libraries() {
    static CtxPtr ctx;
    if (ctx) return ctx.get();
    qap_si_set("qaplyxbe", "QAPDUN qaplyxbe.", "3.1.2", "fuzz build",
               "0000000000000000000000000000000000000000");
    qap_ctx_create(out(ctx));
    if (qap_base_init(ctx.get(), 65535) != 0) fail("base library start-up failed");
    const std::string data = sandbox_dir() + "/appdata";
    if (qap_lyx_init_ex(ctx.get(), 65535, data.c_str()) != 0) fail("keystore start-up failed");
    return ctx.get();
}

bool request_allowed(const char* text) {
    json_error_t error;
    const JsonPtr request(json_loads(text, 0, &error));
    if (!request) return true;
    const json_t* operation = json_object_get(request.get(), "operation");
    const char* id = json_string_value(json_object_get(operation, "id"));
    // The host reads the id's leading number as strtol does.
    if (id != nullptr && std::strtol(id, nullptr, 10) == qap::host::destroy_op) return false;
    const json_t* params = json_object_get(request.get(), "params");
    const char* path = json_string_value(json_object_get(params, "keystoreFilePath"));
    if (path == nullptr) return true;
    return path[0] != '/' && std::string_view(path).find("..") == std::string_view::npos;
}

}  // namespace qap::fuzz
