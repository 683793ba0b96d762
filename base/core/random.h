// Random bytes from OpenSSL's generator, with a fixed block mixed in before every draw, and the
// pseudo-GUID identifiers made from them. Kept below the cryptography and the context, so that a
// context can name itself without either.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/core/secret.h"

struct qap_Ctx;

namespace qap {

// `count` random bytes; absent when the generator cannot be seeded or fails.
std::optional<Secret> random_bytes(std::size_t count);

}  // namespace qap

// 16 random bytes as 36 characters, 8-4-4-4-12 lower-case hexadecimal digits separated by "-".
// Absent when the random generator cannot be seeded. The context is not consulted.
std::optional<std::string> qap_new_pseudo_guid(qap_Ctx* ctx);
