// Forward cursors (module "iter").
#include "base/core/iter.h"

#include <memory>

struct qap_Iterator {
    bool islist = false;
    qap_List* list = nullptr;
    qap_ListNode* node = nullptr;
    void* const* items = nullptr;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
};

qap_Iterator* qap_iter_create_lst(qap_List* lst) {
    if (lst == nullptr) return nullptr;
    auto it = std::make_unique<qap_Iterator>();
    it->islist = true;
    it->list = lst;
    return it.release();
}

qap_Iterator* qap_iter_create_arr(void* const* items, std::uint32_t count) {
    if (items == nullptr) return nullptr;
    auto it = std::make_unique<qap_Iterator>();
    it->items = items;
    it->count = count;
    return it.release();
}

void* qap_iter_firstv(qap_Iterator* it) {
    if (it == nullptr) return nullptr;
    if (it->islist) {
        it->node = qap_lst_next(it->list, nullptr);
        return qap_lst_value(it->node);
    }
    it->index = 0;
    return it->count == 0 ? nullptr : it->items[0];
}

void* qap_iter_nextv(qap_Iterator* it) {
    if (it == nullptr) return nullptr;
    if (it->islist) {
        if (it->node == nullptr) return nullptr;
        it->node = qap_lst_next(it->list, it->node);
        return qap_lst_value(it->node);
    }
    if (it->index < it->count) ++it->index;
    return it->index < it->count ? it->items[it->index] : nullptr;
}

qap_Iterator* qap_iter_free(qap_Iterator* it) {
    delete it;
    return nullptr;
}
