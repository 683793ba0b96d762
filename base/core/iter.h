// qap_Iterator: a forward cursor over the values of a qap_List or over an array of pointers. It
// borrows what it walks.
#pragma once

#include <cstdint>

#include "base/core/lst.h"
#include "base/core/owned.h"

struct qap_Iterator;

qap_Iterator* qap_iter_create_lst(qap_List* lst);
qap_Iterator* qap_iter_create_arr(void* const* items, std::uint32_t count);
void* qap_iter_firstv(qap_Iterator* it);
void* qap_iter_nextv(qap_Iterator* it);
qap_Iterator* qap_iter_free(qap_Iterator* it);

namespace qap {
using IteratorPtr = Owned<qap_Iterator, qap_iter_free>;
}
