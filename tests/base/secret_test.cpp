// qap::Secret gives back no block that still holds its bytes: observed through an upstream
// allocator that inspects every block the cleansing allocator releases.
#include "base/core/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace {

struct Blocks {
    std::size_t allocated = 0;
    std::size_t released = 0;
    std::size_t released_dirty = 0;  // released with a byte other than zero
};

Blocks& blocks() {
    static Blocks seen;
    return seen;
}

// Hands out blocks from std::allocator and looks at each one as it comes back.
template <class T>
struct InspectingAllocator {
    using value_type = T;
    InspectingAllocator() = default;
    template <class U>
    explicit InspectingAllocator(const InspectingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        ++blocks().allocated;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++blocks().released;
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) {
            ++blocks().released_dirty;
        }
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const InspectingAllocator<U>&) const noexcept {
        return true;
    }
};

using InspectedSecret = qap::BasicSecret<qap::CleansingAllocator<char, InspectingAllocator<char>>>;

TEST(Secret, GrowingReplacingAndReleasingLeaveOnlyCleansedBlocks) {
    blocks() = {};
    {
        InspectedSecret secret(std::string_view("correct horse battery staple"));
        EXPECT_EQ(secret.view(), "correct horse battery staple");
        secret.resize(4096);  // moves to a larger block
        EXPECT_GE(blocks().released, 1u);
        EXPECT_EQ(secret.size(), 4096u);
        EXPECT_EQ(secret.c_str()[28], '\0');  // grown bytes are zero

        InspectedSecret other(std::string_view("Tr0ub4dor&3"));
        secret = std::move(other);  // the replaced block goes back
        EXPECT_EQ(secret.view(), "Tr0ub4dor&3");
        secret.resize(3);
        EXPECT_STREQ(secret.c_str(), "Tr0");
    }
    EXPECT_GE(blocks().allocated, 3u);
    EXPECT_EQ(blocks().released, blocks().allocated);
    EXPECT_EQ(blocks().released_dirty, 0u);
}

}  // namespace
