// The trace file.
#include "host/trace.h"

#include <cstdio>
#include <cstring>

#include "base/platform/platform.h"
#include "sformat.h"

namespace qap::host {

void Trace::create(int logid) {
    logid_ = logid;
    name_ = "wq-" + std::to_string(logid) + ".log";
    std::FILE* f = qap::platform::open_write(name_.c_str(), true);
    if (f == nullptr) return;
    std::fclose(f);
    enabled_ = true;
}

int Trace::log_msg(const char* tag, const char* text, std::uint32_t length) const {
    if (length == 0 && text != nullptr) length = static_cast<std::uint32_t>(std::strlen(text));
    const std::string header = sformat("%s (%d) %04X %04u", tag, logid_, length, length);
    if (!enabled_) return 0;
    std::FILE* f = qap::platform::open_write(name_.c_str(), false);
    if (f == nullptr) return 0;
    std::fprintf(f, "%s %s", "log_msg: ", header.c_str());
    if (text != nullptr && *text != '\0') std::fprintf(f, " [%s]", text);
    std::fputc('\n', f);
    std::fflush(f);
    std::fclose(f);
    return 1;
}

}  // namespace qap::host
