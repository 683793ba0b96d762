// Ownership of C handles: a C free function becomes a unique_ptr deleter, so a handle is owned from
// the statement that creates it. Also the adaptor that lets a create-into-output-handle function
// fill a unique_ptr directly.
#pragma once

#include <memory>

#include "base/core/assert.h"

namespace qap {

template <auto Fn>
struct FreeFn {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p != nullptr) Fn(p);
    }
};

template <class T, auto Fn>
using Owned = std::unique_ptr<T, FreeFn<Fn>>;

// auto bio = owned<BIO_free_all>(BIO_new(BIO_s_mem()));
template <auto Fn, class T>
Owned<T, Fn> owned(T* p) noexcept {
    return Owned<T, Fn>(p);
}

// Passes a unique_ptr as the `T** out` of a creating function. The handle must be empty; whatever
// the function stored is owned by the unique_ptr afterwards, also when the function raised after
// storing a partly built object.
template <class P>
class OutPtr {
  public:
    explicit OutPtr(P& target) noexcept : target_(target) { QAP_ASSERT(!target_); }
    ~OutPtr() { target_.reset(raw_); }
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;
    operator typename P::pointer *() noexcept { return &raw_; }

  private:
    P& target_;
    typename P::pointer raw_ = nullptr;
};

template <class P>
OutPtr<P> out(P& target) noexcept {
    return OutPtr<P>(target);
}

}  // namespace qap
