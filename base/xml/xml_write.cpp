// Changing documents (module "xml"): writing a node's text with references resolved or literally,
// the raw setter that stores markup fragments, and creating, adding, copying and deleting nodes.
// Every change marks the document dirty.
#include <libxml/chvalid.h>
#include <libxml/entities.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/assert.h"
#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "xml_internal.h"

namespace {

using qap::xml::cc;
using qap::xml::ErrorRoute;
using qap::xml::mod;
using qap::xml::parse;
using qap::xml::xc;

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
    qap::XmlDocPtr fragment = parse(ctx, text, {fn, text});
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

// Creates, sets (through `set`) or deletes the child `child` of the target; whether there was
// something to set or delete.
template <class Set>
bool create_child(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value,
                  const char* child, const char* text, Set set) {
    QAP_ASSERT(xml != NULL);
    QAP_ASSERT(child != NULL);
    xmlNodePtr target = target_of(xml, node, xpath, value);
    if (target == nullptr) return false;
    xmlNodePtr found = qap_xml_findnode(xml, target, child, nullptr);
    if (text == nullptr) {
        if (found == nullptr) return false;
        qap_xml_deletenode(xml, found);
        return true;
    }
    set(found ? found : qap_xml_addelt(xml, target, child));
    return true;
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

}  // namespace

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
                        [&](xmlNodePtr target) { qap_xml_setvalue(xml, target, text); })
               ? 1
               : 0;
}

int qap_xml_createnodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                            const char* text) {
    return qap_xml_createnodevaluevar(xml, node, xpath, child, nullptr, text);
}

int qap_xml_createnodevaluelen(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                               const char* text, int len) {
    return create_child(xml, node, xpath, nullptr, child, text,
                        [&](xmlNodePtr target) { set_value_len(xml, target, text, len); })
               ? 1
               : 0;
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

void qap_xml_dropdtd(qap_Xml* xml) {
    QAP_ASSERT(xml != NULL);
    xmlDtdPtr dtd = xmlGetIntSubset(xml->doc.get());
    if (dtd == nullptr) return;
    xml->dirty = true;
    xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(dtd));
    qap::Owned<xmlDtd, xmlFreeDtd> dropped(dtd);
}
