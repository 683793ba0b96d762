// Fuzz target: the host's preference file.
//
// Each input is written as "config.json" in the sandbox and read by `load_pref_file`, which
// parses it and applies the members it accepts to the host settings; the settings are then logged
// as the "init" operation logs them. The rest of the settings step (error codes, configuration,
// log file) runs once per process in the host and cannot be repeated here. Checked: an object comes
// back exactly when the status says the file was loaded, and the log levels stay within 1 to 8
// whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/err/ctx.h"
#include "fuzz/sandbox.h"
#include "host/settings.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qap::fuzz::enter_sandbox(argc, argv);
    qap::fuzz::start_libraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qap_Ctx* ctx = qap::fuzz::start_libraries();
    const std::string dir = qap::fuzz::sandbox_dir();
    {
        std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qap::host::Settings settings;
    const qap::JsonPtr config = load_pref_file(settings, dir.c_str(), ctx);
    // A caught parse error stays on the context until the next operation clears it.
    qap_ctx_err_clear(ctx);
    log_settings(settings, "fuzz", ctx);

    const std::string status = bootstrap_msg(settings) != nullptr ? bootstrap_msg(settings) : "";
    const std::string loaded = "Loaded config: " + dir + "/config.json";
    if ((config != nullptr) != (status == loaded)) {
        qap::fuzz::fail("status \"%s\" with%s an object", status.c_str(), config ? "" : "out");
    }
    if (config && !json_is_object(config.get())) qap::fuzz::fail("the preferences are no object");
    for (const int level : {settings.log_level, settings.log_sdklevel}) {
        if (level < 1 || level > 8) qap::fuzz::fail("log level %d", level);
    }
    return 0;
}
