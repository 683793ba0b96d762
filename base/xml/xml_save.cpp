// Saving documents (module "xml"): serialising a document into a string, as it is or trimmed and
// indented with tabs, and into a file that is replaced whole or not at all.
#include <libxml/globals.h>
#include <libxml/xmlsave.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/assert.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/xml/xml.h"
#include "xml_internal.h"

namespace {

using qap::xml::cc;
using qap::xml::ErrorRoute;
using qap::xml::mod;

// A document read from another encoding is written as UTF-8 all the same: its readers (the keystore
// among them) search the saved text byte for byte and parse it again, and a text in UTF-7 or UTF-16
// would be neither found nor, for UTF-7, read back at all. Absent: libxml2's default, which is
// UTF-8 (or the declared spelling of it).
const char* output_encoding(const xmlDoc* doc) {
    const xmlChar* declared = doc->encoding;
    if (declared == nullptr || xmlStrcasecmp(declared, BAD_CAST "UTF-8") == 0) return nullptr;
    return "UTF-8";
}

// Where libxml2's writer puts the serialised document: counted only, or appended to a text.
struct Sink {
    std::size_t size = 0;
    std::string* text = nullptr;
};

int write_to_sink(void* context, const char* bytes, int len) {
    auto* sink = static_cast<Sink*>(context);
    sink->size += static_cast<std::size_t>(len);
    if (sink->text != nullptr) sink->text->append(bytes, static_cast<std::size_t>(len));
    return len;
}

// Serialises the document into `sink` as libxml2's memory dump does (the document's own encoding
// or `encoding`, an XML declaration, indented when `format` is set); false on failure.
bool dump(xmlDoc* doc, const char* encoding, bool format, Sink& sink) {
    const int options = XML_SAVE_AS_XML | (format ? XML_SAVE_FORMAT : 0);
    qap::XmlSaveCtxtPtr save(xmlSaveToIO(write_to_sink, nullptr, &sink,
                                         encoding != nullptr ? encoding : cc(doc->encoding),
                                         options));
    if (!save) return false;
    const bool written = xmlSaveDoc(save.get(), doc) >= 0;
    return xmlSaveClose(save.release()) >= 0 && written;
}

qap_String* save(qap_Ctx* ctx, qap_Xml* xml, qap_String** out, bool trimmed) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT_EMPTY_OUT(out);
    ErrorRoute route(ctx);
    if (trimmed) {
        if (ctx != nullptr) qap__ctx_xml(ctx)->drop_blanks = true;
        xmlTreeIndentString = "\t";
    }
    // Written twice, first only to learn its size: the text is made at its final size at once,
    // never in a buffer that grows (and is copied) on the way, so that saving a large document
    // costs one text's memory beside the document.
    xmlDoc* doc = xml->doc.get();
    const char* encoding = output_encoding(doc);
    Sink counted;
    std::string bytes;
    Sink filled{0, &bytes};
    bool saved = dump(doc, encoding, trimmed, counted);
    if (saved) {
        bytes.reserve(counted.size);
        saved = dump(doc, encoding, trimmed, filled);
    }
    if (!saved || bytes.empty()) {
        qap::raise(ctx, mod, "_xml_save", __LINE__, QAP_ERR_UNKNOWN, "Failed to save buffer");
    }
    qap::StringPtr text;
    qap_str_create(qap::out(text), std::move(bytes), 1);
    xml->dirty = false;
    *out = text.release();
    return *out;
}

}  // namespace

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
