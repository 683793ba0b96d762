// qap_List: a keyed list in insertion order. Keys are unique among live nodes; deletion is lazy
// (a deleted node stays linked but hidden, so a walk may delete the node it stands on and go on).
// The list owns its nodes and key copies, never the values in either slot.
#pragma once

#include "base/core/owned.h"

struct qap_List;
struct qap_ListNode;

qap_List* qap_lst_create(qap_List** lst);
qap_List* qap_lst_free(qap_List* lst);
void qap_lst_clear(qap_List* lst);
int qap_lst_count(const qap_List* lst);

// Appends a node; absent (and nothing changes) when a live node already has `key`.
qap_ListNode* qap_lst_add(qap_List* lst, const char* key, void* value);
qap_ListNode* qap_lst_addconst(qap_List* lst, const char* key, const void* text);
qap_ListNode* qap_lst_find(qap_List* lst, const char* key);
// The first live node after `node`, or the first live node when `node` is absent.
qap_ListNode* qap_lst_next(qap_List* lst, qap_ListNode* node);

const char* qap_lst_key(const qap_ListNode* node);
void* qap_lst_value(const qap_ListNode* node);
const void* qap_lst_valueconst(const qap_ListNode* node);
const void* qap_lst_valueorconst(const qap_ListNode* node);
void qap_lst_setvalue(qap_ListNode* node, void* value);
void qap_lst_setvalueconst(qap_ListNode* node, const void* text);
void qap_lst_delete(qap_ListNode* node);

namespace qap {
using ListPtr = Owned<qap_List, qap_lst_free>;
}
