// XML documents (module "xml"): parsing, XPath lookups with registered prefixes, tree editing and
// serialisation over libxml2.
#include "base/xml/xml.h"

#include <libxml/chvalid.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "base/cfg/ctx.h"
#include "base/core/assert.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"

struct qap_Xml {
    bool dirty = false;
    qap::XmlDocPtr doc;
    qap::XmlXPathContextPtr xpath;  // declared after doc: released before it
};

namespace {

qap::LogModule mod("qapbase", "xml", 0x10);

const xmlChar* xc(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}
const char* cc(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

// ---- libxml2's messages -------------------------------------------------------------------------
//
// libxml2's messages go to the log of the context a call works for, at debug level, or nowhere. A
// parser carries its own handler, which finds the context through the parser's state, and an XPath
// context drops its errors itself; what libxml2 reports outside those (an encoding conversion, the
// output of a save) reaches the handlers that ErrorRoute installs for the duration of one call,
// with the context as libxml2's handler data.

void drop_generic(void*, const char*, ...) {}

void drop_structured(void*, xmlErrorPtr) {}

void log_message(qap_Ctx* ctx, const xmlError* error) {
    if (ctx == nullptr || error == nullptr) return;
    try {
        std::string text = error->message ? error->message : "";
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
        }
        mod.msg(qap_ctx_log(ctx), QAP_LOG_DEBUG, "_xml_error", "libxml2 (line %d): %s", error->line,
                text.c_str());
    } catch (...) {
        // Nothing may leave a libxml2 callback.
    }
}

// `data`: the context (absent: the message is dropped).
void log_structured(void* data, xmlErrorPtr error) {
    log_message(static_cast<qap_Ctx*>(data), error);
}

// Installs the handlers for the duration of one call into libxml2. They are installed again every
// time because libxml2 forgets them when its global state is cleaned up.
class ErrorRoute {
  public:
    explicit ErrorRoute(qap_Ctx* ctx) noexcept : saved_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, drop_generic);
        xmlSetStructuredErrorFunc(ctx, log_structured);
    }
    ~ErrorRoute() { xmlSetStructuredErrorFunc(saved_, log_structured); }
    ErrorRoute(const ErrorRoute&) = delete;
    ErrorRoute& operator=(const ErrorRoute&) = delete;

  private:
    void* saved_;
};

// ---- parsing ------------------------------------------------------------------------------------

constexpr const char* declares_entities = "Document declares entities, which are not accepted";
constexpr const char* over_limits = "Document content exceeds the parser's limits";

// What one parse shares with its callbacks, through the parser's `_private`.
struct ParseState {
    qap_Ctx* ctx;                  // whose log receives the parser's messages (absent: none)
    const char* reason = nullptr;  // why the document was refused beyond its syntax
};

ParseState* state_of(void* pctx) {
    return static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(pctx)->_private);
}

// The parser's own error handler; `data` is the parser (its user data).
void log_parser_error(void* data, xmlErrorPtr error) {
    log_message(state_of(data)->ctx, error);
}

// A document that declares entities is refused as soon as the declaration is read: each use of an
// entity can cost as much memory as its whole text wherever a node's content is read, so a small
// file could ask for gigabytes.
void refuse_entity(void* pctx) {
    state_of(pctx)->reason = declares_entities;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(pctx));
}

void refuse_entity_decl(void* pctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    refuse_entity(pctx);
}

void refuse_unparsed_entity_decl(void* pctx, const xmlChar*, const xmlChar*, const xmlChar*,
                                 const xmlChar*) {
    refuse_entity(pctx);
}

// A well-formed document, or absent; `refusal` then names a reason beyond the syntax, when there is
// one. Whatever libxml2's process-wide defaults say, no entity is substituted or declared, no DTD
// or external entity is loaded, the network is off and the default size and depth limits hold. A
// document that meets those limits is refused whole, never kept in part: past them the parser stops
// taking content (a text node over 10,000,000 characters) while the tree so far still looks well
// formed. Ignorable white space is dropped once a trimmed save has run under the context.
qap::XmlDocPtr parse(qap_Ctx* ctx, std::string_view bytes, const char** refusal = nullptr) {
    ParseState state{ctx};
    if (refusal != nullptr) *refusal = nullptr;
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    ErrorRoute route(ctx);
    // The text is handed over in pieces: libxml2 keeps its own copy of what it is given until it
    // has parsed it, so a whole keystore handed over at once would be held twice at the peak of a
    // load. The first four bytes let the parser detect the encoding before anything is parsed.
    constexpr std::size_t piece = std::size_t{64} * 1024;
    const std::size_t head = std::min<std::size_t>(4, bytes.size());
    auto pctx = qap::owned<xmlFreeParserCtxt>(
        xmlCreatePushParserCtxt(nullptr, nullptr, bytes.data(), static_cast<int>(head), nullptr));
    if (!pctx) return nullptr;
    const bool drop_blanks = ctx != nullptr && qap__ctx_xml(ctx)->drop_blanks;
    xmlCtxtUseOptions(pctx.get(), XML_PARSE_NONET | (drop_blanks ? XML_PARSE_NOBLANKS : 0));
    pctx->replaceEntities = 0;
    pctx->loadsubset = 0;
    pctx->validate = 0;
    pctx->options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                       XML_PARSE_DTDVALID | XML_PARSE_HUGE);
    pctx->_private = &state;
    pctx->sax->serror = log_parser_error;
    pctx->sax->entityDecl = refuse_entity_decl;
    pctx->sax->unparsedEntityDecl = refuse_unparsed_entity_decl;
    for (std::size_t at = head;;) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        const bool last = at + n == bytes.size();
        xmlParseChunk(pctx.get(), bytes.data() + at, static_cast<int>(n), last ? 1 : 0);
        // A fatal error or a limit ends the parse; errors the parser recovers from do not.
        if (last || pctx->wellFormed == 0 || pctx->disableSAX != 0) break;
        at += n;
    }
    qap::XmlDocPtr doc(pctx->myDoc);
    pctx->myDoc = nullptr;
    // The parser stops taking content at a fatal error, at a limit and when refused above.
    if (pctx->wellFormed == 0 || pctx->disableSAX != 0) {
        if (state.reason == nullptr && pctx->wellFormed != 0) state.reason = over_limits;
        if (refusal != nullptr) *refusal = state.reason;
        doc.reset();
    }
    return doc;
}

// ---- lookups ------------------------------------------------------------------------------------

qap::XmlXPathObjectPtr evaluate(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                const char* value) {
    QAP_ASSERT(xml != NULL && xml->xpath != NULL);
    std::string expr = qap_substitute(xpath, value);
    ErrorRoute route(nullptr);
    xml->xpath->node = node ? node : reinterpret_cast<xmlNodePtr>(xml->doc.get());
    qap::XmlXPathObjectPtr result(xmlXPathEvalExpression(xc(expr.c_str()), xml->xpath.get()));
    xml->xpath->node = nullptr;
    return result;
}

int count(xmlXPathObjectPtr list) {
    if (list == nullptr || list->nodesetval == nullptr) return 0;
    return list->nodesetval->nodeNr;
}

xmlNodePtr element_or_attribute(xmlNodePtr node) {
    if (node == nullptr) return nullptr;
    return node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ? node : nullptr;
}

xmlAttrPtr find_attr(xmlNodePtr node, const char* local, const char* uri) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        const char* href = a->ns ? cc(a->ns->href) : nullptr;
        if (qap_streq(cc(a->name), local) && (uri ? qap_streq(href, uri) : href == nullptr)) {
            return a;
        }
    }
    return nullptr;
}

// ---- values -------------------------------------------------------------------------------------

bool is_reference_char(unsigned long c) {
    return c <= 0x10FFFF && xmlIsCharQ(static_cast<unsigned int>(c));
}

// Whether every "&" in `text` starts a reference that libxml2 resolves when it sets content: a
// character reference to an XML character, or an entity that is predefined or declared by the
// document. libxml2 drops the whole value at any other "&".
bool references_resolve(xmlDocPtr doc, std::string_view text) {
    for (auto amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        auto semi = text.find(';', amp + 1);
        if (semi == std::string_view::npos || semi == amp + 1) return false;
        std::string ref(text.substr(amp + 1, semi - amp - 1));
        if (ref[0] != '#') {
            if (xmlGetDocEntity(doc, xc(ref.c_str())) == nullptr) return false;
            continue;
        }
        const bool hex = ref.size() > 1 && ref[1] == 'x';
        std::string digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return false;
        for (char d : digits) {
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(d))
                      : std::isdigit(static_cast<unsigned char>(d)))) {
                return false;
            }
        }
        if (!is_reference_char(std::stoul(digits, nullptr, hex ? 16 : 10))) return false;
    }
    return true;
}

// Stores `text` so that the node's text content afterwards equals it exactly.
void set_literal(qap_Xml* xml, xmlNodePtr node, const char* text) {
    auto encoded = qap::owned<qap::xml_free>(xmlEncodeEntitiesReentrant(xml->doc.get(), xc(text)));
    xmlNodeSetContent(node, encoded.get());
}

// Stores `text` as character data with references resolved, or literally when a reference would
// not resolve.
void set_character_data(qap_Xml* xml, xmlNodePtr node, std::string_view text) {
    ErrorRoute route(nullptr);
    if (references_resolve(xml->doc.get(), text)) {
        xmlNodeSetContentLen(node, xc(text.data()), static_cast<int>(text.size()));
    } else {
        set_literal(xml, node, std::string(text).c_str());
    }
}

// The length rule.
void set_value_len(qap_Xml* xml, xmlNodePtr node, const char* text, int len) {
    xml->dirty = true;
    auto current = qap_xml_value(xml, node);
    if (current && *current == text) return;
    if (len > 0) {
        set_character_data(xml, node, std::string_view(text, static_cast<std::size_t>(len)));
    } else {
        set_literal(xml, node, text);
    }
}

// ---- the raw setter -----------------------------------------------------------------------------

void set_fragment(qap_Ctx* ctx, qap_Xml* xml, xmlNodePtr node, const char* text) {
    const char* fn = "_xml_setfragment";
    qap::TracedStep step(ctx, mod, fn);
    qap::XmlDocPtr fragment = parse(ctx, text);
    if (!fragment) qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_XMLPARSE, text);
    xmlNodePtr root = xmlDocGetRootElement(fragment.get());
    if (root == nullptr) qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_XMLROOT, text);
    auto copy = qap::owned<xmlFreeNode>(xmlDocCopyNode(root, xml->doc.get(), 1));
    if (!copy || xmlAddChild(node, copy.get()) == nullptr) {
        qap::raisef(ctx, mod, fn, __LINE__, QAP_ERR_XML, 47,
                    "Failed to load xml fragment into document: [%s]", text);
    }
    (void)copy.release();  // now part of the document
}

void set_raw(qap_Ctx* ctx, qap_Xml* xml, xmlNodePtr node, const char* text) {
    const char* fn = "_xml_setvalueraw";
    qap::TracedStep step(ctx, mod, fn, false);
    qap_Log* log = qap_ctx_log(ctx);
    xml->dirty = true;
    mod.msg(log, QAP_LOG_DEBUG, fn, "New value length = %d", static_cast<int>(std::strlen(text)));
    mod.msg(log, QAP_LOG_DEBUG, fn, "value first char = '%c'", *text != '\0' ? *text : ' ');
    mod.msg(log, QAP_LOG_DEBUG, fn, "Checking current value against new value");
    auto current = qap_xml_valueraw(xml, node, 1);
    if (current && *current == text) {
        mod.msg(log, QAP_LOG_DEBUG, fn, "No change");
        return;
    }
    const char* first = text;
    while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
    if (*first == '<') {
        mod.msg(log, QAP_LOG_DEBUG, fn, "Clearing current content");
        xmlNodeSetContent(node, xc(""));
        mod.msg(log, QAP_LOG_DEBUG, fn, "Loading a XML fragment");
        set_fragment(ctx, xml, node, text);
    } else {
        mod.msg(log, QAP_LOG_DEBUG, fn, "Encoding content (non-xml)");
        auto encoded =
            qap::owned<qap::xml_free>(xmlEncodeEntitiesReentrant(xml->doc.get(), xc(text)));
        mod.msg(log, QAP_LOG_DEBUG, fn, "Setting content (non-xml)");
        xmlNodeSetContent(node, encoded.get());
    }
}

// ---- children -----------------------------------------------------------------------------------

xmlNodePtr target_of(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value) {
    return xpath ? qap_xml_findnode(xml, node, xpath, value) : node;
}

// Creates, sets (through `set`) or deletes the child `child` of the target.
template <class Set>
int create_child(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value,
                 const char* child, const char* text, Set set) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(child != NULL);
    xmlNodePtr target = target_of(xml, node, xpath, value);
    if (target == nullptr) return 0;
    xmlNodePtr found = qap_xml_findnode(xml, target, child, nullptr);
    if (text == nullptr) {
        if (found == nullptr) return 0;
        qap_xml_deletenode(xml, found);
        return 1;
    }
    set(found ? found : qap_xml_addelt(xml, target, child));
    return 1;
}

xmlNodePtr append(qap_Xml* xml, xmlNodePtr parent, xmlNodePtr newnode) {
    if (parent == nullptr || newnode == nullptr) return nullptr;
    xmlNodePtr added = xmlAddChild(parent, newnode);
    if (added != nullptr) xml->dirty = true;
    return added;
}

xmlNodePtr append_copy(qap_Xml* xml, xmlNodePtr parent, xmlNodePtr source) {
    if (parent == nullptr || source == nullptr) return nullptr;
    auto copy = qap::owned<xmlFreeNode>(xmlDocCopyNode(source, xml->doc.get(), 1));
    xmlNodePtr added = append(xml, parent, copy.get());
    // Added (possibly merged into a neighbouring text node and released by libxml2) or still ours.
    if (added != nullptr) (void)copy.release();
    return added;
}

// ---- saving -------------------------------------------------------------------------------------

// A document read from another encoding is written as UTF-8 all the same: its readers (the keystore
// among them) search the saved text byte for byte and parse it again, and a text in UTF-7 or UTF-16
// would be neither found nor, for UTF-7, read back at all. Absent: libxml2's default, which is
// UTF-8 (or the declared spelling of it).
const char* output_encoding(const xmlDoc* doc) {
    const xmlChar* declared = doc->encoding;
    if (declared == nullptr || xmlStrcasecmp(declared, BAD_CAST "UTF-8") == 0) return nullptr;
    return "UTF-8";
}

qap_String* save(qap_Ctx* ctx, qap_Xml* xml, qap_String** out, bool trimmed) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT_EMPTY_OUT(out);
    ErrorRoute route(ctx);
    xmlChar* mem = nullptr;
    int size = 0;
    if (trimmed) {
        if (ctx != nullptr) qap__ctx_xml(ctx)->drop_blanks = true;
        xmlTreeIndentString = "\t";
    }
    xmlDocDumpFormatMemoryEnc(xml->doc.get(), &mem, &size, output_encoding(xml->doc.get()),
                              trimmed ? 1 : 0);
    auto bytes = qap::owned<qap::xml_free>(mem);
    if (size <= 0 || !bytes) {
        qap::raise(ctx, mod, "_xml_save", __LINE__, QAP_ERR_UNKNOWN, "Failed to save buffer");
    }
    qap::StringPtr text =
        qap::make_string(std::string_view(cc(mem), static_cast<std::size_t>(size)));
    xml->dirty = false;
    *out = text.release();
    return *out;
}

}  // namespace

int qap__xml_init() {
    [[maybe_unused]] static const bool started = [] {
        ErrorRoute route(nullptr);
        xmlInitParser();
        xmlCheckVersion(20909);
        xmlTreeIndentString = "\t";
        return true;
    }();
    mod.enroll();
    return 0;
}

void qap__xml_deinit() {
    [[maybe_unused]] static const bool stopped = [] {
        xmlCleanupParser();
        return true;
    }();
}

// ---- documents ----------------------------------------------------------------------------------

qap_Xml* qap_xml_create(qap_Ctx* ctx, qap_Xml** out, const qap_String* buffer) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(buffer != NULL);
    *out = std::make_unique<qap_Xml>().release();
    qap_Xml* xml = *out;
    const char* refusal = nullptr;
    xml->doc = parse(ctx, qap::view(buffer), &refusal);
    if (!xml->doc) {
        qap::raise(ctx, mod, "_load", __LINE__, QAP_ERR_XMLPARSE,
                   refusal != nullptr ? refusal : "");
    }
    if (xmlDocGetRootElement(xml->doc.get()) == nullptr) {
        qap::raise(ctx, mod, "_load", __LINE__, QAP_ERR_XMLROOT, "");
    }
    xml->xpath.reset(xmlXPathNewContext(xml->doc.get()));
    if (!xml->xpath) qap::raise(ctx, mod, "_load", __LINE__, QAP_ERR_XMLXPCONTEXT, "");
    xml->xpath->error = drop_structured;
    return xml;
}

qap_Xml* qap_xml_free(qap_Xml* xml) {
    delete xml;
    return nullptr;
}

void qap_xml_namespace_register(qap_Ctx* ctx, qap_Xml* xml, const char* prefix, const char* uri) {
    QAP_ASSERT(xml != NULL && xml->xpath != NULL);
    QAP_ASSERT(prefix != NULL);
    QAP_ASSERT(uri != NULL);
    ErrorRoute route(ctx);
    if (xmlXPathRegisterNs(xml->xpath.get(), xc(prefix), xc(uri)) != 0) {
        qap::raisef(ctx, mod, "qap_xml_addnamespace", __LINE__, QAP_ERR_UNKNOWN,
                    std::strlen(prefix) + std::strlen(uri), "%s:%s", prefix, uri);
    }
}

void qap_xml_addnamespace(qap_Ctx* ctx, qap_Xml* xml, const char* prefix, const char* uri) {
    qap_xml_namespace_register(ctx, xml, prefix, uri);
}

int qap_xml_isdirty(const qap_Xml* xml) {
    QAP_ASSERT(xml != NULL);
    return xml->dirty ? 1 : 0;
}

qap_String* qap_xml_save(qap_Ctx* ctx, qap_Xml* xml, qap_String** out) {
    return save(ctx, xml, out, false);
}

qap_String* qap_xml_savetrim(qap_Ctx* ctx, qap_Xml* xml, qap_String** out) {
    return save(ctx, xml, out, true);
}

int qap_xml_savef(qap_Ctx* ctx, qap_Xml* xml, const char* path) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(path != NULL);
    ErrorRoute route(ctx);
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(xml->doc.get(), &mem, &size);
    auto bytes = qap::owned<qap::xml_free>(mem);
    qap::StringPtr text;
    if (size > 0) qap_str_createconst(qap::out(text), cc(mem), static_cast<std::uint32_t>(size), 0);
    if (!text || qap_filewrite(text.get(), path) != 0) {
        qap::raise(ctx, mod, "qap_xml_savef", __LINE__, QAP_ERR_UNKNOWN, "Failed to save to file");
    }
    return size;
}

void qap_xml_dropdtd(qap_Xml* xml) {
    QAP_ASSERT(xml != NULL);
    xmlDtdPtr dtd = xmlGetIntSubset(xml->doc.get());
    if (dtd == nullptr) return;
    xml->dirty = true;
    xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(dtd));
    qap::Owned<xmlDtd, xmlFreeDtd> dropped(dtd);
}

// ---- finding nodes ------------------------------------------------------------------------------

xmlNodePtr qap_xml_findnode(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value) {
    QAP_ASSERT(xml != NULL);
    if (xpath == nullptr) return xmlDocGetRootElement(xml->doc.get());
    qap::XmlXPathObjectPtr result = evaluate(xml, node, xpath, value);
    // Documents are data and may hold duplicates: an expression that should pick one node but
    // picks several finds nothing, and the caller reports the value as missing.
    if (count(result.get()) != 1) return nullptr;
    return element_or_attribute(result->nodesetval->nodeTab[0]);
}

xmlXPathObjectPtr qap_xml_listload(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                   const char* value) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xpath != NULL);
    qap::XmlXPathObjectPtr result = evaluate(xml, node, xpath, value);
    return count(result.get()) > 0 ? result.release() : nullptr;
}

int qap_xml_listcount(const qap_Xml*, xmlXPathObjectPtr list) {
    return count(list);
}

xmlNodePtr qap_xml_listitem(const qap_Xml*, xmlXPathObjectPtr list, int index) {
    if (index < 0 || index >= count(list)) return nullptr;
    return element_or_attribute(list->nodesetval->nodeTab[index]);
}

void qap_xml_listfree(const qap_Xml*, xmlXPathObjectPtr list) {
    qap::XmlXPathObjectPtr released(list);
}

xmlNodePtr qap_xml_nodeparent(const qap_Xml*, xmlNodePtr node) {
    return node ? node->parent : nullptr;
}

std::optional<std::string> qap_xml_findnamespace(const qap_Xml* xml, xmlNodePtr node,
                                                 const char* prefix) {
    QAP_ASSERT(xml != NULL);
    if (qap_isnullorempty(prefix)) return std::nullopt;
    auto matches = [prefix](xmlNsPtr ns) {
        return ns != nullptr && ns->href != nullptr && qap_streq(cc(ns->prefix), prefix);
    };
    for (xmlNodePtr n = node ? node : xmlDocGetRootElement(xml->doc.get()); n != nullptr;
         n = n->parent) {
        if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE) break;
        if (matches(n->ns)) return std::string(cc(n->ns->href));
        // Only elements declare namespaces.
        if (n->type == XML_ELEMENT_NODE && matches(n->nsDef))
            return std::string(cc(n->nsDef->href));
    }
    return std::nullopt;
}

std::optional<std::string> qap_xml_root_namespace(const qap_Xml* xml) {
    QAP_ASSERT(xml != NULL);
    xmlNodePtr root = xmlDocGetRootElement(xml->doc.get());
    if (root == nullptr || root->ns == nullptr || root->ns->href == nullptr) return std::nullopt;
    return std::string(cc(root->ns->href));
}

// ---- reading values -----------------------------------------------------------------------------

std::optional<std::string> qap_xml_value(const qap_Xml*, xmlNodePtr node) {
    if (node == nullptr) return std::nullopt;
    auto content = qap::owned<qap::xml_free>(xmlNodeGetContent(node));
    if (!content) return std::nullopt;
    return std::string(cc(content.get()));
}

std::optional<std::string> qap_xml_valueraw(const qap_Xml*, xmlNodePtr node, int strip) {
    if (node == nullptr) return std::nullopt;
    ErrorRoute route(nullptr);
    auto buffer = qap::owned<xmlBufferFree>(xmlBufferCreate());
    if (!buffer) return std::nullopt;
    auto saver = qap::owned<xmlSaveClose>(xmlSaveToBuffer(buffer.get(), nullptr, 0));
    if (!saver) return std::nullopt;
    long written = xmlSaveTree(saver.get(), node);
    int closed = xmlSaveClose(saver.release());
    if (written < 0 || closed < 0) return std::nullopt;
    std::string text(cc(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    if (strip != 0) return qap_stripouterxml(std::move(text));
    return text;
}

std::optional<std::string> qap_xml_nodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                                const char* value, int mode) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xpath != NULL);
    xmlNodePtr found = qap_xml_findnode(xml, node, xpath, value);
    if (found == nullptr) return std::nullopt;
    if (mode == QAP_XML_TEXT) return qap_xml_value(xml, found);
    return qap_xml_valueraw(xml, found, mode == QAP_XML_INNERMARKUP ? 1 : 0);
}

std::optional<std::string> qap_xml_nodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                             int mode) {
    return qap_xml_nodevaluevar(xml, node, xpath, nullptr, mode);
}

// ---- writing values -----------------------------------------------------------------------------

void qap_xml_setvalue(qap_Xml* xml, xmlNodePtr xnode, const char* text) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xnode != NULL);
    QAP_ASSERT(text != NULL);
    xml->dirty = true;
    auto current = qap_xml_value(xml, xnode);
    if (current && *current == text) return;
    set_character_data(xml, xnode, text);
}

int qap_xml_setnodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value,
                            const char* text) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xpath != NULL);
    QAP_ASSERT(text != NULL);
    xmlNodePtr found = qap_xml_findnode(xml, node, xpath, value);
    if (found == nullptr) return 0;
    qap_xml_setvalue(xml, found, text);
    return 1;
}

int qap_xml_setnodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* text) {
    return qap_xml_setnodevaluevar(xml, node, xpath, nullptr, text);
}

int qap_xml_setnodevaluelen(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* text,
                            int len) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xpath != NULL);
    QAP_ASSERT(text != NULL);
    xmlNodePtr found = qap_xml_findnode(xml, node, xpath, nullptr);
    if (found == nullptr) return 0;
    set_value_len(xml, found, text, len);
    return 1;
}

void qap_xml_setvaluestr(qap_Xml* xml, xmlNodePtr node, const qap_String* str) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(node != NULL);
    xml->dirty = true;
    set_character_data(xml, node, qap::view(str));
}

xmlChar* qap_xml_encodedvalue_create(const qap_Xml* xml, const char* text) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(text != NULL);
    return xmlEncodeEntitiesReentrant(xml->doc.get(), xc(text));
}

int qap_xml_encodedvalue_free(const qap_Xml*, xmlChar* encoded) {
    qap::XmlCharPtr released(encoded);
    return 0;
}

// ---- creating nodes -----------------------------------------------------------------------------

xmlNodePtr qap_xml_addelt(qap_Xml* xml, xmlNodePtr pnode, const char* name) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(pnode != NULL);
    QAP_ASSERT(name != NULL);
    const char* colon = std::strchr(name, ':');
    // No namespace of its own: libxml2 gives the element its parent's namespace.
    xmlNodePtr element = xmlNewChild(pnode, nullptr, xc(colon ? colon + 1 : name), nullptr);
    xml->dirty = true;
    return element;
}

xmlNodePtr qap_xml_createelt(qap_Xml* xml, xmlNodePtr pnode, const char* name) {
    QAP_ASSERT(pnode != NULL);
    xmlNodePtr found = qap_xml_findnode(xml, pnode, name, nullptr);
    return found ? found : qap_xml_addelt(xml, pnode, name);
}

int qap_xml_addattr(qap_Xml* xml, xmlNodePtr node, const char* name, const char* value) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(name != NULL);
    QAP_ASSERT(value != NULL);
    if (*name == '@') ++name;
    // A second attribute of the same name would make the document unreadable.
    if (node == nullptr || find_attr(node, name, nullptr) != nullptr) return 0;
    if (xmlNewProp(node, xc(name), xc(value)) == nullptr) return 0;
    xml->dirty = true;
    return 1;
}

xmlNodePtr qap_xml_createattr(qap_Xml* xml, xmlNodePtr pnode, const char* name, const char* prefix,
                              const char* uri) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(pnode != NULL);
    QAP_ASSERT(name != NULL);
    QAP_ASSERT(*name == '@');
    if (xmlNodePtr found = qap_xml_findnode(xml, pnode, name, nullptr)) return found;
    const char* colon = std::strchr(name, ':');
    const char* local = colon ? colon + 1 : name + 1;
    // The lookup above cannot see attributes whose prefix is not registered for XPath.
    if (xmlAttrPtr existing = find_attr(pnode, local, uri)) {
        return reinterpret_cast<xmlNodePtr>(existing);
    }
    xmlAttrPtr attr = nullptr;
    if (uri != nullptr) {
        xmlNsPtr ns = xmlNewNs(pnode, xc(uri), xc(prefix));
        // The prefix may already be declared here for this URI.
        if (ns == nullptr) ns = xmlSearchNsByHref(pnode->doc, pnode, xc(uri));
        attr = xmlNewNsProp(pnode, ns, xc(local), xc(""));
    } else {
        attr = xmlNewProp(pnode, xc(local), xc(""));
    }
    QAP_ASSERT(attr != NULL);
    xml->dirty = true;
    return reinterpret_cast<xmlNodePtr>(attr);
}

int qap_xml_createnodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                               const char* value, const char* text) {
    return create_child(xml, node, xpath, value, child, text,
                        [&](xmlNodePtr target) { qap_xml_setvalue(xml, target, text); });
}

int qap_xml_createnodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                            const char* text) {
    return qap_xml_createnodevaluevar(xml, node, xpath, child, nullptr, text);
}

int qap_xml_createnodevaluelen(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                               const char* text, int len) {
    return create_child(xml, node, xpath, nullptr, child, text,
                        [&](xmlNodePtr target) { set_value_len(xml, target, text, len); });
}

int qap_xml_createnodevalueraw(qap_Ctx* ctx, qap_Xml* xml, xmlNodePtr node, const char* xpath,
                               const char* child, const char* text) {
    QAP_ASSERT(ctx != NULL);
    qap::TracedStep outer(ctx, mod, "qap_xml_createnodevalueraw");
    qap::TracedStep inner(ctx, mod, "_xml_createnodevaluevarraw");
    QAP_ASSERT(xml != NULL);
    xmlNodePtr target = target_of(xml, node, xpath, nullptr);
    if (target == nullptr) return 0;
    if (child != nullptr) {
        xmlNodePtr found = qap_xml_findnode(xml, target, child, nullptr);
        if (text == nullptr) {
            if (found == nullptr) return 0;
            qap_xml_deletenode(xml, found);
            return 1;
        }
        target = found ? found : qap_xml_addelt(xml, target, child);
    } else if (text == nullptr) {
        qap_xml_deletenode(xml, target);
        return 1;
    }
    set_raw(ctx, xml, target, text);
    return 1;
}

// ---- adding, copying and deleting nodes ---------------------------------------------------------

xmlNodePtr qap_xml_addnode(qap_Xml* xml, const char* xpath, xmlNodePtr newnode) {
    return append(xml, qap_xml_findnode(xml, nullptr, xpath, nullptr), newnode);
}

xmlNodePtr qap_xml_addnode2(qap_Xml* xml, xmlNodePtr node, const char* xpath, xmlNodePtr newnode) {
    return append(xml, target_of(xml, node, xpath, nullptr), newnode);
}

xmlNodePtr qap_xml_addnodecopy(qap_Xml* xml, const char* xpath, xmlNodePtr source) {
    return append_copy(xml, qap_xml_findnode(xml, nullptr, xpath, nullptr), source);
}

xmlNodePtr qap_xml_addnodecopy2(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                xmlNodePtr source) {
    if (source == nullptr) return nullptr;
    return append_copy(xml, target_of(xml, node, xpath, nullptr), source);
}

xmlNodePtr qap_xml_clonenode(qap_Xml* xml, xmlNodePtr source) {
    QAP_ASSERT(xml != NULL);
    if (source == nullptr) return nullptr;
    return xmlDocCopyNode(source, xml->doc.get(), 1);
}

void qap_xml_deletenode(qap_Xml* xml, xmlNodePtr node) {
    QAP_ASSERT(xml != NULL);
    if (node == nullptr) return;
    xml->dirty = true;
    xmlUnlinkNode(node);
    qap::XmlNodeOwned released(node);
}

// ---- node sets ----------------------------------------------------------------------------------

void qap_xml_setnodes(qap_Ctx* ctx, qap_Xml* xml, const char* xpath, const char* subpath,
                      qap_XmlNodeFn fn, void* arg) {
    QAP_ASSERT(ctx != NULL);
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(xpath != NULL && subpath != NULL && fn != NULL);
    const char* function = "qap_xml_setnodes";
    qap::guard_and_reraise(ctx, mod, function, [&] {
        qap::XmlXPathObjectPtr list = evaluate(xml, nullptr, xpath, nullptr);
        const int n = count(list.get());
        for (int i = 0; i < n; ++i) {
            xmlNodePtr node = list->nodesetval->nodeTab[i];
            xmlNodePtr found = qap_xml_findnode(xml, node, subpath, nullptr);
            if (found == nullptr) {
                qap::raise(ctx, mod, function, __LINE__, QAP_ERR_XMLNODENOTFOUND,
                           qap_strcat(xpath, "/", subpath));
            }
            std::optional<std::string> text = qap_xml_value(xml, found);
            fn(ctx, arg, text ? text->c_str() : nullptr, node);
        }
    });
}

namespace qap {

namespace {

// The code point of the UTF-8 sequence at `at`, moving `at` past it; -1 for an ill-formed
// sequence (overlong forms, surrogate halves and values past U+10FFFF included).
long next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    long value = 0;
    long minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - at < length) return -1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return -1;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    return value;
}

bool is_xml_char(long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

bool xml_storable(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!is_xml_char(next_code_point(text, at))) return false;
    }
    return true;
}

}  // namespace qap
