// Contract checks. A failed QAP_ASSERT is a programming error, never a reported error: it prints
// the condition and stops the process, in every build type.
#pragma once

namespace qap {
[[noreturn]] void assert_fail(const char* condition, const char* file, int line,
                              const char* function) noexcept;
}  // namespace qap

#define QAP_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::qap::assert_fail(#cond, __FILE__, __LINE__, __func__))
