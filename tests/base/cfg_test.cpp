#include "base/cfg/cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/constants.h"
#include "base/err/errdef.h"
#include "tests/base/doc_support.h"

namespace {

using qap::test::DocCtx;
using qap::test::expect_error;

std::string config(const std::string& sets) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><QapConfigurations xmlns=\"") +
           qap::constants::config_namespace + "\" id=\"m\" description=\"about\">" + sets +
           "</QapConfigurations>";
}

// A manager built under a guard; the test fails when building fails.
class Cfg : public ::testing::Test {
  protected:
    void build(const std::string& sets, const char* cfgid = nullptr) {
        mgr.reset();
        ASSERT_EQ(qap_cfgm_create(ctx.get(), qap::out(mgr), config(sets).c_str(), cfgid), 0);
    }
    qap::CfgItemPtr item(const char* cfgid, const char* name, const char* value = nullptr) {
        qap::CfgItemPtr result;
        qap__cfg_itemid(qap_cfgm_cfg(mgr.get(), cfgid), qap::out(result), value, name);
        return result;
    }
    // "@value" of `name`, read from set `cfgid` with the default "(default)".
    std::string read(const char* cfgid, const char* name) {
        return qap_cfgi_str(item(cfgid, name).get(), nullptr, "(default)");
    }

    DocCtx ctx;
    qap::CfgMgrPtr mgr;
};

TEST_F(Cfg, SetsInDocumentOrderWithTheirIdsAndRefs) {
    build("<QapCfg id=\"X\" ref=\"Y;Z\"/><QapCfg id=\"Y\" description=\"y\"/><QapCfg id=\"Z\"/>",
          "Y");
    EXPECT_STREQ(qap_cfgm_id(mgr.get()), "m");
    EXPECT_STREQ(qap_cfgm_description(mgr.get()), "about");
    std::vector<const char*> ids;
    ASSERT_EQ(qap_cfgm_cfgids(mgr.get(), ids), 3);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_STREQ(ids[0], "X");
    EXPECT_STREQ(ids[1], "Y");
    EXPECT_STREQ(ids[2], "Z");
    EXPECT_EQ(ids[3], nullptr);
    qap_Cfg* x = qap_cfgm_cfg(mgr.get(), "X");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(qap_cfg_id(x), "X");
    EXPECT_STREQ(qap_cfg_ref(x), "Y;Z");
    EXPECT_EQ(qap_cfg_mgr(x), mgr.get());
    EXPECT_EQ(qap_cfg_ref(qap_cfgm_cfg(mgr.get(), "Y")), nullptr);
    EXPECT_EQ(qap_cfgm_cfg(mgr.get(), "none"), nullptr);
    EXPECT_EQ(qap_ctx_cfg(ctx.get()), qap_cfgm_cfg(mgr.get(), "Y"));  // attached on creation

    build("");
    ids.clear();
    EXPECT_EQ(qap_cfgm_cfgids(mgr.get(), ids), 0);
    EXPECT_TRUE(ids.empty());
}

TEST_F(Cfg, RefusedDocuments) {
    const std::string dup = config("<QapCfg id=\"X\"/><QapCfg id=\"X\"/>");
    const std::string noid = config("<QapCfg id=\"X\"/><QapCfg/>");
    const std::string ok = config("<QapCfg id=\"X\"/>");
    struct Case {
        const char* text;
        const char* cfgid;
        int code;
        const char* module;
        const char* function;
        const char* msg;
    } cases[] = {
        {nullptr, nullptr, QAP_ERR_CFGNOMGR, "cfg", "qape_cfgm_create",
         "No configuration supplied"},
        {"", "X", QAP_ERR_CFGNOMGR, "cfg", "qape_cfgm_create", "No configuration supplied"},
        {"<QapConfigurations", nullptr, QAP_ERR_XMLPARSE, "xml", "_load", ""},
        {dup.c_str(), nullptr, QAP_ERR_CFGDUPLICATE, "cfg", "_cfgm_addcfg",
         "Failed to load configuration X from m"},
        {noid.c_str(), nullptr, QAP_ERR_XMLNODENOTFOUND, "xml", "qap_xml_setnodes",
         "/qap:QapConfigurations/qap:QapCfg/@id"},
        {ok.c_str(), "none", QAP_ERR_CFGNOTFOUND, "cfg", "qape_cfgm_create", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        mgr.reset();
        EXPECT_EQ(qap_cfgm_create(ctx.get(), qap::out(mgr), c.text, c.cfgid), c.code);
        expect_error(ctx.get(), c.code, c.module, c.function, c.msg);
        EXPECT_NE(mgr, nullptr);  // the partly built manager is the caller's to free
    }
}

TEST_F(Cfg, MissingSettingsFallBackThroughRefsInOrder) {
    build(
        "<QapCfg id=\"X\" ref=\"none,Y;Z\"><A value=\"x\"/></QapCfg>"
        "<QapCfg id=\"Y\"><B value=\"y\"/></QapCfg>"
        "<QapCfg id=\"Z\"><B value=\"z\"/><C value=\"z\"/><E value=\"z\"/></QapCfg>"
        "<QapCfg id=\"W\" ref=\"X\"><E value=\"\"/></QapCfg>");
    struct Case {
        const char* cfgid;
        const char* name;
        const char* expected;
    } cases[] = {
        {"X", "qap:A", "x"},          // own value
        {"X", "qap:B", "y"},          // the first referred set that has it wins
        {"X", "qap:C", "z"},          // unknown ids are skipped, later ones still asked
        {"X", "qap:D", "(default)"},  // nowhere
        {"W", "qap:C", "z"},          // through two levels
        {"W", "qap:E", "(default)"},  // an empty value counts as none, and shadows the refs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cfgid) + " " + c.name);
        EXPECT_EQ(read(c.cfgid, c.name), c.expected);
    }
}

TEST_F(Cfg, ReferenceCyclesAndLongChainsEndAtTheNestingLimit) {
    build(
        "<QapCfg id=\"self\" ref=\"self\"/>"
        "<QapCfg id=\"P\" ref=\"Q\"/><QapCfg id=\"Q\" ref=\"P\"/>");
    EXPECT_EQ(read("self", "qap:V"), "(default)");
    EXPECT_EQ(read("P", "qap:V"), "(default)");

    // One lookup visits at most 49 sets.
    for (int length : {49, 50}) {
        std::string sets;
        for (int i = 1; i <= length; ++i) {
            sets += "<QapCfg id=\"s" + std::to_string(i) + "\"";
            if (i < length) sets += " ref=\"s" + std::to_string(i + 1) + "\"";
            sets += i == length ? "><V value=\"end\"/></QapCfg>" : "/>";
        }
        build(sets);
        EXPECT_EQ(read("s1", "qap:V"), length == 49 ? "end" : "(default)") << length;
    }
}

TEST_F(Cfg, TypedReaders) {
    build(
        "<QapCfg id=\"X\">"
        "<yes value=\"yes\"/><True value=\"True\"/><one value=\"1\"/>"
        "<no value=\"no\"/><zero value=\"0\"/><false value=\"false\"/><empty value=\"\"/>"
        "<n value=\"42\"/><bad value=\"x\"/>"
        "<m value=\"5\" type=\"minutes\"/><d value=\"5\" type=\"days\"/><s value=\"5\"/>"
        "<h value=\"5\" type=\"hours\"/><notime type=\"days\"/>"
        "</QapCfg>");
    struct Bool {
        const char* name;
        int def;
        int expected;
    } bools[] = {
        {"qap:yes", 0, 1},  {"qap:True", 0, 1},  {"qap:one", 0, 1},   {"qap:no", 1, 0},
        {"qap:zero", 1, 0}, {"qap:false", 1, 0}, {"qap:empty", 1, 1}, {"qap:missing", 1, 1},
    };
    for (const Bool& b : bools)
        EXPECT_EQ(qap_cfgi_bool(item("X", b.name).get(), "@value", b.def), b.expected) << b.name;
    EXPECT_EQ(qap_cfgi_int(item("X", "qap:n").get(), nullptr, 7), 42);
    EXPECT_EQ(qap_cfgi_int(item("X", "qap:bad").get(), nullptr, 7), 0);
    EXPECT_EQ(qap_cfgi_int(item("X", "qap:missing").get(), nullptr, 7), 7);
    struct Timeout {
        const char* name;
        long expected;
    } timeouts[] = {
        {"qap:m", 300}, {"qap:d", 432000}, {"qap:s", 5}, {"qap:h", 5}, {"qap:notime", 9}};
    for (const Timeout& t : timeouts)
        EXPECT_EQ(qap_cfgi_timeout(item("X", t.name).get(), 9), t.expected) << t.name;
    // An absent item reads as missing everywhere.
    EXPECT_STREQ(qap_cfgi_str(nullptr, "@value", "def"), "def");
    EXPECT_EQ(qap_cfgi_timeout(nullptr, 9), 9);
    EXPECT_EQ(qap_cfgi_setstr(nullptr, "@value", "x"), 0);
}

TEST_F(Cfg, VariablePartOfItemNames) {
    build("<QapCfg id=\"X\"><K><k1><Y value=\"one\"/></k1></K></QapCfg>");
    qap::CfgItemPtr it = item("X", "qap:K/qap:$/qap:Y", "k1");
    EXPECT_STREQ(qap_cfgi_name(it.get()), "qap:K/qap:k1/qap:Y");
    EXPECT_STREQ(qap_cfgi_str(it.get(), "@value", nullptr), "one");
}

TEST_F(Cfg, WritingChangesTheDocumentUnlessReadOnly) {
    build(
        "<QapCfg id=\"X\"><Base><Logger><Indent value=\"2\"/></Logger></Base>"
        "<Locked value=\"old\" readonly=\"true\"/><Empty value=\"\"/></QapCfg>");
    // An existing attribute.
    qap::CfgItemPtr indent = item("X", "qap:Base/qap:Logger/qap:Indent");
    EXPECT_EQ(qap_cfgi_setstr(indent.get(), "@value", "4"), 1);
    EXPECT_EQ(qap_cfgm_isdirty(mgr.get()), 1);
    EXPECT_EQ(read("X", "qap:Base/qap:Logger/qap:Indent"), "4");
    // A new attribute on a new element below existing ones, which are reused.
    qap::CfgItemPtr level = item("X", "qap:Base/qap:Logger/qap:Level");
    EXPECT_EQ(qap_cfgi_setstr(level.get(), "@value", "a&b"), 1);
    EXPECT_EQ(read("X", "qap:Base/qap:Logger/qap:Level"), "a&b");
    EXPECT_EQ(read("X", "qap:Base/qap:Logger/qap:Indent"), "4");
    // An empty value is not cached: a later change is seen.
    qap::CfgItemPtr empty = item("X", "qap:Empty");
    EXPECT_STREQ(qap_cfgi_str(empty.get(), nullptr, "def"), "def");
    EXPECT_EQ(qap_cfgi_setstr(item("X", "qap:Empty").get(), "@value", "now"), 1);
    EXPECT_STREQ(qap_cfgi_str(empty.get(), nullptr, "def"), "now");

    qap::StringPtr text;
    ASSERT_EQ(qap_cfgm_save(ctx.get(), mgr.get(), qap::out(text)), 0);
    EXPECT_EQ(qap_cfgm_isdirty(mgr.get()), 0);
    EXPECT_NE(std::string(qap::view(text.get()))
                  .find("<Base><Logger><Indent value=\"4\"/><Level value=\"a&amp;b\"/></Logger>"
                        "</Base>"),
              std::string::npos)
        << qap::view(text.get());

    // Read-only: the item sees the new value, the document does not change.
    qap::CfgItemPtr locked = item("X", "qap:Locked");
    EXPECT_EQ(qap_cfgi_isreadonly(locked.get()), 1);
    EXPECT_EQ(qap_cfgi_setstr(locked.get(), "@value", "new"), 0);
    EXPECT_STREQ(qap_cfgi_str(locked.get(), "@value", nullptr), "new");
    EXPECT_EQ(read("X", "qap:Locked"), "old");
    EXPECT_EQ(qap_cfgm_isdirty(mgr.get()), 0);
}

TEST_F(Cfg, FurtherPrefixesCanBeRegistered) {
    build("<QapCfg id=\"X\"><o:A xmlns:o=\"urn:o\" value=\"v\"/></QapCfg>");
    EXPECT_EQ(read("X", "o:A"), "(default)");
    ASSERT_EQ(qap_cfgm_addnamespace(ctx.get(), mgr.get(), "o", "urn:o"), 0);
    EXPECT_EQ(read("X", "o:A"), "v");
    EXPECT_EQ(qap_cfgm_addnamespace(ctx.get(), mgr.get(), "", "urn:o"), QAP_ERR_UNKNOWN);
}

}  // namespace
