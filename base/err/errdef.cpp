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
    static constexpr qap::ErrDef base[] = {
        QAP_ERRDEF(QAP_ERR_OK, ""),
        QAP_ERRDEF(
            QAP_ERR_UNKNOWN,
            "Unknown error - catch-all or unanticipated error not covered by other error codes"),
        QAP_ERRDEF(QAP_ERR_CFGNOMGR, "No configuration manager has been set"),
        QAP_ERRDEF(QAP_ERR_MEMORY, "Memory allocaton error - currently this results in an assert"),
        QAP_ERRDEF(QAP_ERR_CFGNOTFOUND, "Configuration setting not found"),
        QAP_ERRDEF(QAP_ERR_INIT, "Failing to initialise library"),
        QAP_ERRDEF(QAP_ERR_VERSION, "Version mismatch between client and library"),
        QAP_ERRDEF(QAP_ERR_VERSION_DEP, "Version mismatch with dependant library"),
        QAP_ERRDEF(QAP_ERR_B64, "Failed to decode from or encode to base64"),
        QAP_ERRDEF(QAP_ERR_NET, "Network communication error"),
        QAP_ERRDEF(QAP_ERR_FILEOPEN, "Cannot open file"),
        QAP_ERRDEF(QAP_ERR_FILESTAT, "Cannot determine file size"),
        QAP_ERRDEF(QAP_ERR_FILEREAD, "Cannot read file"),
        QAP_ERRDEF(QAP_ERR_FILEWRITE, "Cannot write file"),
        QAP_ERRDEF(QAP_ERR_P7, "Failed to access P7 (certificate)"),
        QAP_ERRDEF(QAP_ERR_P8, "Failed to access P8 (private key)"),
        QAP_ERRDEF(QAP_ERR_DER, "Failed to DER encode value"),
        QAP_ERRDEF(QAP_ERR_DUPLICATE_ERRDEF,
                   "Internal/SDK error - duplicate error definition entry detected"),
        QAP_ERRDEF(QAP_ERR_DUPLICATE_ERRHANDLER,
                   "Failed to add error handler for SDK - possible duplicate"),
        QAP_ERRDEF(QAP_ERR_XMLPARSE, "Invalid XML"),
        QAP_ERRDEF(QAP_ERR_XMLROOT, "Failed to find or load root node"),
        QAP_ERRDEF(QAP_ERR_CFGDUPLICATE, "Possible duplicate confuration entry"),
        QAP_ERRDEF(QAP_ERR_XMLNODENOTFOUND, "Failed to find or load expected XML node"),
        QAP_ERRDEF(QAP_ERR_NET_TIMEOUT, "Network timeout connected to remote services"),
        QAP_ERRDEF(QAP_ERR_XML, "Error processing XML"),
        QAP_ERRDEF(QAP_ERR_NET_SOAP, "Network SOAP error returned by remote client"),
        QAP_ERRDEF(QAP_ERR_HASH, "Failed to generate crytographic hash"),
        QAP_ERRDEF(QAP_ERR_XMLXPCONTEXT, "Failed to set XML Xpath context"),
        QAP_ERRDEF(QAP_ERR_INVALIDSOFTWAREINFO, "Invalid or missing Software Info"),
        QAP_ERRDEF(QAP_ERR_CRYPTO, "General error from crypto routines - see message"),
    };
    qap::errdef_add_all("qapbase", base);
}

namespace qap {

void errdef_add_all(const char* library, std::span<const ErrDef> rows) {
    for (const ErrDef& row : rows) qap_errdef_add(row.code, library, row.name, row.msg);
}

}  // namespace qap
