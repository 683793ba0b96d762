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
using qap::test::saved;

std::string name_of(xmlNodePtr node) {
    return node ? reinterpret_cast<const char*>(node->name) : "(none)";
}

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

// The three ways of storing a value, and what each makes of "&" and "<".
TEST(XmlWrite, TextRawAndLengthModes) {
    enum Kind { setvalue, len_rule, str };
    struct Case {
        const char* what;
        Kind kind;
        const char* text;
        int len;
        const char* reads;   // text content afterwards
        const char* markup;  // how the element serialises
    } cases[] = {
        {"references resolved", setvalue, "x&amp;y&#65;", 0, "x&yA", "<b>x&amp;yA</b>"},
        {"bare < kept as text", setvalue, "1 < 2", 0, "1 < 2", "<b>1 &lt; 2</b>"},
        {"bare & kept instead of dropping the value", setvalue, "a&b", 0, "a&b", "<b>a&amp;b</b>"},
        {"unknown entity kept literally", setvalue, "&foo;", 0, "&foo;", "<b>&amp;foo;</b>"},
        {"length 0 stores the text literally", len_rule, "a<b&amp;", 0, "a<b&amp;",
         "<b>a&lt;b&amp;amp;</b>"},
        {"positive length resolves references in the first bytes", len_rule, "x&amp;yZZ", 7, "x&y",
         "<b>x&amp;y</b>"},
        {"string bytes resolve references", str, "x&lt;y", 0, "x<y", "<b>x&lt;y</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DocCtx ctx;
        qap::XmlPtr xml;
        ASSERT_EQ(load(ctx.get(), xml, "<a><b>old</b></a>"), 0);
        xmlNodePtr b = qap_xml_findnode(xml.get(), nullptr, "/a/b", nullptr);
        switch (c.kind) {
            case setvalue:
                EXPECT_EQ(qap_xml_setnodevalue(xml.get(), nullptr, "/a/b", c.text), 1);
                break;
            case len_rule:
                EXPECT_EQ(qap_xml_setnodevaluelen(xml.get(), nullptr, "/a/b", c.text, c.len), 1);
                break;
            case str:
                qap_xml_setvaluestr(xml.get(), b, qap::make_string(c.text).get());
                break;
        }
        EXPECT_EQ(qap_xml_value(xml.get(), b), c.reads);
        EXPECT_EQ(qap_xml_valueraw(xml.get(), b, 0), c.markup);
        // The document stays loadable.
        qap::XmlPtr again;
        EXPECT_EQ(load(ctx.get(), again, saved(ctx.get(), xml.get())), 0);
    }
}

TEST(XmlWrite, EveryChangeMarksDirtyAndOnlyABufferSaveCleans) {
    DocCtx ctx;
    qap::test::TempDir dir;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<a><b>same</b></a>"), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_xml_setnodevalue(xml.get(), nullptr, "/a/none", "x"), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_xml_setnodevalue(xml.get(), nullptr, "/a/b", "same"), 1);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);  // even when nothing changed
    int written = 0;
    EXPECT_EQ(
        guarded(ctx.get(),
                [&] { written = qap_xml_savef(ctx.get(), xml.get(), dir.file("f.xml").c_str()); }),
        0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    std::string text = saved(ctx.get(), xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap::test::read_file(dir.file("f.xml")), text);
    EXPECT_EQ(written, static_cast<int>(text.size()));
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>", 0), 0u) << text;

    EXPECT_EQ(guarded(ctx.get(),
                      [&] { qap_xml_savef(ctx.get(), xml.get(), dir.file("no/f.xml").c_str()); }),
              QAP_ERR_UNKNOWN);
    expect_error(ctx.get(), QAP_ERR_UNKNOWN, "xml", "qap_xml_savef", "Failed to save to file");
}

TEST(XmlCreate, ChildrenAreCreatedSetOrDeleted) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<n:a xmlns:n=\"urn:n\"><n:c>1</n:c></n:a>"), 0);
    ASSERT_EQ(guarded(ctx.get(), [&] { qap_xml_addnamespace(ctx.get(), xml.get(), "n", "urn:n"); }),
              0);
    xmlNodePtr root = qap_xml_findnode(xml.get(), nullptr, nullptr, nullptr);

    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), root, nullptr, "n:missing", nullptr), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), nullptr, "/n:none", "n:c", "x"), 0);
    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), root, nullptr, "n:c", nullptr), 1);
    EXPECT_EQ(qap_xml_findnode(xml.get(), nullptr, "//n:c", nullptr), nullptr);

    EXPECT_EQ(qap_xml_createnodevaluevar(xml.get(), nullptr, "/n:$", "n:item", "a", "v&amp;1"), 1);
    EXPECT_EQ(qap_xml_createnodevaluelen(xml.get(), root, nullptr, "n:alias", "A<B", 0), 1);
    EXPECT_EQ(qap_xml_createnodevaluelen(xml.get(), root, nullptr, "n:alias", "C", 0), 1);
    // New elements take the parent's namespace.
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<n:a xmlns:n=\"urn:n\"><n:item>v&amp;1</n:item>"
              "<n:alias>C</n:alias></n:a>\n");
    xmlNodePtr item = qap_xml_createelt(xml.get(), root, "n:item");
    EXPECT_EQ(item, qap_xml_findnode(xml.get(), nullptr, "/n:a/n:item", nullptr));
    EXPECT_DEATH(qap_xml_addelt(xml.get(), nullptr, "x"), "pnode != NULL");
    EXPECT_DEATH(qap_xml_setvalue(xml.get(), nullptr, "x"), "xnode != NULL");
}

TEST(XmlCreate, AttributesAreNeverDuplicated) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<a/>"), 0);
    xmlNodePtr a = qap_xml_findnode(xml.get(), nullptr, nullptr, nullptr);
    xmlNodePtr id = qap_xml_createattr(xml.get(), a, "@id", nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(qap_xml_createattr(xml.get(), a, "@id", nullptr, nullptr), id);
    EXPECT_DEATH(qap_xml_createattr(xml.get(), a, "id", nullptr, nullptr), "\\*name == '@'");
    // A prefix not registered for lookups, declared once and used twice.
    xmlNodePtr p1 = qap_xml_createattr(xml.get(), a, "@p:one", "p", "urn:p");
    EXPECT_EQ(qap_xml_createattr(xml.get(), a, "@p:one", "p", "urn:p"), p1);
    qap_xml_createattr(xml.get(), a, "@p:two", "p", "urn:p");
    EXPECT_EQ(qap_xml_addattr(xml.get(), a, "@k", "v&1"), 1);
    EXPECT_EQ(qap_xml_addattr(xml.get(), a, "k", "again"), 0);
    qap_xml_setvalue(xml.get(), id, "7");
    std::string text = saved(ctx.get(), xml.get());
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\n<a xmlns:p=\"urn:p\" id=\"7\" p:one=\"\" p:two=\"\" "
              "k=\"v&amp;1\"/>\n");
    qap::XmlPtr again;
    EXPECT_EQ(load(ctx.get(), again, text), 0);
}

class XmlRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(load(ctx.get(), xml, "<a><c>old</c><keep/></a>"), 0);
        root = qap_xml_findnode(xml.get(), nullptr, nullptr, nullptr);
        qap_setloglevel("qapbase", 0x10, QAP_LOG_TRACE);
    }
    void TearDown() override { qap_setloglevel("qapbase", 0x10, QAP_LOG_WARN); }
    int set(const char* child, const char* text, int* result) {
        return guarded(ctx.get(), [&] {
            *result = qap_xml_createnodevalueraw(ctx.get(), xml.get(), root, nullptr, child, text);
        });
    }
    std::string markup(const char* xpath) {
        return qap_xml_nodevalue(xml.get(), nullptr, xpath, QAP_XML_MARKUP).value_or("(none)");
    }

    DocCtx ctx;
    qap::XmlPtr xml;
    xmlNodePtr root = nullptr;
};

TEST_F(XmlRaw, MarkupIsParsedTextIsStoredLiterally) {
    struct Case {
        const char* text;
        const char* markup;
    } cases[] = {
        {"  <x><y/></x>", "<c><x><y/></x></c>"},
        {"1 < 2 & 3", "<c>1 &lt; 2 &amp; 3</c>"},
        {"&amp;", "<c>&amp;amp;</c>"},
        {"", "<c/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int result = -1;
        EXPECT_EQ(set("c", c.text, &result), 0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(markup("/a/c"), c.markup);
    }
    int result = -1;
    EXPECT_EQ(set("new", "<z/>", &result), 0);
    EXPECT_EQ(markup("/a/new"), "<new><z/></new>");
    EXPECT_EQ(set("none", nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(set("keep", nullptr, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(markup("/a/keep"), "(none)");
    std::string log = ctx.log_text();
    for (const char* line :
         {"+T qapbase.xml.qap_xml_createnodevalueraw []",
          "+T qapbase.xml._xml_createnodevaluevarraw []", "+T qapbase.xml._xml_setvalueraw []",
          "+T qapbase.xml._xml_setfragment []", ".D [Loading a XML fragment]",
          ".D [Encoding content (non-xml)]", "-T qapbase.xml.qap_xml_createnodevalueraw []"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(XmlRaw, BrokenFragmentRaisesToTheCallersGuard) {
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"<x>", QAP_ERR_XMLPARSE},
        {"<x/><y/>", QAP_ERR_XMLPARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int result = -1;
        CaptureStdio capture;
        EXPECT_EQ(set("c", c.text, &result), c.code);
        EXPECT_EQ(capture.finish(), "");
        EXPECT_EQ(result, -1);
        expect_error(ctx.get(), c.code, "xml", "_xml_setfragment", c.text);
        EXPECT_EQ(markup("/a/c"), "<c/>");  // cleared before the fragment was parsed
        EXPECT_EQ(qap_log_indentlevel(qap_ctx_log(ctx.get())), 0);
    }
    std::string log = ctx.log_text();
    EXPECT_EQ(log.find("-T qapbase.xml._xml_setfragment"), std::string::npos) << log;
    // libxml2's own explanation went to the log instead of stderr.
    EXPECT_NE(log.find(".D [libxml2 (line 1): "), std::string::npos) << log;
}

TEST(XmlSave, TrimmedSaveKeepsUnknownContentAndIndentsWithTabs) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml,
                   "<!DOCTYPE a><a><!--note--><unknown x=\"1\">&amp;</unknown><b><c/></b></a>"),
              0);
    qap_xml_setnodevalue(xml.get(), nullptr, "/a/b/c", "v");
    qap::StringPtr text;
    ASSERT_EQ(guarded(ctx.get(), [&] { qap_xml_savetrim(ctx.get(), xml.get(), qap::out(text)); }),
              0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_str_iscstr(text.get()), 1);
    EXPECT_EQ(std::string(qap::view(text.get())),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a>\n\t<!--note-->\n"
              "\t<unknown x=\"1\">&amp;</unknown>\n\t<b>\n\t\t<c>v</c>\n\t</b>\n</a>\n");

    // From now on ignorable white space is dropped at parsing.
    ASSERT_EQ(load(ctx.get(), xml, "<a> <b/> </a>"), 0);
    xmlXPathObjectPtr children = qap_xml_listload(xml.get(), nullptr, "/a/node()", nullptr);
    EXPECT_EQ(qap_xml_listcount(xml.get(), children), 1);
    EXPECT_EQ(name_of(qap_xml_listitem(xml.get(), children, 0)), "b");
    qap_xml_listfree(xml.get(), children);

    qap_xml_dropdtd(xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);  // nothing to drop
    ASSERT_EQ(load(ctx.get(), xml, "<!DOCTYPE a [<!ELEMENT a EMPTY>]><a/>"), 0);
    qap_xml_dropdtd(xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    EXPECT_EQ(saved(ctx.get(), xml.get()), "<?xml version=\"1.0\"?>\n<a/>\n");
}

// The white space a trimmed save makes droppable belongs to the context that saved: its later
// parses drop it, its earlier ones and those of another context keep it.
TEST(XmlSave, ATrimmedSaveDropsBlanksFromLaterParsesOfItsContextOnly) {
    DocCtx saver, other;
    auto nodes_under_a = [](qap_Ctx* ctx) {
        qap::XmlPtr xml;
        EXPECT_EQ(load(ctx, xml, "<a> <b/> </a>"), 0);
        xmlXPathObjectPtr children = qap_xml_listload(xml.get(), nullptr, "/a/node()", nullptr);
        const int n = qap_xml_listcount(xml.get(), children);
        qap_xml_listfree(xml.get(), children);
        return n;
    };
    EXPECT_EQ(nodes_under_a(saver.get()), 3);
    qap::XmlPtr xml;
    ASSERT_EQ(load(saver.get(), xml, "<a/>"), 0);
    qap::StringPtr text;
    ASSERT_EQ(
        guarded(saver.get(), [&] { qap_xml_savetrim(saver.get(), xml.get(), qap::out(text)); }), 0);
    EXPECT_EQ(nodes_under_a(saver.get()), 1);
    EXPECT_EQ(nodes_under_a(other.get()), 3);
}

// A document declared in another encoding is saved as UTF-8 and loads again with the same text; a
// UTF-7 keystore used to be saved in UTF-7, which no later load could read. `body` is "x", e acute
// and "y" in that encoding.
void expect_saved_as_utf8(const char* encoding, const std::string& body) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml,
                   std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><a>" + body +
                       "</a>"),
              0);
    for (bool trimmed : {false, true}) {
        SCOPED_TRACE(trimmed ? "trimmed" : "as read");
        qap::StringPtr text;
        ASSERT_EQ(guarded(ctx.get(),
                          [&] {
                              if (trimmed)
                                  qap_xml_savetrim(ctx.get(), xml.get(), qap::out(text));
                              else
                                  qap_xml_save(ctx.get(), xml.get(), qap::out(text));
                          }),
                  0);
        EXPECT_EQ(std::string(qap::view(text.get())),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x\xc3\xa9y</a>\n");
        qap::XmlPtr again;
        ASSERT_EQ(load(ctx.get(), again, qap::view(text.get())), 0);
        EXPECT_EQ(qap_xml_nodevalue(again.get(), nullptr, "/a", QAP_XML_TEXT), "x\xc3\xa9y");
    }
}

TEST(XmlSave, ADocumentReadInLatin1IsSavedAsUtf8) {
    expect_saved_as_utf8("ISO-8859-1", "x\xe9y");
}

TEST(XmlSave, ADocumentReadInUtf7IsSavedAsUtf8) {
    if (qap::platform::is_windows) {
        GTEST_SKIP() << "the Windows build's XML parser reads UTF-8, UTF-16, ASCII and ISO-8859-x "
                        "only: it is built without a character-set converter";
    }
    expect_saved_as_utf8("UTF-7", "x+AOk-y");
}

struct Visit {
    std::vector<std::string> seen;
    bool fail_on_second = false;
};

int visit(qap_Ctx* ctx, void* arg, const char* text, xmlNodePtr node) {
    auto* v = static_cast<Visit*>(arg);
    v->seen.push_back(name_of(node) + "=" + text);
    if (v->fail_on_second && v->seen.size() == 2) {
        qap::raise(ctx, qap::test::guard_mod, "visit", __LINE__, QAP_ERR_XML, "from callback");
    }
    return 0;
}

TEST(XmlSetNodes, CallsBackInDocumentOrderAndRaisesAgainAfterReporting) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<r><c id=\"1\"/><c id=\"2\"/><c/></r>"), 0);

    Visit ok;
    EXPECT_EQ(
        guarded(ctx.get(),
                [&] { qap_xml_setnodes(ctx.get(), xml.get(), "/r/c[@id]", "@id", visit, &ok); }),
        0);
    EXPECT_EQ(ok.seen, (std::vector<std::string>{"c=1", "c=2"}));
    Visit none;
    EXPECT_EQ(guarded(ctx.get(),
                      [&] { qap_xml_setnodes(ctx.get(), xml.get(), "/r/x", "@id", visit, &none); }),
              0);
    EXPECT_TRUE(none.seen.empty());

    Visit missing;
    bool after = false;
    EXPECT_EQ(guarded(ctx.get(),
                      [&] {
                          qap_xml_setnodes(ctx.get(), xml.get(), "/r/c", "@id", visit, &missing);
                          after = true;
                      }),
              QAP_ERR_XMLNODENOTFOUND);
    EXPECT_FALSE(after);
    EXPECT_EQ(missing.seen.size(), 2u);
    expect_error(ctx.get(), QAP_ERR_XMLNODENOTFOUND, "xml", "qap_xml_setnodes", "/r/c/@id");
    std::string log = ctx.log_text();
    const std::string line = "qapbase.xml.qap_xml_setnodes: 11021";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported twice:\n" << log;

    Visit failing{{}, true};
    EXPECT_EQ(
        guarded(ctx.get(),
                [&] { qap_xml_setnodes(ctx.get(), xml.get(), "/r/c", "@id", visit, &failing); }),
        QAP_ERR_XML);
    EXPECT_EQ(failing.seen.size(), 2u);
}

TEST(XmlNodes, AddCopyCloneAndDelete) {
    DocCtx ctx;
    qap::XmlPtr xml, other;
    ASSERT_EQ(load(ctx.get(), xml, "<a><b/></a>"), 0);
    ASSERT_EQ(load(ctx.get(), other, "<s><t k=\"v\"><u/></t></s>"), 0);
    xmlNodePtr t = qap_xml_findnode(other.get(), nullptr, "/s/t", nullptr);

    xmlNodePtr copy = qap_xml_addnodecopy(xml.get(), "/a/b", t);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, t);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    EXPECT_EQ(qap_xml_isdirty(other.get()), 0);
    EXPECT_EQ(qap_xml_addnodecopy(xml.get(), "/a/none", t), nullptr);
    EXPECT_EQ(qap_xml_addnodecopy2(xml.get(), nullptr, "/a", nullptr), nullptr);
    EXPECT_NE(qap_xml_addnodecopy2(xml.get(), qap_xml_findnode(xml.get(), nullptr, "/a", nullptr),
                                   nullptr, t),
              nullptr);

    qap::XmlNodeOwned clone(qap_xml_clonenode(xml.get(), t));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(qap_xml_addnode(xml.get(), "/a/none", clone.get()), nullptr);  // still ours
    EXPECT_EQ(qap_xml_addnode2(xml.get(), nullptr, "/a/b/t", clone.get()), clone.get());
    (void)clone.release();  // part of the document now

    qap_xml_deletenode(xml.get(), qap_xml_findnode(xml.get(), nullptr, "/a/t", nullptr));
    qap_xml_deletenode(xml.get(), nullptr);
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<a><b><t k=\"v\"><u/><t k=\"v\"><u/></t></t></b></a>\n");
    EXPECT_EQ(saved(ctx.get(), other.get()),
              "<?xml version=\"1.0\"?>\n<s><t k=\"v\"><u/></t></s>\n");
}

}  // namespace
