// The one place that stops the process on a broken contract.
#include "base/core/assert.h"

#include <cstdio>
#include <cstdlib>

namespace qap {

void assert_fail(const char* condition, const char* file, int line, const char* function) noexcept {
    // stdout carries the host's reply frames; the report goes to stderr.
    std::fprintf(stderr, "Assertion failed: %s, function %s, file %s, line %d\n", condition,
                 function, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qap
