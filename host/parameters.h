// Reading JSON texts of requests and settings: the object a text holds and its members. The readers
// raise on the context with library "qaplyxbe" and module "supporting".
#pragma once

#include <jansson.h>

#include <optional>

#include "base/core/secret.h"
#include "base/err/ctx.h"
#include "host/json.h"

// The object a JSON text holds; 4446 "JSON: %s position %d" when the text is absent, does not parse
// or holds something else, with `expected` (what the text must be, in a sentence) in its cause.
qap::JsonPtr load_params(const char* function, qap_Ctx* ctx, const char* text,
                         const char* expected = nullptr);

enum ParamMode : int {
    PARAM_REQUIRED = 0,  // absent or not a string: 4000 with the key as message
    PARAM_OPTIONAL = 1,  // absent or not a string: absent
    PARAM_OR_EMPTY = 2,  // absent or not a string: ""
};
// The string value of member `key` (borrowed from `object`).
const char* get_param(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                      int mode);
// The integer value of member `key`; absent, not an integer or outside int: -1 when optional,
// else 4000 with the key as message.
int get_param_int(const char* function, qap_Ctx* ctx, const json_t* object, const char* key,
                  bool optional);
// The compact text of member `key` when it is an object. A Secret, because the parameters of a
// request may hold a password.
std::optional<qap::Secret> get_json_dump(const json_t* object, const char* key);
// Both absent, or both present and equal.
bool str_same(const char* a, const char* b);
