// Looking into documents (module "xml"): XPath lookups of one node or a list, a node's parent and
// namespaces, reading a node's text or markup, and the callback over a set of nodes.
#include <libxml/xpathInternals.h>

#include <optional>
#include <string>
#include <utility>

#include "base/core/assert.h"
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
using qap::xml::xc;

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

}  // namespace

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
