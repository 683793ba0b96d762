// Error definitions (module "errdef").
#include "base/err/errdef.h"

#include <cstdio>
#include <map>
#include <memory>

#include "base/core/assert.h"
#include "base/log/log.h"

namespace {

qap::LogModule mod("qapbase", "errdef", 0x2);

struct Definition {
    int code;
    const char* name;
    const char* msg;
    const char* library;
};

std::unique_ptr<std::map<int, Definition>> _errdefs;

const Definition* lookup(int code) {
    if (!_errdefs) return nullptr;
    auto it = _errdefs->find(code);
    return it == _errdefs->end() ? nullptr : &it->second;
}

}  // namespace

int qap__errdef_init() {
    if (!_errdefs) {
        _errdefs = std::make_unique<std::map<int, Definition>>();
        mod.enroll();
    }
    return 0;
}

void qap__errdef_deinit() {
    _errdefs.reset();
}

void qap_errdef_add(int code, const char* library, const char* name, const char* msg) {
    QAP_ASSERT(_errdefs != NULL);
    QAP_ASSERT(name != NULL);
    if (!_errdefs->emplace(code, Definition{code, name, msg ? msg : "", library ? library : ""})
             .second) {
        int errcode = QAP_ERR_DUPLICATE_ERRDEF;
        // stdout carries the host's frames; the duplicate's name goes to stderr.
        std::fprintf(stderr, "%s\n", name);
        QAP_ASSERT(errcode != QAP_ERR_DUPLICATE_ERRDEF);
    }
}

const char* qap_errdef_name(int code) {
    const Definition* d = lookup(code);
    return d ? d->name : "";
}

const char* qap_errdef_msg(int code) {
    const Definition* d = lookup(code);
    return d ? d->msg : "";
}

const char* qap_errdef_library(int code) {
    const Definition* d = lookup(code);
    return d ? d->library : "";
}

void qap__errdef_add_base() {
    static const Definition base[] = {
        {QAP_ERR_OK, "QAP_ERR_OK", "", "qapbase"},
        {QAP_ERR_UNKNOWN, "QAP_ERR_UNKNOWN",
         "Unknown error - catch-all or unanticipated error not covered by other error codes",
         "qapbase"},
        {QAP_ERR_CFGNOMGR, "QAP_ERR_CFGNOMGR", "No configuration manager has been set", "qapbase"},
        {QAP_ERR_MEMORY, "QAP_ERR_MEMORY",
         "Memory allocaton error - currently this results in an assert", "qapbase"},
        {QAP_ERR_CFGNOTFOUND, "QAP_ERR_CFGNOTFOUND", "Configuration setting not found", "qapbase"},
        {QAP_ERR_INIT, "QAP_ERR_INIT", "Failing to initialise library", "qapbase"},
        {QAP_ERR_VERSION, "QAP_ERR_VERSION", "Version mismatch between client and library",
         "qapbase"},
        {QAP_ERR_VERSION_DEP, "QAP_ERR_VERSION_DEP", "Version mismatch with dependant library",
         "qapbase"},
        {QAP_ERR_B64, "QAP_ERR_B64", "Failed to decode from or encode to base64", "qapbase"},
        {QAP_ERR_NET, "QAP_ERR_NET", "Network communication error", "qapbase"},
        {QAP_ERR_FILEOPEN, "QAP_ERR_FILEOPEN", "Cannot open file", "qapbase"},
        {QAP_ERR_FILESTAT, "QAP_ERR_FILESTAT", "Cannot determine file size", "qapbase"},
        {QAP_ERR_FILEREAD, "QAP_ERR_FILEREAD", "Cannot read file", "qapbase"},
        {QAP_ERR_FILEWRITE, "QAP_ERR_FILEWRITE", "Cannot write file", "qapbase"},
        {QAP_ERR_P7, "QAP_ERR_P7", "Failed to access P7 (certificate)", "qapbase"},
        {QAP_ERR_P8, "QAP_ERR_P8", "Failed to access P8 (private key)", "qapbase"},
        {QAP_ERR_DER, "QAP_ERR_DER", "Failed to DER encode value", "qapbase"},
        {QAP_ERR_DUPLICATE_ERRDEF, "QAP_ERR_DUPLICATE_ERRDEF",
         "Internal/SDK error - duplicate error definition entry detected", "qapbase"},
        {QAP_ERR_DUPLICATE_ERRHANDLER, "QAP_ERR_DUPLICATE_ERRHANDLER",
         "Failed to add error handler for SDK - possible duplicate", "qapbase"},
        {QAP_ERR_XMLPARSE, "QAP_ERR_XMLPARSE", "Invalid XML", "qapbase"},
        {QAP_ERR_XMLROOT, "QAP_ERR_XMLROOT", "Failed to find or load root node", "qapbase"},
        {QAP_ERR_CFGDUPLICATE, "QAP_ERR_CFGDUPLICATE", "Possible duplicate confuration entry",
         "qapbase"},
        {QAP_ERR_XMLNODENOTFOUND, "QAP_ERR_XMLNODENOTFOUND",
         "Failed to find or load expected XML node", "qapbase"},
        {QAP_ERR_NET_TIMEOUT, "QAP_ERR_NET_TIMEOUT", "Network timeout connected to remote services",
         "qapbase"},
        {QAP_ERR_XML, "QAP_ERR_XML", "Error processing XML", "qapbase"},
        {QAP_ERR_NET_SOAP, "QAP_ERR_NET_SOAP", "Network SOAP error returned by remote client",
         "qapbase"},
        {QAP_ERR_HASH, "QAP_ERR_HASH", "Failed to generate crytographic hash", "qapbase"},
        {QAP_ERR_XMLXPCONTEXT, "QAP_ERR_XMLXPCONTEXT", "Failed to set XML Xpath context",
         "qapbase"},
        {QAP_ERR_INVALIDSOFTWAREINFO, "QAP_ERR_INVALIDSOFTWAREINFO",
         "Invalid or missing Software Info", "qapbase"},
        {QAP_ERR_CRYPTO, "QAP_ERR_CRYPTO", "General error from crypto routines - see message",
         "qapbase"},
    };
    for (const Definition& d : base) qap_errdef_add(d.code, d.library, d.name, d.msg);
}
