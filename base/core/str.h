// qap_String: a byte string with an explicit length that owns its bytes or borrows text owned by
// someone else, optionally flagged as zero-terminated, with a piece list for building a text by
// appending without reallocating on every piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/owned.h"
#include "base/core/secret.h"

struct qap_String;

// Creation into an empty output handle. The owning forms take the bytes; `value` stays absent
// when no buffer is given.
qap_String* qap_str_create(qap_String** obj, std::string buffer, int iscstr);
qap_String* qap_str_create(qap_String** obj);
qap_String* qap_str_createconst(qap_String** obj, const char* text, std::uint32_t len, int iscstr);
// A string whose bytes are a secret (decrypted key material): they stay in the cleansing storage
// of qap::Secret for the string's whole life. Copies made by qap_str_dup are held the same way.
qap_String* qap_str_createsecret(qap_String** obj, qap::Secret bytes, int iscstr);
void qap_str_set(qap_String* str, std::string buffer, int iscstr);
void qap_str_setconst(qap_String* str, const char* text, std::uint32_t len, int iscstr);
// Releases the string (owned bytes are wiped first); accepts absent; returns absent.
qap_String* qap_str_free(qap_String* str);

// Overwrites the owned bytes with `fill` (does nothing for absent or constant strings).
void qap_str_init(qap_String* str, unsigned char fill);

qap_String* qap_str_dup(qap_String** out, const qap_String* src);
qap_String* qap_str_dup2(qap_String** str, const qap_String* src, int forcecstr);

const char* qap_str_value(const qap_String* str);
std::uint32_t qap_str_len(const qap_String* str);
int qap_str_isnullorempty(const qap_String* str);
int qap_str_iscstr(const qap_String* str);
void qap_str_setformat(qap_String* str, std::int32_t format);
std::int32_t qap_str_type(const qap_String* str);

// Hands the owned bytes to the caller; the string is empty afterwards. Absent for an absent or
// constant string, and for a secret one, whose bytes never leave their cleansing storage.
std::optional<std::string> qap_str_valueasowner(qap_String* str);

int qap_str_eq(const qap_String* a, const qap_String* b);
int qap_str_eqv(const qap_String* str, const char* text);
std::optional<std::string> qap_str_cstr(const qap_String* str);

// Appends a borrowed piece; the text (and the current value) must stay valid until
// qap_str_add_complete joins the pieces. Not for a secret string.
void qap_str_add(qap_String* str, const char* text);
void qap_str_add_complete(qap_String* str);

namespace qap {

using StringPtr = Owned<qap_String, qap_str_free>;

// The bytes of a string (empty for absent).
std::string_view view(const qap_String* str) noexcept;

// A new owning string holding a copy of `bytes`, flagged zero-terminated.
StringPtr make_string(std::string_view bytes);

}  // namespace qap
