// Pruned reads (module "xml"): a document read one element at a time by libxml2's streaming reader,
// which frees each part of the tree once it has moved past it. What the caller keeps is copied into
// a new document; what it leaves out costs memory only while it is read.
#include <libxml/xmlreader.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/assert.h"
#include "base/core/owned.h"
#include "base/core/str.h"
#include "base/xml/xml.h"
#include "xml_internal.h"

namespace {

using qap::xml::cc;
using qap::xml::ErrorRoute;
using qap::xml::xc;

using ReaderPtr = qap::Owned<xmlTextReader, xmlFreeTextReader>;

constexpr const char* stopped_early = "Document ends before its root element does";

// `arg`: the context (absent: the message is dropped).
void log_reader_error(void* arg, xmlErrorPtr error) {
    qap::xml::log_message(static_cast<qap_Ctx*>(arg), error);
}

// The streaming reader with the settings of a whole-document parse: no network, no DTD loaded, no
// entity substituted, no default attributes, no validation, the default limits.
ReaderPtr open_reader(qap_Ctx* ctx, std::string_view bytes) {
    if (bytes.empty() || bytes.size() > qap::xml::max_document_size) return nullptr;
    ReaderPtr reader(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                        nullptr, qap::xml::parse_options(ctx)));
    if (!reader) return nullptr;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), log_reader_error, ctx);
    for (const int property : {XML_PARSER_LOADDTD, XML_PARSER_DEFAULTATTRS, XML_PARSER_VALIDATE,
                               XML_PARSER_SUBST_ENTITIES}) {
        xmlTextReaderSetParserProp(reader.get(), property, 0);
    }
    return reader;
}

class Pruner {
  public:
    Pruner(qap_Ctx* ctx, xmlTextReaderPtr reader, const qap_XmlPruning& pruning,
           std::vector<std::string>& left_out)
        : ctx_(ctx),
          reader_(reader),
          pruning_(pruning),
          left_out_(left_out),
          doc_(xmlNewDoc(xc("1.0"))) {}

    // The pruned document; a text that is refused raises as a whole document's refusal.
    qap::XmlDocPtr run() {
        if (!doc_) qap::xml::refuse_document(ctx_, nullptr, {});
        int status = xmlTextReaderRead(reader_);
        while (status == 1) status = step();
        if (status != 0 || !ended_) {
            qap::xml::refuse_document(ctx_, status == 0 ? stopped_early : refusal_, {});
        }
        return std::move(doc_);
    }

  private:
    // Handles the node the reader stands on; the reader's next status (1 more to read, 0 the end,
    // -1 a stop, with `refusal_` saying why when the text is refused for more than its syntax),
    // which the read goes on by.
    int step() {
        const int depth = xmlTextReaderDepth(reader_);
        const int type = xmlTextReaderNodeType(reader_);
        xmlNodePtr node = xmlTextReaderCurrentNode(reader_);
        if (type == XML_READER_TYPE_END_ELEMENT) {
            if (depth == 0) ended_ = true;
            if (depth == 1) list_ = nullptr;
            return xmlTextReaderRead(reader_);
        }
        if (type == XML_READER_TYPE_DOCUMENT_TYPE && has_entities(node)) {
            refusal_ = qap::xml::declares_entities;
            return -1;
        }
        if (type != XML_READER_TYPE_ELEMENT || node == nullptr) {
            // White space, text and comments around the elements kept: nothing a reader of the
            // document looks up.
            return xmlTextReaderRead(reader_);
        }
        if (depth >= qap::xml::max_depth) return too_deep();
        if (depth == 0) return start_root(node);
        if (depth == 1) {
            list_ = nullptr;
            if (named(node, pruning_.list)) return start_list(node);
            if (pruning_.keep_child && !(in_root_ns(node) && pruning_.keep_child(cc(node->name)))) {
                return skip();
            }
            return copy_whole(root_);
        }
        if (depth == 2 && list_ != nullptr && named(node, pruning_.item)) return item();
        return copy_whole(list_ != nullptr ? list_ : root_);
    }

    static bool has_entities(xmlNodePtr node) {
        const auto* dtd = reinterpret_cast<const xmlDtd*>(node);
        return dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr);
    }

    bool in_root_ns(xmlNodePtr node) const {
        const xmlNs* ns = node->ns;
        const xmlNs* root_ns = root_source_ns_;
        return (ns == nullptr && root_ns == nullptr) ||
               (ns != nullptr && root_ns != nullptr && xmlStrEqual(ns->href, root_ns->href));
    }

    bool named(xmlNodePtr node, const char* name) const {
        return in_root_ns(node) && xmlStrEqual(node->name, xc(name));
    }

    int start_root(xmlNodePtr node) {
        root_source_ns_ = node->ns;
        root_ = xmlDocCopyNode(node, doc_.get(), 2);  // with its attributes and namespaces
        if (root_ == nullptr) return -1;
        xmlDocSetRootElement(doc_.get(), root_);
        if (xmlTextReaderIsEmptyElement(reader_) == 1) ended_ = true;
        return xmlTextReaderRead(reader_);
    }

    int start_list(xmlNodePtr node) {
        list_ = clone(node, root_, false);
        if (list_ == nullptr) return -1;
        return xmlTextReaderRead(reader_);
    }

    int item() {
        const auto id = qap::owned<qap::xml_free>(xmlTextReaderGetAttribute(reader_, xc("id")));
        const std::string_view text = id ? cc(id.get()) : "";
        if (pruning_.keep(text)) return copy_whole(list_);
        left_out_.emplace_back(text);
        return skip();
    }

    // libxml2's depth limit goes with its size limits (see parse_options): a whole parse keeps it
    // on its own, and so does this read, for the elements it passes and those it copies.
    int too_deep() {
        refusal_ = qap::xml::too_deep;
        return -1;
    }

    // Moves past the element the reader stands on, one node at a time (each freed once passed).
    int skip() {
        const int depth = xmlTextReaderDepth(reader_);
        if (xmlTextReaderIsEmptyElement(reader_) == 1) return xmlTextReaderRead(reader_);
        int status = xmlTextReaderRead(reader_);
        for (; status == 1; status = xmlTextReaderRead(reader_)) {
            const int type = xmlTextReaderNodeType(reader_);
            const int at = xmlTextReaderDepth(reader_);
            if (type == XML_READER_TYPE_ELEMENT && at >= qap::xml::max_depth) return too_deep();
            if (type == XML_READER_TYPE_END_ELEMENT && at == depth) {
                return xmlTextReaderRead(reader_);
            }
        }
        return status;
    }

    // Whether no element in `top`, itself at `depth`, lies deeper than a whole parse reads.
    static bool within_depth(xmlNodePtr top, int depth) {
        for (xmlNodePtr node = top; node != nullptr;) {
            if (node->type == XML_ELEMENT_NODE && depth >= qap::xml::max_depth) return false;
            if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
                node = node->children;
                ++depth;
                continue;
            }
            while (node != top && node->next == nullptr) {
                node = node->parent;
                --depth;
            }
            if (node == top) break;
            node = node->next;
        }
        return true;
    }

    // Copies the element the reader stands on, with everything in it, into `parent`.
    int copy_whole(xmlNodePtr parent) {
        xmlNodePtr node = xmlTextReaderExpand(reader_);
        if (node == nullptr) return -1;
        if (!within_depth(node, xmlTextReaderDepth(reader_))) return too_deep();
        if (clone(node, parent, true) == nullptr) return -1;
        return xmlTextReaderNext(reader_);
    }

    // A copy of `node` added to `parent`, its namespaces taken from those `parent` declares.
    xmlNodePtr clone(xmlNodePtr node, xmlNodePtr parent, bool deep) {
        xmlNodePtr copy = nullptr;
        if (xmlDOMWrapCloneNode(nullptr, node->doc, node, &copy, doc_.get(), parent, deep ? 1 : 0,
                                0) != 0 ||
            copy == nullptr) {
            return nullptr;
        }
        return xmlAddChild(parent, copy);
    }

    qap_Ctx* ctx_;
    xmlTextReaderPtr reader_;
    const qap_XmlPruning& pruning_;
    std::vector<std::string>& left_out_;
    qap::XmlDocPtr doc_;
    const xmlNs* root_source_ns_ = nullptr;
    xmlNodePtr root_ = nullptr;  // in doc_
    xmlNodePtr list_ = nullptr;  // in doc_: the copy of the list element being read
    bool ended_ = false;         // the root element has ended
    const char* refusal_ = nullptr;
};

}  // namespace

qap_Xml* qap_xml_create_pruned(qap_Ctx* ctx, qap_Xml** out, const qap_String* buffer,
                               const qap_XmlPruning& pruning, std::vector<std::string>& left_out) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(buffer != NULL);
    QAP_ASSERT(pruning.list != NULL && pruning.item != NULL && pruning.keep);
    *out = std::make_unique<qap_Xml>().release();
    ErrorRoute route(ctx);
    if (qap::view(buffer).size() > qap::xml::max_document_size) {
        qap::xml::refuse_document(ctx, qap::xml::too_large, {});
    }
    qap::XmlDocPtr doc;
    {
        ReaderPtr reader = open_reader(ctx, qap::view(buffer));
        if (!reader) qap::xml::refuse_document(ctx, nullptr, {});
        doc = Pruner(ctx, reader.get(), pruning, left_out).run();
    }
    return qap::xml::adopt(ctx, *out, std::move(doc));
}
