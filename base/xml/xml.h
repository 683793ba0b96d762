// qap_Xml: one parsed XML document with an XPath context that carries the caller's namespace
// prefixes, and a dirty flag that tells its owner whether a save is needed. Documents come from
// files, so parsing never touches the network, substitutes no entities and loads no DTD, and
// libxml2's own messages go to the context's log (debug level), never to stdout or stderr.
//
// Lookups take an XPath expression whose first "$" is replaced by a value ("...var" functions),
// and count only element and attribute nodes. Nodes returned belong to the document.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/owned.h"
#include "base/xml/xml_own.h"

struct qap_Ctx;
struct qap_String;
struct qap_Xml;

int qap__xml_init();
void qap__xml_deinit();

// Documents. qap_xml_create stores the object in `out` before parsing and raises when the buffer
// is not a well-formed document; the partly built object then stays in `out`.
qap_Xml* qap_xml_create(qap_Ctx* ctx, qap_Xml** out, const qap_String* buffer);
qap_Xml* qap_xml_free(qap_Xml* xml);

// Which elements a pruned read leaves out: the `item` elements inside the root's `list` elements
// (both in the root's namespace) whose "id" attribute (empty when there is none) `keep` turns down,
// and, when `keep_child` is given, the other children of the root that it turns down by their name
// (those in another namespace than the root's are turned down unasked).
struct qap_XmlPruning {
    const char* list;
    const char* item;
    std::function<bool(std::string_view id)> keep;
    std::function<bool(std::string_view name)> keep_child = nullptr;
};
// A document read one element at a time, for a check of a large text at a small cost in memory:
// the root and everything in it as qap_xml_create would read it, with the same settings and
// limits, except the elements that `pruning` leaves out. Each of those is held only while it is
// read, and its "id" is added to `left_out`, in document order. A text that a whole parse
// refuses, or that the reader stops reading before its end, raises QAP_ERR_XMLPARSE (with a reason
// where the reader gives one); the object is stored in `out` as by qap_xml_create. The children of
// the root that `keep_child` turns down are read and dropped without a note.
qap_Xml* qap_xml_create_pruned(qap_Ctx* ctx, qap_Xml** out, const qap_String* buffer,
                               const qap_XmlPruning& pruning, std::vector<std::string>& left_out);
void qap_xml_namespace_register(qap_Ctx* ctx, qap_Xml* xml, const char* prefix, const char* uri);
void qap_xml_addnamespace(qap_Ctx* ctx, qap_Xml* xml, const char* prefix, const char* uri);
int qap_xml_isdirty(const qap_Xml* xml);
// Serialise into a new zero-terminated string and clear the dirty flag. The trimmed form is
// indented with tabs, and from then on every document parsed under the same context drops
// ignorable white space (the host's one context makes that every later parse of the process).
qap_String* qap_xml_save(qap_Ctx* ctx, qap_Xml* xml, qap_String** out);
qap_String* qap_xml_savetrim(qap_Ctx* ctx, qap_Xml* xml, qap_String** out);
// Replaces the file whole or not at all; returns the number of bytes written. The dirty flag stays.
int qap_xml_savef(qap_Ctx* ctx, qap_Xml* xml, const char* path);
void qap_xml_dropdtd(qap_Xml* xml);

// Finding nodes. `node` absent means the document. An expression that selects more than one node
// finds nothing.
xmlNodePtr qap_xml_findnode(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value);
// The result of an expression that selects at least one node, owned by the caller
// (qap_xml_listfree), else absent.
xmlXPathObjectPtr qap_xml_listload(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                   const char* value);
int qap_xml_listcount(const qap_Xml* xml, xmlXPathObjectPtr list);
xmlNodePtr qap_xml_listitem(const qap_Xml* xml, xmlXPathObjectPtr list, int index);
void qap_xml_listfree(const qap_Xml* xml, xmlXPathObjectPtr list);
xmlNodePtr qap_xml_nodeparent(const qap_Xml* xml, xmlNodePtr node);
// The URI bound to `prefix` on `node` (absent: the root element) or its nearest ancestor.
std::optional<std::string> qap_xml_findnamespace(const qap_Xml* xml, xmlNodePtr node,
                                                 const char* prefix);
std::optional<std::string> qap_xml_root_namespace(const qap_Xml* xml);

// Reading values; absent for an absent node.
enum : int { QAP_XML_TEXT = 0, QAP_XML_MARKUP = 1, QAP_XML_INNERMARKUP = 2 };
std::optional<std::string> qap_xml_value(const qap_Xml* xml, xmlNodePtr node);
// The node serialised; with `strip` non-zero its inner markup, trimmed.
std::optional<std::string> qap_xml_valueraw(const qap_Xml* xml, xmlNodePtr node, int strip);
std::optional<std::string> qap_xml_nodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                                const char* value, int mode);
std::optional<std::string> qap_xml_nodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                             int mode);

// Writing values. Character data with references resolved: "x&amp;y" reads back as "x&y". A text
// whose "&" does not start a resolvable reference is stored literally instead of being dropped.
void qap_xml_setvalue(qap_Xml* xml, xmlNodePtr node, const char* text);
int qap_xml_setnodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* value,
                            const char* text);
int qap_xml_setnodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* text);
// The length rule: `len` > 0 stores the first `len` bytes as character data with references
// resolved; `len` 0 stores `text` literally.
int qap_xml_setnodevaluelen(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* text,
                            int len);
void qap_xml_setvaluestr(qap_Xml* xml, xmlNodePtr node, const qap_String* str);
// `text` escaped as character data, in libxml2-owned memory (qap_xml_encodedvalue_free).
xmlChar* qap_xml_encodedvalue_create(const qap_Xml* xml, const char* text);
int qap_xml_encodedvalue_free(const qap_Xml* xml, xmlChar* encoded);

// Creating nodes. Element names may carry a prefix ("ns:item"); the new element takes its
// parent's namespace.
xmlNodePtr qap_xml_addelt(qap_Xml* xml, xmlNodePtr parent, const char* name);
xmlNodePtr qap_xml_createelt(qap_Xml* xml, xmlNodePtr parent, const char* name);
// Adds attribute `name` (a leading "@" is ignored); 0 when the node already has it.
int qap_xml_addattr(qap_Xml* xml, xmlNodePtr node, const char* name, const char* value);
// The attribute "@name" or "@prefix:name" of `parent`, created empty when missing.
xmlNodePtr qap_xml_createattr(qap_Xml* xml, xmlNodePtr parent, const char* name, const char* prefix,
                              const char* uri);
// Create, set or delete the child `child` of the node selected by `xpath` (absent: `node`):
// `text` present creates the child when missing and sets it (1); `text` absent deletes it (1 when
// it existed). 0 when there is no target.
int qap_xml_createnodevaluevar(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                               const char* value, const char* text);
int qap_xml_createnodevalue(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                            const char* text);
int qap_xml_createnodevaluelen(qap_Xml* xml, xmlNodePtr node, const char* xpath, const char* child,
                               const char* text, int len);
// As qap_xml_createnodevalue, but a text that starts (after white space) with "<" is parsed and
// stored as markup; anything else is stored literally. With `child` absent the target itself is
// set, or deleted when `text` is absent. A fragment that is not a document raises.
int qap_xml_createnodevalueraw(qap_Ctx* ctx, qap_Xml* xml, xmlNodePtr node, const char* xpath,
                               const char* child, const char* text);

// Adding, copying and deleting nodes. A node added becomes part of the document; when the parent
// is missing it stays with the caller.
xmlNodePtr qap_xml_addnode(qap_Xml* xml, const char* xpath, xmlNodePtr newnode);
xmlNodePtr qap_xml_addnode2(qap_Xml* xml, xmlNodePtr node, const char* xpath, xmlNodePtr newnode);
xmlNodePtr qap_xml_addnodecopy(qap_Xml* xml, const char* xpath, xmlNodePtr source);
xmlNodePtr qap_xml_addnodecopy2(qap_Xml* xml, xmlNodePtr node, const char* xpath,
                                xmlNodePtr source);
// A deep copy for this document, attached nowhere: the caller owns it until it is added.
xmlNodePtr qap_xml_clonenode(qap_Xml* xml, xmlNodePtr source);
void qap_xml_deletenode(qap_Xml* xml, xmlNodePtr node);

// Calls `fn` for every node selected by `xpath`, in document order, with the text of `subpath`
// under it (valid only during the call). A node without `subpath` raises QAP_ERR_XMLNODENOTFOUND.
// A guard of its own: failures are reported here and then raised again to the caller's guard.
using qap_XmlNodeFn = int (*)(qap_Ctx* ctx, void* arg, const char* text, xmlNodePtr node);
void qap_xml_setnodes(qap_Ctx* ctx, qap_Xml* xml, const char* xpath, const char* subpath,
                      qap_XmlNodeFn fn, void* arg);

namespace qap {
using XmlPtr = Owned<qap_Xml, qap_xml_free>;

// The largest document read, in bytes, and why a larger one is refused whole. Within it any content
// is kept whole, a text of 50,000,000 characters too (libxml2's own limits, 10,000,000 characters
// for a text or an attribute value, are lifted), so that what a document holds beside what its
// reader knows survives a save.
inline constexpr std::size_t xml_max_document_size = std::size_t{256} * 1024 * 1024;
inline constexpr const char* xml_too_large = "Document exceeds the size limit of 268435456 bytes";

// Whether `text` can be stored in a document and read back unchanged: valid UTF-8 of characters
// XML 1.0 holds (no C0 control but tab, line feed and carriage return; no U+FFFE or U+FFFF; no
// surrogate halves).
bool xml_storable(std::string_view text);
}  // namespace qap
