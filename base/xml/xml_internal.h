// What the files of the XML module share: the qap_Xml record, the module's one log object, the
// route that libxml2's messages take during a call, the parser that whole documents and markup
// fragments both go through, and the last step of every document's creation.
#pragma once

#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/xml/xml.h"
#include "base/xml/xml_own.h"

struct qap_Ctx;

struct qap_Xml {
    bool dirty = false;
    qap::XmlDocPtr doc;
    qap::XmlXPathContextPtr xpath;  // declared after doc: released before it
};

namespace qap::xml {

// The module "xml" of library "qapbase", one object for all of the module's files.
extern LogModule mod;

inline const xmlChar* xc(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}
inline const char* cc(const xmlChar* s) {
    return reinterpret_cast<const char*>(s);
}

// Routes what libxml2 reports outside a parser and an XPath context (an encoding conversion, the
// output of a save) to the debug log of `ctx` (absent: nowhere) for the duration of one call into
// libxml2. The handlers are installed again every time because libxml2 forgets them when its
// global state is cleaned up.
class ErrorRoute {
  public:
    explicit ErrorRoute(qap_Ctx* ctx) noexcept;
    ~ErrorRoute();
    ErrorRoute(const ErrorRoute&) = delete;
    ErrorRoute& operator=(const ErrorRoute&) = delete;

  private:
    void* saved_;
};

inline constexpr std::size_t max_document_size = qap::xml_max_document_size;
inline constexpr const char* too_large = qap::xml_too_large;
// The deepest nesting of elements read (libxml2's default, which lifting its other limits lifts
// too).
inline constexpr int max_depth = 256;
inline constexpr const char* too_deep = "Document nests elements more than 256 deep";

// What a text that the parser refuses raises: QAP_ERR_XMLPARSE recorded in `function`, with
// `message`, or without one as a whole document's refusal is raised (refuse_document).
struct ParseFailure {
    const char* function;
    const char* message = nullptr;
};

// The well-formed document `bytes` hold; a text that is not one raises as `failure` says. Whatever
// libxml2's process-wide defaults say, no entity is substituted or declared, no DTD or external
// entity is loaded, the network is off, and the size and depth limits above hold. A document that
// does not meet them is refused whole, never kept in part: past a limit the parser stops taking
// content while the tree so far still looks well formed. Ignorable white space is dropped once a
// trimmed save has run under the context.
XmlDocPtr parse(qap_Ctx* ctx, std::string_view bytes, const ParseFailure& failure);

// Raises the refusal of a whole document (function "_load"): QAP_ERR_XMLPARSE with `refusal` as
// its message when the text was refused for more than its syntax, else with an empty message over
// a cause that names `where` the syntax broke (when known).
[[noreturn]] void refuse_document(qap_Ctx* ctx, const char* refusal, const std::string& where);

// The parser options of every read of a whole document under `ctx`: no network, libxml2's size
// limits lifted (the document's size is bounded instead), and ignorable white space dropped once a
// trimmed save has run under the context.
int parse_options(qap_Ctx* ctx);

// Why a document that declares entities is refused.
inline constexpr const char* declares_entities =
    "Document declares entities, which are not accepted";

// Gives `xml` the parsed `doc` with an XPath context; raises QAP_ERR_XMLROOT when the document has
// no root.
qap_Xml* adopt(qap_Ctx* ctx, qap_Xml* xml, XmlDocPtr doc);

// Hands one of libxml2's messages to the debug log of `ctx` (absent: nowhere).
void log_message(qap_Ctx* ctx, const xmlError* error);

}  // namespace qap::xml
