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

// An allocator that cleanses every block before it gives it back to `Upstream`.
template <class T, class Upstream = std::allocator<T>>
struct CleansingAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other =
            CleansingAllocator<U,
                               typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };
    CleansingAllocator() = default;
    template <class U, class V>
    explicit CleansingAllocator(const CleansingAllocator<U, V>&) noexcept {}
    T* allocate(std::size_t n) { return Upstream().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        Upstream().deallocate(p, n);
    }
    template <class U, class V>
    bool operator==(const CleansingAllocator<U, V>&) const noexcept {
        return true;
    }
};

// The container over a cleansing allocator; code uses qap::Secret.
template <class Allocator>
class BasicSecret {
  public:
    BasicSecret() { bytes_.push_back('\0'); }
    explicit BasicSecret(std::string_view text) {
        bytes_.reserve(text.size() + 1);
        bytes_.assign(text.begin(), text.end());
        bytes_.push_back('\0');
    }
    // `size` zero bytes, for a C interface to fill.
    explicit BasicSecret(std::size_t size) : bytes_(size + 1, '\0') {}

    const char* c_str() const { return bytes_.data(); }
    char* data() { return bytes_.data(); }
    // The bytes as the unsigned buffer C cryptography takes.
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
    const unsigned char* bytes() const {
        return reinterpret_cast<const unsigned char*>(bytes_.data());
    }
    std::size_t size() const { return bytes_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {bytes_.data(), size()}; }

    // Grows or shrinks the content to `n` bytes (new bytes zero).
    void resize(std::size_t n) {
        bytes_.resize(n + 1, '\0');
        bytes_[n] = '\0';
    }

  private:
    std::vector<char, Allocator> bytes_;
};

using Secret = BasicSecret<CleansingAllocator<char>>;

}  // namespace qap
