// Ownership of jansson values: every value is held from the statement that creates it, and every
// text jansson renders is released with jansson's own allocator.
#pragma once

#include <jansson.h>

#include "base/core/owned.h"

namespace qap::json {

// json_decref is static in jansson's header; a deleter with external linkage keeps the handle type
// the same in every translation unit.
inline void decref(json_t* value) {
    json_decref(value);
}
// Through jansson's current free function, which may wipe the text (see host/json_memory.h).
inline void free_text(char* text) {
    json_malloc_t allocate = nullptr;
    json_free_t release = nullptr;
    json_get_alloc_funcs(&allocate, &release);
    release(text);
}

}  // namespace qap::json

namespace qap {

using JsonPtr = Owned<json_t, json::decref>;
// A text made by json_dumps.
using JsonTextPtr = Owned<char, json::free_text>;

}  // namespace qap
