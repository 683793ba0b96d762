/*
 * Checks a list of keyed values and the cursors that step over arrays and lists. Each list test
 * starts from its own empty list and works through the node pointers that adding returns. A
 * deleted node drops out of the count, the lookups and the walk, yet its pointer still tells the
 * walk where to go on. Broken preconditions abort, so those cases are death tests: the call runs
 * in a child process and the parent's objects stay as they were.
 */
#include "base/core/lst.h"
#include "base/core/iter.h"

#include <gtest/gtest.h>

namespace {

qap::ListPtr make_list() {
    // The handle must start empty, since qap_lst_create aborts on one that already holds a list.
    qap::ListPtr l;
    qap_lst_create(qap::out(l));
    return l;
}

TEST(List, DuplicateLiveKeyRefusedUntilDeleted) {
    auto l = make_list();
    int p = 1, q = 2;
    qap_ListNode* first = qap_lst_add(l.get(), "a", &p);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qap_lst_add(l.get(), "a", &q), nullptr);
    EXPECT_EQ(qap_lst_count(l.get()), 1);
    qap_lst_delete(first);
    EXPECT_EQ(qap_lst_count(l.get()), 0);
    EXPECT_EQ(qap_lst_find(l.get(), "a"), nullptr);
    qap_ListNode* again = qap_lst_add(l.get(), "a", &q);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qap_lst_count(l.get()), 1);
    // Getting &q shows that the lookup passes over the deleted node, which had the same key and
    // held &p.
    EXPECT_EQ(qap_lst_value(qap_lst_find(l.get(), "a")), &q);
    EXPECT_EQ(qap_lst_next(l.get(), nullptr), again);  // the deleted node is skipped
}

TEST(List, AbsentKeysCoexistAndAreNeverFound) {
    auto l = make_list();
    int v = 0;
    ASSERT_NE(qap_lst_add(l.get(), nullptr, &v), nullptr);
    // A second null key is accepted where a second "a" was refused, so the duplicate check applies
    // only to real keys.
    ASSERT_NE(qap_lst_addconst(l.get(), nullptr, "c"), nullptr);
    EXPECT_EQ(qap_lst_count(l.get()), 2);
    EXPECT_EQ(qap_lst_find(l.get(), nullptr), nullptr);
}

TEST(List, WalkInInsertionOrderAndDeleteWhileWalking) {
    auto l = make_list();
    const char* keys[] = {"k1", "k2", "k3", "k4"};
    for (const char* k : keys) qap_lst_addconst(l.get(), k, k);
    std::vector<std::string> seen;
    for (qap_ListNode* n = qap_lst_next(l.get(), nullptr); n != nullptr;
         n = qap_lst_next(l.get(), n)) {
        seen.push_back(static_cast<const char*>(qap_lst_valueorconst(n)));
        // The size is 2 at k2 and 4 at k4, so a middle node and the last one go; next from the
        // deleted k4 must give null to end the loop.
        if (seen.size() % 2 == 0) qap_lst_delete(n);  // delete the node we stand on, go on from it
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
    EXPECT_EQ(qap_lst_count(l.get()), 2);
    EXPECT_NE(qap_lst_find(l.get(), "k3"), nullptr);
    EXPECT_EQ(qap_lst_find(l.get(), "k4"), nullptr);
}

TEST(List, OnlyNodeDeletedLeavesNothingToWalk) {
    auto l = make_list();
    qap_lst_delete(qap_lst_addconst(l.get(), "x", "x"));
    EXPECT_EQ(qap_lst_next(l.get(), nullptr), nullptr);
    qap_lst_clear(l.get());
    EXPECT_EQ(qap_lst_count(l.get()), 0);
}

TEST(List, SlotsAndDeletedNodeContract) {
    auto l = make_list();
    int v = 1;
    qap_ListNode* n = qap_lst_addconst(l.get(), "k", "text");
    EXPECT_EQ(qap_lst_value(n), nullptr);
    EXPECT_STREQ(static_cast<const char*>(qap_lst_valueorconst(n)), "text");
    // Until now only the constant was set, which qap_lst_value reports as null. Once a value is
    // set, it wins over the constant.
    qap_lst_setvalue(n, &v);
    EXPECT_EQ(qap_lst_valueorconst(n), &v);
    EXPECT_STREQ(qap_lst_key(n), "k");
    EXPECT_EQ(qap_lst_value(nullptr), nullptr);
    qap_lst_delete(n);
    EXPECT_DEATH(qap_lst_value(n), "!node->isdeleted");
    EXPECT_DEATH(qap_lst_delete(n), "!node->isdeleted");
}

TEST(List, CreatingIntoAFullHandleStops) {
    auto l = make_list();
    qap_List* held = l.get();
    // The pattern is a regular expression, hence the escaped brackets and stars of the assertion
    // text.
    EXPECT_DEATH(qap_lst_create(&held), "\\(lst\\) != NULL && \\*\\(lst\\) == NULL");
}

TEST(Iterator, ArrayCursor) {
    int a = 1, b = 2;
    void* items[] = {&a, &b};
    qap::IteratorPtr it(qap_iter_create_arr(items, 2));
    EXPECT_EQ(qap_iter_firstv(it.get()), &a);
    EXPECT_EQ(qap_iter_nextv(it.get()), &b);
    EXPECT_EQ(qap_iter_nextv(it.get()), nullptr);
    // Stepping again after the end stays at null.
    EXPECT_EQ(qap_iter_nextv(it.get()), nullptr);
    qap::IteratorPtr empty(qap_iter_create_arr(items, 0));
    EXPECT_EQ(qap_iter_firstv(empty.get()), nullptr);
    EXPECT_EQ(qap_iter_create_arr(nullptr, 2), nullptr);
}

TEST(Iterator, ListCursorSkipsDeletedNodes) {
    auto l = make_list();
    int a = 1, b = 2, c = 3;
    qap_lst_add(l.get(), "a", &a);
    qap_ListNode* nb = qap_lst_add(l.get(), "b", &b);
    qap_lst_add(l.get(), "c", &c);
    qap_lst_delete(nb);
    qap::IteratorPtr it(qap_iter_create_lst(l.get()));
    EXPECT_EQ(qap_iter_firstv(it.get()), &a);
    EXPECT_EQ(qap_iter_nextv(it.get()), &c);
    EXPECT_EQ(qap_iter_nextv(it.get()), nullptr);
    EXPECT_EQ(qap_iter_create_lst(nullptr), nullptr);
}

}  // namespace
