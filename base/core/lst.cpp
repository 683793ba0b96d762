// Keyed lists (module "lst").
#include "base/core/lst.h"

#include <list>
#include <optional>
#include <string>

struct qap_ListNode {
    std::optional<std::string> key;
    void* value = nullptr;
    const void* valueconst = nullptr;
    bool isdeleted = false;
    qap_List* lst = nullptr;
    std::list<qap_ListNode>::iterator self;
};

struct qap_List {
    int count = 0;
    std::list<qap_ListNode> nodes;  // live and deleted, in insertion order
};

namespace {

qap_ListNode* add_node(qap_List* lst, const char* key, void* value, const void* valueconst) {
    QAP_ASSERT(lst != NULL);
    if (key != nullptr && qap_lst_find(lst, key) != nullptr) return nullptr;
    qap_ListNode& node = lst->nodes.emplace_back();
    if (key != nullptr) node.key = key;
    node.value = value;
    node.valueconst = valueconst;
    node.lst = lst;
    node.self = std::prev(lst->nodes.end());
    ++lst->count;
    return &node;
}

const qap_ListNode* live(const qap_ListNode* node) {
    if (node != nullptr) QAP_ASSERT(!node->isdeleted);
    return node;
}

}  // namespace

qap_List* qap_lst_create(qap_List** lst) {
    QAP_ASSERT_EMPTY_OUT(lst);
    *lst = std::make_unique<qap_List>().release();
    return *lst;
}

qap_List* qap_lst_free(qap_List* lst) {
    delete lst;
    return nullptr;
}

void qap_lst_clear(qap_List* lst) {
    if (lst == nullptr) return;
    lst->nodes.clear();
    lst->count = 0;
}

int qap_lst_count(const qap_List* lst) {
    QAP_ASSERT(lst != NULL);
    return lst->count;
}

qap_ListNode* qap_lst_add(qap_List* lst, const char* key, void* value) {
    return add_node(lst, key, value, nullptr);
}

qap_ListNode* qap_lst_addconst(qap_List* lst, const char* key, const void* text) {
    return add_node(lst, key, nullptr, text);
}

qap_ListNode* qap_lst_find(qap_List* lst, const char* key) {
    QAP_ASSERT(lst != NULL);
    if (key == nullptr) return nullptr;
    for (qap_ListNode& node : lst->nodes) {
        if (!node.isdeleted && node.key && *node.key == key) return &node;
    }
    return nullptr;
}

qap_ListNode* qap_lst_next(qap_List* lst, qap_ListNode* node) {
    QAP_ASSERT(lst != NULL);
    auto it = node == nullptr ? lst->nodes.begin() : std::next(node->self);
    for (; it != lst->nodes.end(); ++it) {
        if (!it->isdeleted) return &*it;
    }
    return nullptr;
}

const char* qap_lst_key(const qap_ListNode* node) {
    return live(node) && node->key ? node->key->c_str() : nullptr;
}

void* qap_lst_value(const qap_ListNode* node) {
    return live(node) ? node->value : nullptr;
}

const void* qap_lst_valueconst(const qap_ListNode* node) {
    return live(node) ? node->valueconst : nullptr;
}

const void* qap_lst_valueorconst(const qap_ListNode* node) {
    if (live(node) == nullptr) return nullptr;
    return node->value != nullptr ? node->value : node->valueconst;
}

void qap_lst_setvalue(qap_ListNode* node, void* value) {
    if (live(node) != nullptr) node->value = value;
}

void qap_lst_setvalueconst(qap_ListNode* node, const void* text) {
    if (live(node) != nullptr) node->valueconst = text;
}

void qap_lst_delete(qap_ListNode* node) {
    if (node == nullptr) return;
    QAP_ASSERT(!node->isdeleted);
    QAP_ASSERT(node->lst != NULL);
    node->isdeleted = true;
    --node->lst->count;
    node->value = nullptr;
    node->valueconst = nullptr;
    node->key.reset();
}
