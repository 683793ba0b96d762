// Ownership of libxml2 handles: each handle is held in one of these unique_ptr aliases from the
// statement that creates it.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include "base/core/owned.h"

namespace qap {

// xmlFree is a variable holding libxml2's release function, so it cannot be a template argument.
inline void xml_free(xmlChar* p) noexcept {
    xmlFree(p);
}

using XmlDocPtr = Owned<xmlDoc, xmlFreeDoc>;
using XmlParserCtxtPtr = Owned<xmlParserCtxt, xmlFreeParserCtxt>;
using XmlXPathContextPtr = Owned<xmlXPathContext, xmlXPathFreeContext>;
using XmlXPathObjectPtr = Owned<xmlXPathObject, xmlXPathFreeObject>;
using XmlBufferPtr = Owned<xmlBuffer, xmlBufferFree>;
using XmlSaveCtxtPtr = Owned<xmlSaveCtxt, xmlSaveClose>;
using XmlCharPtr = Owned<xmlChar, xml_free>;
// A node that is not (yet) part of a document.
using XmlNodeOwned = Owned<xmlNode, xmlFreeNode>;

}  // namespace qap
