#include "base/xml/xml.h"

#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include <cstring>
#include <vector>

#include "base/err/errdef.h"
#include "base/platform/platform.h"
#include "tests/base/doc_support.h"
#include "tests/support/temp_dir.h"

namespace {

using qap::test::CaptureStdio;
using qap::test::DocCtx;
using qap::test::expect_error;
using qap::test::guarded;
using qap::test::load;
using qap::test::name_of;
using qap::test::saved;

std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

std::string laughs() {
    std::string text = "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">";
    for (int i = 1; i <= 9; ++i) {
        text += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) text += "&l" + std::to_string(i - 1) + ";";
        text += "\">";
    }
    return text + "]><a>&l9;</a>";
}

// One internal entity of 100,000 characters used `uses` times: a small file whose every read of
// the content would cost the entity's size per use.
std::string repeated_entity(int uses) {
    std::string text = "<!DOCTYPE a [<!ENTITY e \"" + std::string(100'000, 'b') + "\">]><a>";
    for (int i = 0; i < uses; ++i) text += "&e;";
    return text + "</a>";
}

std::string text_node(std::size_t length) {
    return "<a><b>" + std::string(length, 'x') + "</b></a>";
}

std::string attribute(std::size_t length) {
    return "<a v=\"" + std::string(length, 'x') + "\"/>";
}

constexpr const char* declares_entities = "Document declares entities, which are not accepted";

// Documents that must be refused whole, without a crash and without a word on stdout or stderr.
// Past a limit the parser drops content yet calls the document well formed; such a document is
// refused rather than loaded in part. Entity declarations are refused as soon as they are read.
struct Refused {
    const char* what;
    std::string text;
    const char* message;
};

std::vector<Refused> refused_documents() {
    return {
        {"empty buffer", "", ""},
        {"unclosed element", "<a>", ""},
        {"declaration only, no root", "<?xml version=\"1.0\"?>", ""},
        {"comment only, no root", "<!-- c -->", ""},
        {"two roots", "<a/><b/>", ""},
        {"nested 257 deep", nested(257), "Document nests elements more than 256 deep"},
        {"nested 300 deep", nested(300), "Document nests elements more than 256 deep"},
        {"one byte over 256 MiB", text_node(std::size_t{256} * 1024 * 1024 - 13),
         "Document exceeds the size limit of 268435456 bytes"},
        {"exponential entity expansion", laughs(), declares_entities},
        {"one entity used 3,000 times", repeated_entity(3'000), declares_entities},
        {"one entity used 20,000 times", repeated_entity(20'000), declares_entities},
        {"an entity declared and never used", "<!DOCTYPE a [<!ENTITY e \"E\">]><a/>",
         declares_entities},
    };
}

TEST(XmlLoad, RefusesWhatIsNotOneWellFormedDocument) {
    for (const Refused& c : refused_documents()) {
        SCOPED_TRACE(c.what);
        DocCtx ctx;
        qap::XmlPtr xml;
        CaptureStdio capture;
        int rc = load(ctx.get(), xml, c.text);
        EXPECT_EQ(capture.finish(), "");
        EXPECT_EQ(rc, QAP_ERR_XMLPARSE);
        expect_error(ctx.get(), QAP_ERR_XMLPARSE, "xml", "_load", c.message);
        EXPECT_NE(xml, nullptr);  // the partly built object stays with the caller
    }
    DocCtx ctx;
    qap::XmlPtr xml;
    EXPECT_EQ(load(ctx.get(), xml, nested(256)), 0);
    EXPECT_EQ(load(ctx.get(), xml, "<!DOCTYPE a><a/>"), 0);
    EXPECT_EQ(load(ctx.get(), xml, "<a/>"), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
}

// Texts and attribute values past libxml2's own limit of 10,000,000 characters load and save
// whole, up to a document of 256 MiB.
TEST(XmlLoad, LargeContentWithinTheSizeLimitIsKeptWhole) {
    const std::size_t length = 11'000'000;
    const struct {
        const char* what;
        std::string text;
        const char* path;
    } cases[] = {
        {"text node", text_node(length), "/a/b"},
        {"attribute value", attribute(length), "/a/@v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DocCtx ctx;
        qap::XmlPtr xml;
        ASSERT_EQ(load(ctx.get(), xml, c.text), 0);
        EXPECT_EQ(qap_xml_nodevalue(xml.get(), nullptr, c.path, QAP_XML_TEXT)->size(), length);
        EXPECT_NE(saved(ctx.get(), xml.get()).find(std::string(length, 'x')), std::string::npos);
    }
}

// What a keystore may hold as text: UTF-8 of the characters XML 1.0 allows.
// A pruned read: the items whose id the caller keeps, and everything else but the items left out,
// come back as a whole parse would read them, under one declaration of each namespace; the ids of
// the items left out are listed in document order.
int load_pruned(qap_Ctx* ctx, qap::XmlPtr& xml, std::string_view text,
                std::vector<std::string>& left_out) {
    xml.reset();
    const qap_XmlPruning pruning{"list", "item", [](std::string_view id) { return id == "k"; }};
    return guarded(ctx, [&] {
        qap::StringPtr buffer = qap::make_string(text);
        qap_xml_create_pruned(ctx, qap::out(xml), buffer.get(), pruning, left_out);
    });
}

TEST(XmlPruned, KeepsAllButTheItemsLeftOut) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<r xmlns=\"urn:n\" xmlns:o=\"urn:o\" v=\"1\"><s>salt &amp; more</s>"
        "<list a=\"2\"><item id=\"x\"><d>1</d></item><item id=\"k\"><d o:w=\"3\">R&amp;D</d>"
        "</item><note/><o:item id=\"y\"/><item/><item id=\"z\"/></list>"
        "<list/><u><list><item id=\"deep\"/></list>" +
        std::string(100'000, 'u') + "</u></r>";
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<r xmlns=\"urn:n\" xmlns:o=\"urn:o\" v=\"1\"><s>salt &amp; more</s>"
        "<list a=\"2\"><item id=\"k\"><d o:w=\"3\">R&amp;D</d></item><note/><o:item id=\"y\"/>"
        "</list><list/><u><list><item id=\"deep\"/></list>" +
        std::string(100'000, 'u') + "</u></r>\n";
    DocCtx ctx;
    qap::XmlPtr xml;
    std::vector<std::string> left_out;
    ASSERT_EQ(load_pruned(ctx.get(), xml, text, left_out), 0);
    EXPECT_EQ(saved(ctx.get(), xml.get()), expected);
    EXPECT_EQ(left_out, (std::vector<std::string>{"x", "", "z"}));

    // An empty root, and a document without a namespace.
    left_out.clear();
    ASSERT_EQ(load_pruned(ctx.get(), xml, "<r/>", left_out), 0);
    EXPECT_EQ(saved(ctx.get(), xml.get()), "<?xml version=\"1.0\"?>\n<r/>\n");
    ASSERT_EQ(load_pruned(ctx.get(), xml, "<r><list><item id=\"k\"/><item id=\"q\"/></list></r>",
                          left_out),
              0);
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<r><list><item id=\"k\"/></list></r>\n");
    EXPECT_EQ(left_out, std::vector<std::string>{"q"});
}

// Children of the root that the caller turns down are read but not kept, nor are those in another
// namespace than the root's; the list is kept as ever.
TEST(XmlPruned, DropsTheChildrenOfTheRootTurnedDown) {
    const std::string text =
        "<r xmlns=\"urn:n\" xmlns:o=\"urn:o\"><s>1</s><u>unknown</u><o:s>2</o:s>"
        "<list><item id=\"k\"/></list></r>";
    const qap_XmlPruning pruning{"list", "item", [](std::string_view) { return true; },
                                 [](std::string_view name) { return name == "s"; }};
    DocCtx ctx;
    qap::XmlPtr xml;
    std::vector<std::string> left_out;
    ASSERT_EQ(guarded(ctx.get(),
                      [&] {
                          qap::StringPtr buffer = qap::make_string(text);
                          qap_xml_create_pruned(ctx.get(), qap::out(xml), buffer.get(), pruning,
                                                left_out);
                      }),
              0);
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<r xmlns=\"urn:n\" xmlns:o=\"urn:o\"><s>1</s>"
              "<list><item id=\"k\"/></list></r>\n");
    EXPECT_TRUE(left_out.empty());
}

// Whatever a whole parse refuses, a pruned read refuses too, also where what it refuses would be
// left out: a check on a pruned read holds for the whole text.
TEST(XmlPruned, RefusesWhatAWholeParseRefuses) {
    std::vector<Refused> cases = refused_documents();
    const std::string too_deep = nested(300);
    cases.push_back({"nested too deep inside an item left out",
                     "<r><list><item id=\"x\">" + too_deep + "</item></list></r>", ""});
    cases.push_back(
        {"nested too deep after the list", "<r><list/><u>" + too_deep + "</u></r>", ""});
    cases.push_back(
        {"broken inside an item left out", "<r><list><item id=\"x\"><a></item></list></r>", ""});
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        DocCtx ctx;
        qap::XmlPtr xml;
        std::vector<std::string> left_out;
        CaptureStdio capture;
        EXPECT_EQ(load_pruned(ctx.get(), xml, c.text, left_out), QAP_ERR_XMLPARSE);
        EXPECT_EQ(capture.finish(), "");
        EXPECT_EQ(qap_err_code(qap_ctx_err(ctx.get())), QAP_ERR_XMLPARSE);
        EXPECT_NE(xml, nullptr);
    }
}

TEST(XmlText, StorableTextIsValidUtf8OfXmlCharacters) {
    const struct {
        const char* what;
        std::string text;
        bool storable;
    } cases[] = {
        {"printable ASCII", "Fennwick Trading & Co <Pty> Ltd", true},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true},
        {"letters beyond ASCII",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80",
         true},
        {"U+FFFD, the last character before the non-characters", "\xef\xbf\xbd", true},
        {"U+0001", "a\x01", false},
        {"U+001F", "\x1f", false},
        {"U+0000", std::string("a\0b", 3), false},
        {"U+FFFE", "\xef\xbf\xbe", false},
        {"U+FFFF", "\xef\xbf\xbf", false},
        {"a surrogate half encoded (U+D800)", "\xed\xa0\x80", false},
        {"an overlong form of '/'", "\xc0\xaf", false},
        {"a lone continuation byte", "\x80", false},
        {"a sequence cut short", "a\xe2\x82", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qap::xml_storable(c.text), c.storable);
    }
}

// External entities, external DTDs and external parameter entities name a file whose text must
// never reach the document, also when libxml2's process-wide defaults ask for loading.
TEST(XmlLoad, LoadsNoExternalEntityOrDtd) {
    qap::test::TempDir dir;
    qap::test::write_file(dir.file("secret.txt"), "SECRET");
    qap::test::write_file(dir.file("ext.dtd"),
                          "<!ENTITY ext \"SECRET\"><!ATTLIST a leak CDATA \"SECRET\">");
    const std::string secret = "file://" + dir.file("secret.txt");
    const std::string dtd = "file://" + dir.file("ext.dtd");
    const std::string docs[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + secret + "\">]><a>&x;</a>",
        "<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>&ext;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><a>&ext;</a>",
    };
    for (bool loading_defaults : {false, true}) {
        int old_substitute = xmlSubstituteEntitiesDefault(loading_defaults ? 1 : 0);
        int old_load = xmlLoadExtDtdDefaultValue;
        int old_validate = xmlDoValidityCheckingDefaultValue;
        if (loading_defaults) {
            xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
            xmlDoValidityCheckingDefaultValue = 1;
        }
        for (const std::string& doc : docs) {
            SCOPED_TRACE(doc + (loading_defaults ? " (loading defaults)" : ""));
            DocCtx ctx;
            qap::XmlPtr xml;
            CaptureStdio capture;
            int rc = load(ctx.get(), xml, doc);
            EXPECT_EQ(capture.finish(), "");
            if (rc != 0) continue;  // refusing is fine too
            EXPECT_EQ(qap_xml_nodevalue(xml.get(), nullptr, "/a", QAP_XML_TEXT), "");
            EXPECT_EQ(saved(ctx.get(), xml.get()).find("SECRET"), std::string::npos);
        }
        xmlSubstituteEntitiesDefault(old_substitute);
        xmlLoadExtDtdDefaultValue = old_load;
        xmlDoValidityCheckingDefaultValue = old_validate;
    }
}

class XmlDoc : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(load(ctx.get(), xml,
                       "<r xmlns=\"urn:t\"><c id=\"k1\">one</c><c id=\"k2\">two</c>"
                       "<d>x</d><d>y</d><e>x&amp;y</e><!--note--></r>"),
                  0);
        ASSERT_EQ(guarded(ctx.get(),
                          [&] { qap_xml_namespace_register(ctx.get(), xml.get(), "t", "urn:t"); }),
                  0);
    }
    xmlNodePtr find(const char* xpath, const char* value = nullptr, xmlNodePtr node = nullptr) {
        return qap_xml_findnode(xml.get(), node, xpath, value);
    }
    std::optional<std::string> value(const char* xpath, int mode = QAP_XML_TEXT) {
        return qap_xml_nodevalue(xml.get(), nullptr, xpath, mode);
    }

    DocCtx ctx;
    qap::XmlPtr xml;
};

TEST_F(XmlDoc, FindsOneElementOrAttributeOrNothing) {
    struct Case {
        const char* xpath;
        const char* value;
        const char* found;  // the text of the node found, nullptr: nothing
    } cases[] = {
        {"//t:c[@id='$']", "k2", "two"},
        {"/t:r/t:c[@id='$']/@id", "k1", "k1"},
        {"//t:c[@id='$']", "k3", nullptr},
        {"/t:r/t:d", nullptr, nullptr},            // two nodes: ambiguous, so nothing
        {"/t:r/t:c[1]/text()", nullptr, nullptr},  // a text node does not count
        {"/t:r/comment()", nullptr, nullptr},      // nor does a comment
        {"/r/c", nullptr, nullptr},                // the namespace matters
        {"count(//t:c)", nullptr, nullptr},        // not a node set
        {"//t:c[", nullptr, nullptr},              // not an expression
        {"//t:c[@id=$]", nullptr, nullptr},        // "$" left unfilled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xpath);
        CaptureStdio capture;
        xmlNodePtr node = find(c.xpath, c.value);
        EXPECT_EQ(capture.finish(), "");
        EXPECT_EQ(qap_xml_value(xml.get(), node),
                  c.found ? std::optional<std::string>(c.found) : std::nullopt);
    }
    EXPECT_EQ(name_of(find(nullptr)), "r");
    EXPECT_EQ(name_of(find("@id", nullptr, find("//t:c[@id='k2']"))), "id");
    EXPECT_EQ(name_of(qap_xml_nodeparent(xml.get(), find("/t:r/t:e"))), "r");
    EXPECT_EQ(qap_xml_nodeparent(xml.get(), nullptr), nullptr);
}

TEST_F(XmlDoc, ListsHoldEveryNodeButHandOutOnlyElementsAndAttributes) {
    xmlXPathObjectPtr list = qap_xml_listload(xml.get(), nullptr, "/t:r/node()", nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(qap_xml_listcount(xml.get(), list), 6);
    std::vector<std::string> names;
    for (int i = -1; i <= 6; ++i) names.push_back(name_of(qap_xml_listitem(xml.get(), list, i)));
    // The comment is counted but not handed out.
    EXPECT_EQ(names,
              (std::vector<std::string>{"(none)", "c", "c", "d", "d", "e", "(none)", "(none)"}));
    qap_xml_listfree(xml.get(), list);
    EXPECT_EQ(qap_xml_listload(xml.get(), nullptr, "//t:none", nullptr), nullptr);
    EXPECT_EQ(qap_xml_listcount(xml.get(), nullptr), 0);
    qap_xml_listfree(xml.get(), nullptr);
}

TEST_F(XmlDoc, ReadsTextMarkupOrInnerMarkup) {
    EXPECT_EQ(value("/t:r/t:e", QAP_XML_TEXT), "x&y");
    EXPECT_EQ(value("/t:r/t:e", QAP_XML_MARKUP), "<e>x&amp;y</e>");
    EXPECT_EQ(value("/t:r/t:e", QAP_XML_INNERMARKUP), "x&amp;y");
    EXPECT_EQ(value("/t:r/t:none"), std::nullopt);
    EXPECT_EQ(qap_xml_valueraw(xml.get(), nullptr, 0), std::nullopt);
}

TEST_F(XmlDoc, RegisteringAnEmptyPrefixIsRefused) {
    EXPECT_EQ(guarded(ctx.get(), [&] { qap_xml_addnamespace(ctx.get(), xml.get(), "", "urn:x"); }),
              QAP_ERR_UNKNOWN);
    expect_error(ctx.get(), QAP_ERR_UNKNOWN, "xml", "qap_xml_addnamespace", ":urn:x");
}

TEST(XmlNamespaces, FoundOnTheNodeOrItsAncestors) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml,
                   "<p:r xmlns:p=\"urn:p\"><p:s xmlns:z=\"urn:z\"><t a=\"1\"/></p:s></p:r>"),
              0);
    xmlNodePtr t = qap_xml_findnode(xml.get(), nullptr, "//t", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), t, "z"), "urn:z");
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), t, "p"), "urn:p");
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), nullptr, "p"), "urn:p");
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), nullptr, "z"), std::nullopt);  // below the root
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), t, "none"), std::nullopt);
    EXPECT_EQ(qap_xml_findnamespace(xml.get(), t, ""), std::nullopt);
    EXPECT_EQ(qap_xml_root_namespace(xml.get()), "urn:p");
    ASSERT_EQ(load(ctx.get(), xml, "<a/>"), 0);
    EXPECT_EQ(qap_xml_root_namespace(xml.get()), std::nullopt);
}

}  // namespace
