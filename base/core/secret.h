// qap::Secret: bytes that must not outlive their use in memory (passwords taken from requests,
// derived passphrases, integrity keys, decrypted key bytes). Its storage is cleansed whenever it is
// released or moved to a larger block, so no path can forget a wipe; it keeps a terminating zero
// byte so that C interfaces can borrow it as text.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace qap {

// An allocator that cleanses every block before it is given back.
template <class T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <class U>
    explicit CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};

class Secret {
  public:
    Secret() { bytes_.push_back('\0'); }
    explicit Secret(std::string_view text) {
        bytes_.reserve(text.size() + 1);
        bytes_.assign(text.begin(), text.end());
        bytes_.push_back('\0');
    }

    const char* c_str() const { return bytes_.data(); }
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {bytes_.data(), size()}; }

    // Grows or shrinks the content to `n` bytes (new bytes zero).
    void resize(std::size_t n) {
        bytes_.pop_back();
        bytes_.resize(n, '\0');
        bytes_.push_back('\0');
    }

  private:
    std::vector<char, CleansingAllocator<char>> bytes_;
};

}  // namespace qap
