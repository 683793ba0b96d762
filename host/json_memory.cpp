// Jansson's allocation functions for the host (json_memory.h): plain malloc, and a free that wipes
// the whole block first.
#include "host/json_memory.h"

#include <jansson.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>

#include "base/platform/platform.h"

namespace {

void* allocate(std::size_t size) {
    return std::malloc(size);
}

void wipe_and_free(void* block) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, qap::platform::heap_block_size(block));
    std::free(block);
}

}  // namespace

namespace qap::host {

void wipe_json_memory_on_free() {
    json_set_alloc_funcs(allocate, wipe_and_free);
}

}  // namespace qap::host
