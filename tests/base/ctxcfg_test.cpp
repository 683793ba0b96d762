/*
 * Tests how a context takes its logger and its configuration items from a set held by a
 * configuration manager. The fixture parses a two-set document from memory into a manager and
 * leaves a fresh context unattached; the tests then attach a set by id and look at the log, the
 * attached set, the recorded error and the items handed out. Found and missing items are both
 * remembered until the next attach, so the order of look-ups, writes and attaches decides what a
 * test sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/cfg/cfg.h"
#include "base/cfg/ctxcfg.h"
#include "base/core/constants.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "tests/base/doc_support.h"
#include "tests/support/temp_dir.h"

namespace {

// The pieces are pasted in unescaped, so they must be well-formed XML already. `more` lands beside
// Base, not inside it, which is why its elements are addressed as "qap:Locked" and not below
// "qap:Base".
std::string logger_set(const std::string& id, const std::string& logger,
                       const std::string& more = "") {
    return "<QapCfg id=\"" + id + "\"><Base><Logger>" + logger + "</Logger></Base>" + more +
           "</QapCfg>";
}

class CtxCfg : public ::testing::Test {
  protected:
    void SetUp() override {
        qap::test::start_error_model();
        qap__xml_init();
        qap__cfg_init();
        const std::string path = dir.file("out.log");
        const std::string text =
            std::string("<QapConfigurations xmlns=\"") + qap::constants::config_namespace + "\">" +
            logger_set(
                "prod",
                "<DefaultLevel value=\"debug\"/><Indent value=\"3\"/>"
                "<Output type=\"path\" value=\"" +
                    path + "\"/>",
                "<Locked value=\"doc\" readonly=\"yes\"/><X><k1><Y value=\"y1\"/></k1></X>") +
            logger_set("negative", "<Indent value=\"-4\"/>") + "</QapConfigurations>";
        // The builder context is local to SetUp, so the manager has to stay usable after the
        // context it was created with is gone.
        qap::CtxPtr builder;
        qap_ctx_create(qap::out(builder));
        ASSERT_EQ(qap_cfgm_create(builder.get(), qap::out(mgr), text.c_str(), nullptr), 0);
        qap_ctx_create(qap::out(ctx));
    }

    // Members are destroyed in reverse order: the context goes first, then the manager, and the
    // folder last, so the log file's folder outlives the logger writing to it.
    qap::test::TempDir dir;
    qap::CfgMgrPtr mgr;
    qap::CtxPtr ctx;
};

TEST_F(CtxCfg, AttachingMakesTheLoggerFromTheSet) {
    EXPECT_EQ(qap_ctx_log(ctx.get()), nullptr);
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:Locked"), nullptr);  // nothing attached yet
    ASSERT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "prod"), 0);
    qap_Log* log = qap_ctx_log(ctx.get());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(qap_log_defaultlevel(log), static_cast<int>(QAP_LOG_DEBUG));
    EXPECT_EQ(qap_log_indentsize(log), 3);
    EXPECT_STREQ(qap_log_outputtype(log), "path");
    EXPECT_EQ(qap_log_path(log), dir.file("out.log"));
    // The unique path puts the context id before the extension: "out.log" becomes "out-<id>.log".
    EXPECT_EQ(qap_log_upath(log), dir.file(std::string("out-") + qap_ctx_id(ctx.get()) + ".log"));
    EXPECT_STREQ(qap_cfg_id(qap_ctx_cfg(ctx.get())), "prod");
    // The logger settings were read through the item cache.
    qap_CfgItem* output = qap_ctx_item(ctx.get(), qap_CfgN_Base_Logger_Output_f());
    ASSERT_NE(output, nullptr);
    // Comparing pointers shows that the named constant and the spelled-out path reach the same
    // cached item.
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:Base/qap:Logger/qap:Output"), output);

    // Configuration is data: a negative indent is no indentation, not a stop.
    ASSERT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "negative"), 0);
    EXPECT_EQ(qap_log_indentsize(qap_ctx_log(ctx.get())), 0);
    // This set has no Output element, so the type reads as an empty string, and the "path" of the
    // earlier attachment does not linger.
    EXPECT_STREQ(qap_log_outputtype(qap_ctx_log(ctx.get())), "");

    qap::CtxPtr made;
    // Creates the context and attaches the set in one call.
    EXPECT_EQ(qap_ctx_createcfg(qap::out(made), mgr.get(), "prod"), 0);
    EXPECT_NE(qap_ctx_log(made.get()), nullptr);
}

TEST_F(CtxCfg, AMissingSetLeavesTheContextDetachedWithoutAnError) {
    ASSERT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "prod"), 0);
    // An older error is planted so that the null check below shows the failed attach dropping it
    // as well.
    qap_ctx_err_new(ctx.get(), "l", "m", "f", 1, QAP_ERR_XML, 2, nullptr, "old");
    // The failure shows in the return code alone, and the context still loses its "prod" set and
    // logger.
    EXPECT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "none"), QAP_ERR_CFGNOTFOUND);
    EXPECT_EQ(qap_ctx_log(ctx.get()), nullptr);
    EXPECT_EQ(qap_ctx_cfg(ctx.get()), nullptr);
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);  // released with the attachment, none recorded
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:Locked"), nullptr);
    EXPECT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "prod"), 0);
    EXPECT_NE(qap_ctx_log(ctx.get()), nullptr);
    EXPECT_DEATH(qap_ctx_attachcfg(ctx.get(), nullptr, "prod"), "mgr != NULL");
}

TEST_F(CtxCfg, ItemsAreLookedUpOncePerAttachment) {
    ASSERT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "prod"), 0);
    // A read-only item keeps a written value to itself: the cached item is the one handed out.
    qap_CfgItem* locked = qap_ctx_item(ctx.get(), "qap:Locked");
    ASSERT_NE(locked, nullptr);
    qap_cfgi_setstr(locked, "@value", "mine");
    EXPECT_STREQ(qap_cfgi_str(qap_ctx_item(ctx.get(), "qap:Locked"), "@value", nullptr), "mine");

    // A missing item is remembered as missing, even after the document gains it.
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:Later"), nullptr);
    // This item is made straight from the set and bypasses the context's cache, so the write
    // reaches the document without the context noticing.
    qap::CfgItemPtr writer;
    qap__cfg_item(qap_cfgm_cfg(mgr.get(), "prod"), qap::out(writer), "qap:Later");
    ASSERT_EQ(qap_cfgi_setstr(writer.get(), "@value", "now"), 1);
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:Later"), nullptr);

    // The variable part is filled before the cache is asked.
    qap_CfgItem* y = qap_ctx_itemid(ctx.get(), "k1", "qap:X/qap:$/qap:Y");
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(qap_cfgi_name(y), "qap:X/qap:k1/qap:Y");
    EXPECT_EQ(qap_ctx_item(ctx.get(), "qap:X/qap:k1/qap:Y"), y);
    // The document has no k2 under X, so the filled-in path finds nothing.
    EXPECT_EQ(qap_ctx_itemid(ctx.get(), "k2", "qap:X/qap:$/qap:Y"), nullptr);

    // Re-attaching releases every cached item: fresh look-ups see the document.
    ASSERT_EQ(qap_ctx_attachcfg(ctx.get(), mgr.get(), "prod"), 0);
    // "mine" lived only in the released item, so the document's "doc" is back. Pointers taken
    // before the attach, such as `locked` and `y`, must not be used from here on.
    EXPECT_STREQ(qap_cfgi_str(qap_ctx_item(ctx.get(), "qap:Locked"), "@value", nullptr), "doc");
    EXPECT_STREQ(qap_cfgi_str(qap_ctx_item(ctx.get(), "qap:Later"), "@value", nullptr), "now");
}

}  // namespace
