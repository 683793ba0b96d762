// Cryptography helpers of the base library (module "crypto"): random identifiers and salts.
#pragma once

#include <optional>
#include <string>

struct qap_Ctx;

// Module set-up (once): registers module "crypto" and sets up the OpenSSL version shim.
int qap__crypto_init();
void qap__crypto_deinit();

// 16 random bytes as 36 characters, 8-4-4-4-12 lower-case hexadecimal digits separated by "-".
// Absent when the random generator cannot be seeded. The context is not consulted.
std::optional<std::string> qap_new_pseudo_guid(qap_Ctx* ctx);
// 20 random bytes, Base64 on one line: 28 characters ending in "=". Absent as above.
std::optional<std::string> qap_new_salt(qap_Ctx* ctx);
