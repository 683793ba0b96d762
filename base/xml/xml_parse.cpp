// Reading documents (module "xml"): where libxml2's messages go, parsing with its refusals, the
// module's start and stop, and a document's life cycle with its XPath namespace prefixes.
#include <libxml/parserInternals.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/assert.h"
#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "xml_internal.h"

qap::LogModule qap::xml::mod("qapbase", "xml", 0x10);

namespace {

using qap::xml::declares_entities;
using qap::xml::ErrorRoute;
using qap::xml::mod;
using qap::xml::parse;
using qap::xml::xc;

// ---- libxml2's messages -------------------------------------------------------------------------
//
// libxml2's messages go to the log of the context a call works for, at debug level, or nowhere. A
// parser carries its own handler, which finds the context through the parser's state, and an XPath
// context drops its errors itself; what libxml2 reports outside those (an encoding conversion, the
// output of a save) reaches the handlers that ErrorRoute installs for the duration of one call,
// with the context as libxml2's handler data.

void drop_generic(void*, const char*, ...) {}

void drop_structured(void*, xmlErrorPtr) {}

}  // namespace

void qap::xml::log_message(qap_Ctx* ctx, const xmlError* error) {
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

namespace {

using qap::xml::log_message;

// `data`: the context (absent: the message is dropped).
void log_structured(void* data, xmlErrorPtr error) {
    log_message(static_cast<qap_Ctx*>(data), error);
}

// ---- parsing ------------------------------------------------------------------------------------

constexpr const char* over_limits = "Document content exceeds the parser's limits";

// What one parse shares with its callbacks, through the parser's `_private`.
struct ParseState {
    qap_Ctx* ctx;                  // whose log receives the parser's messages (absent: none)
    const char* reason = nullptr;  // why the document was refused beyond its syntax
    startElementNsSAX2Func start_element = nullptr;  // the tree builder's own
    // Where the first fatal error stands; its message is not kept, since it may quote the text.
    int line = 0;
    int column = 0;
};

ParseState* state_of(void* pctx) {
    return static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(pctx)->_private);
}

// The parser's own error handler; `data` is the parser (its user data).
void log_parser_error(void* data, xmlErrorPtr error) {
    ParseState* state = state_of(data);
    log_message(state->ctx, error);
    if (error != nullptr && error->level == XML_ERR_FATAL && state->line == 0) {
        state->line = error->line;
        state->column = error->int2;
    }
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

// libxml2 gives up its depth limit with its size limits; this one keeps it, for every part of the
// program that walks a document's tree.
void start_element_within_depth(void* pctx, const xmlChar* localname, const xmlChar* prefix,
                                const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                                int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    auto* parser = static_cast<xmlParserCtxtPtr>(pctx);
    ParseState* state = state_of(pctx);
    if (parser->nameNr >= qap::xml::max_depth) {
        state->reason = qap::xml::too_deep;
        xmlStopParser(parser);
        return;
    }
    if (state->start_element == nullptr) return;
    state->start_element(pctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                         nb_defaulted, attributes);
}

}  // namespace

namespace qap::xml {

ErrorRoute::ErrorRoute(qap_Ctx* ctx) noexcept : saved_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, drop_generic);
    xmlSetStructuredErrorFunc(ctx, log_structured);
}

ErrorRoute::~ErrorRoute() {
    xmlSetStructuredErrorFunc(saved_, log_structured);
}

int parse_options(qap_Ctx* ctx) {
    const bool drop_blanks = ctx != nullptr && qap__ctx_xml(ctx)->drop_blanks;
    return XML_PARSE_NONET | XML_PARSE_HUGE | (drop_blanks ? XML_PARSE_NOBLANKS : 0);
}

void refuse_document(qap_Ctx* ctx, const char* refusal, const std::string& where) {
    if (refusal == nullptr) {
        qap::raise_because(ctx, mod, "_load", __LINE__, QAP_ERR_XMLPARSE, "",
                           where.empty() ? "The text is not well-formed XML."
                                         : "The text is not well-formed XML (" + where + ").");
    }
    qap::raise(ctx, mod, "_load", __LINE__, QAP_ERR_XMLPARSE, refusal);
}

namespace {

[[noreturn]] void refuse(qap_Ctx* ctx, const ParseFailure& failure, const char* refusal,
                         const std::string& where = {}) {
    if (failure.message == nullptr) refuse_document(ctx, refusal, where);
    qap::raise(ctx, mod, failure.function, __LINE__, QAP_ERR_XMLPARSE, failure.message);
}

}  // namespace

XmlDocPtr parse(qap_Ctx* ctx, std::string_view bytes, const ParseFailure& failure) {
    ParseState state{ctx};
    if (bytes.size() > max_document_size) refuse(ctx, failure, too_large);
    if (bytes.empty()) refuse(ctx, failure, nullptr);
    ErrorRoute route(ctx);
    // The text is handed over in pieces: libxml2 keeps its own copy of what it is given until it
    // has parsed it, so a whole keystore handed over at once would be held twice at the peak of a
    // load. The first four bytes let the parser detect the encoding before anything is parsed.
    constexpr std::size_t piece = std::size_t{64} * 1024;
    const std::size_t head = std::min<std::size_t>(4, bytes.size());
    auto pctx = qap::owned<xmlFreeParserCtxt>(
        xmlCreatePushParserCtxt(nullptr, nullptr, bytes.data(), static_cast<int>(head), nullptr));
    if (!pctx) refuse(ctx, failure, nullptr);
    xmlCtxtUseOptions(pctx.get(), parse_options(ctx));
    pctx->replaceEntities = 0;
    pctx->loadsubset = 0;
    pctx->validate = 0;
    pctx->options &=
        ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID);
    pctx->_private = &state;
    pctx->sax->serror = log_parser_error;
    pctx->sax->entityDecl = refuse_entity_decl;
    pctx->sax->unparsedEntityDecl = refuse_unparsed_entity_decl;
    state.start_element = pctx->sax->startElementNs;
    pctx->sax->startElementNs = start_element_within_depth;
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
        doc.reset();
        refuse(ctx, failure, state.reason,
               state.line > 0 ? "line " + std::to_string(state.line) + ", column " +
                                    std::to_string(state.column)
                              : std::string());
    }
    if (!doc) refuse(ctx, failure, nullptr);
    return doc;
}

}  // namespace qap::xml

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
    qap::XmlDocPtr doc = parse(ctx, qap::view(buffer), {"_load"});
    return qap::xml::adopt(ctx, *out, std::move(doc));
}

qap_Xml* qap::xml::adopt(qap_Ctx* ctx, qap_Xml* xml, XmlDocPtr doc) {
    xml->doc = std::move(doc);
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
