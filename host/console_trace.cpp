// The console trace.
#include "console_trace.h"

#include <cstdio>

namespace qap::host {

namespace {

constexpr std::size_t console_rule = 52;

}  // namespace

void console_header(const HostState& s, std::size_t length, const std::string& text) {
    std::fprintf(stderr, "\n%s\n", std::string(console_rule, '*').c_str());
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), -1,
                 static_cast<unsigned>(length), text.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '.').c_str());
}

void console_operation(int op, const char* opname) {
    std::fprintf(stderr, "TRACEIT: %d %s\n", op, opname);
}

void console_footer(const HostState& s, int rc, const std::string& reply) {
    std::fprintf(stderr, "client=%s: (%d) %u [%s]\n", s.g_id.c_str(), rc,
                 static_cast<unsigned>(reply.size()), reply.c_str());
    std::fprintf(stderr, "%s\n", std::string(console_rule, '*').c_str());
    std::fflush(stderr);
}

}  // namespace qap::host
