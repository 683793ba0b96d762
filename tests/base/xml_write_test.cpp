// Changing documents and writing them out (module "xml"): values in their text, raw and length
// modes with the dirty flag, created children and attributes, markup fragments, saving as it is or
// trimmed and as UTF-8 whatever the document was read in, visiting selected nodes, and adding,
// copying and deleting nodes.
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/err/errdef.h"
#include "base/platform/platform.h"
#include "base/xml/xml.h"
#include "tests/base/doc_support.h"
#include "tests/support/temp_dir.h"

namespace qap::test {
namespace {

// The three ways of storing a value, and what each makes of "&" and "<".
TEST(XmlWrite, TextRawAndLengthModes) {
    // Picks the setter a case goes through. The first two look the element up by path and return
    // how the call went; the third is handed the node itself, so its effect shows only in the two
    // reads after the switch.
    enum Kind { setvalue, len_rule, str };
    struct Case {
        const char* what;
        Kind kind;
        const char* text;
        // Used by the len_rule cases alone. With 7, only "x&amp;y" of "x&amp;yZZ" is taken, so the
        // "ZZ" is cut off; with 0, the whole text is stored and its "&" is not read as the start
        // of a reference.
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
        // Looked up once and read again after the change, so each setter has to replace the
        // content of the element and not the element itself.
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
        // The two reads tell resolving from escaping: "&#65;" comes back as a plain "A" in both,
        // while a resolved "&" is one character as text and is escaped again in the markup.
        EXPECT_EQ(qap_xml_value(xml.get(), b), c.reads);
        EXPECT_EQ(qap_xml_valueraw(xml.get(), b, 0), c.markup);
        // The document stays loadable.
        qap::XmlPtr again;
        // Loaded into a second pointer so that the document under test, which owns `b`, is not
        // replaced.
        EXPECT_EQ(load(ctx.get(), again, saved(ctx.get(), xml.get())), 0);
    }
}

TEST(XmlWrite, EveryChangeMarksDirtyAndOnlyABufferSaveCleans) {
    DocCtx ctx;
    qap::test::TempDir dir;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<a><b>same</b></a>"), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    // A path that matches nothing returns 0 and must leave the dirty flag alone.
    EXPECT_EQ(qap_xml_setnodevalue(xml.get(), nullptr, "/a/none", "x"), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_xml_setnodevalue(xml.get(), nullptr, "/a/b", "same"), 1);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);  // even when nothing changed
    int written = 0;
    EXPECT_EQ(
        guarded(ctx.get(),
                [&] { written = qap_xml_savef(ctx.get(), xml.get(), dir.file("f.xml").c_str()); }),
        0);
    // The file save has to come before the buffer save below: once that has cleared the flag, this
    // check could no longer show that writing a file leaves it set.
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    std::string text = saved(ctx.get(), xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap::test::read_file(dir.file("f.xml")), text);
    // The file save returns the number of bytes written, which equals the length of the buffer
    // save of the same document.
    EXPECT_EQ(written, static_cast<int>(text.size()));
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>", 0), 0u) << text;

    // The directory "no" does not exist under the temporary one, so the file cannot be opened and
    // the call raises an error instead of returning a count.
    EXPECT_EQ(guarded(ctx.get(),
                      [&] { qap_xml_savef(ctx.get(), xml.get(), dir.file("no/f.xml").c_str()); }),
              QAP_ERR_UNKNOWN);
    expect_error(ctx.get(), QAP_ERR_UNKNOWN, "xml", "qap_xml_savef", "Failed to save to file");
}

TEST(XmlCreate, ChildrenAreCreatedSetOrDeleted) {
    DocCtx ctx;
    qap::XmlPtr xml;
    ASSERT_EQ(load(ctx.get(), xml, "<n:a xmlns:n=\"urn:n\"><n:c>1</n:c></n:a>"), 0);
    // XPath resolves prefixes through the names registered for the lookup, so the paths below need
    // "n" registered besides its declaration in the document.
    ASSERT_EQ(guarded(ctx.get(), [&] { qap_xml_addnamespace(ctx.get(), xml.get(), "n", "urn:n"); }),
              0);
    xmlNodePtr root = qap_xml_findnode(xml.get(), nullptr, nullptr, nullptr);

    // A null value asks for the child to be deleted. With no such child the result is 0 and the
    // document stays clean; for the existing "n:c" further down, the same request returns 1 and
    // removes it.
    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), root, nullptr, "n:missing", nullptr), 0);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), nullptr, "/n:none", "n:c", "x"), 0);
    EXPECT_EQ(qap_xml_createnodevalue(xml.get(), root, nullptr, "n:c", nullptr), 1);
    EXPECT_EQ(qap_xml_findnode(xml.get(), nullptr, "//n:c", nullptr), nullptr);

    // The "$" in the path is filled with "a", so the parent is "/n:a". The value has its
    // references resolved: it is stored as "v&1" and escaped again on saving.
    EXPECT_EQ(qap_xml_createnodevaluevar(xml.get(), nullptr, "/n:$", "n:item", "a", "v&amp;1"), 1);
    EXPECT_EQ(qap_xml_createnodevaluelen(xml.get(), root, nullptr, "n:alias", "A<B", 0), 1);
    // The second call finds the child made by the first and replaces its text, which is why the
    // saved document has a single "n:alias" holding "C" and no trace of "A<B".
    EXPECT_EQ(qap_xml_createnodevaluelen(xml.get(), root, nullptr, "n:alias", "C", 0), 1);
    // New elements take the parent's namespace.
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<n:a xmlns:n=\"urn:n\"><n:item>v&amp;1</n:item>"
              "<n:alias>C</n:alias></n:a>\n");
    // An element that already exists is returned as it is and no second one is made.
    xmlNodePtr item = qap_xml_createelt(xml.get(), root, "n:item");
    EXPECT_EQ(item, qap_xml_findnode(xml.get(), nullptr, "/n:a/n:item", nullptr));
    // A null node is a broken precondition and ends the process in an assertion, not in an error
    // code. The death test runs the call in a child process, so the document here is not affected.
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
    // Asking again for the same attribute returns the very same node, so a pointer kept from the
    // first call stays good.
    EXPECT_EQ(qap_xml_createattr(xml.get(), a, "@id", nullptr, nullptr), id);
    // The expected text is a regular expression, so the "*" of the assertion has to be escaped.
    // The name must begin with "@" here, whereas qap_xml_addattr below takes it with or without.
    EXPECT_DEATH(qap_xml_createattr(xml.get(), a, "id", nullptr, nullptr), "\\*name == '@'");
    // A prefix not registered for lookups, declared once and used twice.
    xmlNodePtr p1 = qap_xml_createattr(xml.get(), a, "@p:one", "p", "urn:p");
    EXPECT_EQ(qap_xml_createattr(xml.get(), a, "@p:one", "p", "urn:p"), p1);
    qap_xml_createattr(xml.get(), a, "@p:two", "p", "urn:p");
    EXPECT_EQ(qap_xml_addattr(xml.get(), a, "@k", "v&1"), 1);
    // Adding does not overwrite: an attribute that is already there gives 0 and keeps its value,
    // so "v&1" is what gets saved.
    EXPECT_EQ(qap_xml_addattr(xml.get(), a, "k", "again"), 0);
    qap_xml_setvalue(xml.get(), id, "7");
    std::string text = saved(ctx.get(), xml.get());
    // The attributes stand in the order they were created, although "id" got its value last, and
    // "xmlns:p" appears once after three calls that named it.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\n<a xmlns:p=\"urn:p\" id=\"7\" p:one=\"\" p:two=\"\" "
              "k=\"v&amp;1\"/>\n");
    qap::XmlPtr again;
    EXPECT_EQ(load(ctx.get(), again, text), 0);
}

// Runs qap_xml_createnodevalueraw on children of one small document with tracing switched on, so
// that tests can check the resulting markup as well as the path the call took, as told by the log.
class XmlRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(load(ctx.get(), xml, "<a><c>old</c><keep/></a>"), 0);
        // Points into the document loaded above, so it holds only until `xml` is loaded again.
        root = qap_xml_findnode(xml.get(), nullptr, nullptr, nullptr);
        qap_setloglevel("qapbase", 0x10, QAP_LOG_TRACE);
    }
    // The level is set by module name and not on the context, so it would outlast this test and
    // make later ones trace too.
    void TearDown() override { qap_setloglevel("qapbase", 0x10, QAP_LOG_WARN); }
    // Returns the error code caught by the guard, while the function's own result goes to
    // `result`. If the call raises, the assignment is never reached and `result` keeps what the
    // caller put there.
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
    // The cases follow one another on the same element, so each also shows that the content of the
    // one before is replaced. White space ahead of the first "<" does not stop a text from being
    // taken as markup, while "1 < 2 & 3" starts with something else and is stored as text.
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
    // A null text deletes the child: 0 when there is none, 1 when "keep" is found and removed.
    EXPECT_EQ(set("none", nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(set("keep", nullptr, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(markup("/a/keep"), "(none)");
    std::string log = ctx.log_text();
    // Each line is searched for in the whole log, so this proves that the steps happened but not
    // their order.
    for (const char* line :
         {"+T qapbase.xml.qap_xml_createnodevalueraw []",
          "+T qapbase.xml._xml_createnodevaluevarraw []", "+T qapbase.xml._xml_setvalueraw []",
          "+T qapbase.xml._xml_setfragment []", ".D [Loading a XML fragment]",
          ".D [Encoding content (non-xml)]", "-T qapbase.xml.qap_xml_createnodevalueraw []"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(XmlRaw, BrokenFragmentRaisesToTheCallersGuard) {
    // A fragment must have exactly one root element: the first case is never closed, the second
    // has two roots.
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
        // Still the starting value, because the raise left the call before it could return a
        // result.
        EXPECT_EQ(result, -1);
        expect_error(ctx.get(), c.code, "xml", "_xml_setfragment", c.text);
        EXPECT_EQ(markup("/a/c"), "<c/>");  // cleared before the fragment was parsed
        // The raise skips the closing trace lines, as the check after the loop shows, yet the
        // indentation must be back at 0 or later log lines would be shifted.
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
    // A trimmed save goes to a buffer and clears the dirty flag just as a plain one does.
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);
    EXPECT_EQ(qap_str_iscstr(text.get()), 1);
    EXPECT_EQ(std::string(qap::view(text.get())),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a>\n\t<!--note-->\n"
              "\t<unknown x=\"1\">&amp;</unknown>\n\t<b>\n\t\t<c>v</c>\n\t</b>\n</a>\n");

    // From now on ignorable white space is dropped at parsing.
    ASSERT_EQ(load(ctx.get(), xml, "<a> <b/> </a>"), 0);
    // node() selects text nodes too, so a count of 1 shows that both blanks around "b" are gone;
    // the same context did the trimmed save above.
    xmlXPathObjectPtr children = qap_xml_listload(xml.get(), nullptr, "/a/node()", nullptr);
    EXPECT_EQ(qap_xml_listcount(xml.get(), children), 1);
    EXPECT_EQ(name_of(qap_xml_listitem(xml.get(), children, 0)), "b");
    qap_xml_listfree(xml.get(), children);

    qap_xml_dropdtd(xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 0);  // nothing to drop
    // With a document type present, dropping it counts as a change and sets the flag, unlike the
    // call before.
    ASSERT_EQ(load(ctx.get(), xml, "<!DOCTYPE a [<!ELEMENT a EMPTY>]><a/>"), 0);
    qap_xml_dropdtd(xml.get());
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    EXPECT_EQ(saved(ctx.get(), xml.get()), "<?xml version=\"1.0\"?>\n<a/>\n");
}

// The white space a trimmed save makes droppable belongs to the context that saved: its later
// parses drop it, its earlier ones and those of another context keep it.
TEST(XmlSave, ATrimmedSaveDropsBlanksFromLaterParsesOfItsContextOnly) {
    DocCtx saver, other;
    // Parses the same text afresh on each call and counts what lies under "a": 3 for blank, "b",
    // blank, or 1 when blanks are dropped. It uses EXPECT because ASSERT returns without a value
    // and does not compile in a function that returns an int.
    auto nodes_under_a = [](qap_Ctx* ctx) {
        qap::XmlPtr xml;
        EXPECT_EQ(load(ctx, xml, "<a> <b/> </a>"), 0);
        xmlXPathObjectPtr children = qap_xml_listload(xml.get(), nullptr, "/a/node()", nullptr);
        const int n = qap_xml_listcount(xml.get(), children);
        qap_xml_listfree(xml.get(), children);
        return n;
    };
    // Must run before the trimmed save to show that the blanks are dropped because of that save.
    EXPECT_EQ(nodes_under_a(saver.get()), 3);
    qap::XmlPtr xml;
    ASSERT_EQ(load(saver.get(), xml, "<a/>"), 0);
    qap::StringPtr text;
    ASSERT_EQ(
        guarded(saver.get(), [&] { qap_xml_savetrim(saver.get(), xml.get(), qap::out(text)); }), 0);
    // The document that was saved is another one than the text parsed here, so the effect is
    // carried by the context.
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
    // Both ways of saving give the same bytes here, since "a" holds only text and there is no
    // child element to indent.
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
        // The declaration must name UTF-8 as well: if it kept the old name over UTF-8 bytes, the
        // next load would decode them wrongly.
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
    // UTF-7 writes the character as base64 of its UTF-16 form between "+" and "-": "AOk" decodes
    // to 00 E9, which is U+00E9.
    expect_saved_as_utf8("UTF-7", "x+AOk-y");
}

// Handed to the callback as its untyped argument: it collects what was visited and can tell the
// callback to fail.
struct Visit {
    std::vector<std::string> seen;
    bool fail_on_second = false;
};

int visit(qap_Ctx* ctx, void* arg, const char* text, xmlNodePtr node) {
    auto* v = static_cast<Visit*>(arg);
    // Recorded before the possible raise, so a visit that fails is counted too. `node` is the
    // element selected by the first path, and `text` is the value found under it by the second.
    v->seen.push_back(name_of(node) + "=" + text);
    if (v->fail_on_second && v->seen.size() == 2) {
        qap::raise(ctx, qap::test::guard_mod, "visit", __LINE__, QAP_ERR_XML, "from callback");
    }
    return 0;
}

TEST(XmlSetNodes, CallsBackInDocumentOrderAndRaisesAgainAfterReporting) {
    DocCtx ctx;
    qap::XmlPtr xml;
    // The third "c" has no id on purpose: whether a path selects it decides between success and
    // the error below.
    ASSERT_EQ(load(ctx.get(), xml, "<r><c id=\"1\"/><c id=\"2\"/><c/></r>"), 0);

    Visit ok;
    EXPECT_EQ(
        guarded(ctx.get(),
                [&] { qap_xml_setnodes(ctx.get(), xml.get(), "/r/c[@id]", "@id", visit, &ok); }),
        0);
    EXPECT_EQ(ok.seen, (std::vector<std::string>{"c=1", "c=2"}));
    Visit none;
    // A path that selects nothing is no error; the callback is just not called.
    EXPECT_EQ(guarded(ctx.get(),
                      [&] { qap_xml_setnodes(ctx.get(), xml.get(), "/r/x", "@id", visit, &none); }),
              0);
    EXPECT_TRUE(none.seen.empty());

    Visit missing;
    bool after = false;
    EXPECT_EQ(guarded(ctx.get(),
                      [&] {
                          // The missing "@id" is noticed only when its element is reached, so the
                          // first two have been visited by the time the error is raised. A caller
                          // cannot count on all or nothing.
                          qap_xml_setnodes(ctx.get(), xml.get(), "/r/c", "@id", visit, &missing);
                          after = true;
                      }),
              QAP_ERR_XMLNODENOTFOUND);
    EXPECT_FALSE(after);
    EXPECT_EQ(missing.seen.size(), 2u);
    // The message joins the two paths with a slash: "/r/c" and "@id" give "/r/c/@id".
    expect_error(ctx.get(), QAP_ERR_XMLNODENOTFOUND, "xml", "qap_xml_setnodes", "/r/c/@id");
    std::string log = ctx.log_text();
    const std::string line = "qapbase.xml.qap_xml_setnodes: 11021";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Starts one character past the first match, so finding the line again means that the error
    // was logged twice on its way to the guard.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported twice:\n" << log;

    Visit failing{{}, true};
    // The callback's own code must reach the guard unchanged. The visit ends at the second
    // element; going on to the third would have given the error for a missing node.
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

    // Copies the node with everything below it, here "t" with its attribute and "u", and returns
    // the copy. The source document is neither changed nor marked dirty.
    xmlNodePtr copy = qap_xml_addnodecopy(xml.get(), "/a/b", t);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, t);
    EXPECT_EQ(qap_xml_isdirty(xml.get()), 1);
    EXPECT_EQ(qap_xml_isdirty(other.get()), 0);
    EXPECT_EQ(qap_xml_addnodecopy(xml.get(), "/a/none", t), nullptr);
    EXPECT_EQ(qap_xml_addnodecopy2(xml.get(), nullptr, "/a", nullptr), nullptr);
    // With a node and no path, the node itself is the parent. This puts a second copy at "/a/t",
    // which is deleted again further down.
    EXPECT_NE(qap_xml_addnodecopy2(xml.get(), qap_xml_findnode(xml.get(), nullptr, "/a", nullptr),
                                   nullptr, t),
              nullptr);

    // A clone belongs to no document yet, so the owning pointer frees it if it is never added.
    qap::XmlNodeOwned clone(qap_xml_clonenode(xml.get(), t));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(qap_xml_addnode(xml.get(), "/a/none", clone.get()), nullptr);  // still ours
    // Unlike the copying calls, this links the given node itself and returns the same pointer.
    // From here on the document owns it, so the owning pointer has to let go or the node would be
    // freed twice.
    EXPECT_EQ(qap_xml_addnode2(xml.get(), nullptr, "/a/b/t", clone.get()), clone.get());
    (void)clone.release();  // part of the document now

    qap_xml_deletenode(xml.get(), qap_xml_findnode(xml.get(), nullptr, "/a/t", nullptr));
    // Deleting a null node is allowed and does nothing, so the result of a lookup can be passed on
    // unchecked.
    qap_xml_deletenode(xml.get(), nullptr);
    // The outer "t" is the first copy and the inner one is the clone added beneath it; the copy
    // directly under "a" is gone.
    EXPECT_EQ(saved(ctx.get(), xml.get()),
              "<?xml version=\"1.0\"?>\n<a><b><t k=\"v\"><u/><t k=\"v\"><u/></t></t></b></a>\n");
    EXPECT_EQ(saved(ctx.get(), other.get()),
              "<?xml version=\"1.0\"?>\n<s><t k=\"v\"><u/></t></s>\n");
}

}  // namespace
}  // namespace qap::test
