// Ownership of jansson values: every value is held from the statement that creates it, and every
// text jansson renders is released with jansson's own allocator.
#pragma once

#include <jansson.h>

#include <cstdlib>

#include "base/core/owned.h"

namespace qap::json {

// json_decref is static in jansson's header; a deleter with external linkage keeps the handle type
// the same in every translation unit.
inline void decref(json_t* value) {
    json_decref(value);
}
inline void free_text(char* text) {
    std::free(text);
}

}  // namespace qap::json

namespace qap {

using JsonPtr = Owned<json_t, json::decref>;
// A text made by json_dumps.
using JsonTextPtr = Owned<char, json::free_text>;

}  // namespace qap
