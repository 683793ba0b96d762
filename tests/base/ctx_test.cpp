/*
 * Checks the context object through its C functions: a new one has an id and nothing else, errors
 * stack up with the latest at the head and are cleared together, and a cached value has to be
 * removed before another takes its slot. Contexts are created inside the tests through owning
 * pointers, so none is shared. Misuse ends in a failed assertion that stops the process, which is
 * why those checks are death tests.
 */
#include "base/err/ctx.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/error_model.h"

namespace {

TEST(Ctx, NewContextHasIdNoLoggerNoErrors) {
    qap::test::start_error_model();
    qap::CtxPtr a, b;
    qap_ctx_create(qap::out(a));
    qap_ctx_create(qap::out(b));
    const std::regex guid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(qap_ctx_id(a.get()), guid)) << qap_ctx_id(a.get());
    EXPECT_STRNE(qap_ctx_id(a.get()), qap_ctx_id(b.get()));
    EXPECT_EQ(qap_ctx_log(a.get()), nullptr);
    EXPECT_EQ(qap_ctx_err(a.get()), nullptr);
    EXPECT_EQ(qap_ctx_cfg(a.get()), nullptr);
}

TEST(Ctx, ErrorsChainNewestFirst) {
    qap::test::start_error_model();
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    EXPECT_EQ(qap_ctx_err_new(ctx.get(), "l", "m", "f", 1, 11000, 2, nullptr, "first"), 11000);
    qap_ctx_err_vnew(ctx.get(), "l", "m", "f", 2, 11023, 2, nullptr, 10, "second %d", 2);
    qap_Err* head = qap_ctx_err(ctx.get());
    EXPECT_STREQ(qap_err_msg(head), "second 2");
    EXPECT_STREQ(qap_err_msg(qap_err_inner(head)), "first");
    EXPECT_EQ(qap_err_inner(qap_err_inner(head)), nullptr);
    EXPECT_EQ(qap_ctx_err_clear(ctx.get()), nullptr);
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
}

// An accessor given no object stops with the condition that names the object as its caller
// spells it.
TEST(CtxDeathTest, AccessorsOfAnAbsentObjectStopWithItsName) {
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // from a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qap_ctx_log(nullptr), "Assertion failed: ctx != NULL, function qap_ctx_log,");
    EXPECT_DEATH(qap_err_code(nullptr), "Assertion failed: err != NULL, function qap_err_code,");
}

TEST(Ctx, CacheNeverSilentlyReplacesAValue) {
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    int p = 1, q = 2;
    EXPECT_EQ(qap_ctx_cache_set(ctx.get(), "k", &p), &p);
    EXPECT_EQ(qap_ctx_cache(ctx.get(), "k"), &p);
    // Storing null empties the slot, and only then may q go in. The last line stores p while q is
    // still there and must stop the process.
    qap_ctx_cache_set(ctx.get(), "k", nullptr);
    EXPECT_EQ(qap_ctx_cache(ctx.get(), "k"), nullptr);
    qap_ctx_cache_set(ctx.get(), "k", &q);
    EXPECT_EQ(qap_ctx_cache(ctx.get(), "k"), &q);
    EXPECT_EQ(qap_ctx_cache(ctx.get(), "absent"), nullptr);
    EXPECT_DEATH(qap_ctx_cache_set(ctx.get(), "k", &p), "qap_lst_value\\(node\\) == NULL");
}

}  // namespace
