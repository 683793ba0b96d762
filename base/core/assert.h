// Contract checks. A failed QAP_ASSERT is a programming error, never a reported error: it prints
// the condition and stops the process, in every build type.
#pragma once

namespace qap {
[[noreturn]] void assert_fail(const char* condition, const char* file, int line,
                              const char* function) noexcept;

namespace detail {
template <class T>
T* present(T* handle, const char* condition, const char* file, int line,
           const char* function) noexcept {
    if (handle == nullptr) assert_fail(condition, file, line, function);
    return handle;
}
}  // namespace detail
}  // namespace qap

#define QAP_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::qap::assert_fail(#cond, __FILE__, __LINE__, __func__))

// The contract of a function that creates into an output handle: the handle is present and empty.
// The condition prints with the handle as the caller spells it: "(obj) != NULL && *(obj) == NULL".
#define QAP_ASSERT_EMPTY_OUT(out) QAP_ASSERT((out) != NULL && *(out) == NULL)

// `handle` itself, which must be present: the contract of a function that takes an object. The
// condition prints with the handle as the caller spells it ("err != NULL"), as QAP_ASSERT would.
#define QAP_PRESENT(handle) \
    (::qap::detail::present((handle), #handle " != NULL", __FILE__, __LINE__, __func__))
