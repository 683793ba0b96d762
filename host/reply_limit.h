// The size limit on replies: both browsers drop a reply frame over 1,048,576 bytes and tell the
// extension only that something failed, so a reply that would pass it is replaced by an error reply
// that gives its size and says what to ask for instead.
#pragma once

#include <cstddef>
#include <string>

namespace qap::host {

// The largest reply, in bytes of JSON text, that the browsers pass on to an extension.
inline constexpr std::size_t max_reply_size = 1048576;

// The error reply (code 4449) for a reply of `size` bytes to operation `op`, which is too large to
// be sent; its detail fits the operation.
std::string oversize_reply(std::size_t size, int op);

}  // namespace qap::host
