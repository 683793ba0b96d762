// The error-definition registry: each numeric code, across all libraries, has one symbolic name,
// message and owning library. Base start-up registers the base codes.
#pragma once

#include <span>

enum : int {
    QAP_ERR_OK = 0,
    QAP_ERR_UNKNOWN = 11000,
    QAP_ERR_CFGNOMGR = 11001,
    QAP_ERR_MEMORY = 11002,
    QAP_ERR_CFGNOTFOUND = 11003,
    QAP_ERR_INIT = 11004,
    QAP_ERR_VERSION = 11005,
    QAP_ERR_VERSION_DEP = 11006,
    QAP_ERR_B64 = 11007,
    QAP_ERR_NET = 11008,
    QAP_ERR_FILEOPEN = 11009,
    QAP_ERR_FILESTAT = 11010,
    QAP_ERR_FILEREAD = 11011,
    QAP_ERR_FILEWRITE = 11012,
    QAP_ERR_P7 = 11013,
    QAP_ERR_P8 = 11014,
    QAP_ERR_DER = 11015,
    QAP_ERR_DUPLICATE_ERRDEF = 11016,
    QAP_ERR_DUPLICATE_ERRHANDLER = 11017,
    QAP_ERR_XMLPARSE = 11018,
    QAP_ERR_XMLROOT = 11019,
    QAP_ERR_CFGDUPLICATE = 11020,
    QAP_ERR_XMLNODENOTFOUND = 11021,
    QAP_ERR_NET_TIMEOUT = 11022,
    QAP_ERR_XML = 11023,
    QAP_ERR_NET_SOAP = 11024,
    QAP_ERR_HASH = 11025,
    QAP_ERR_XMLXPCONTEXT = 11026,
    QAP_ERR_INVALIDSOFTWAREINFO = 11027,
    QAP_ERR_CRYPTO = 11028,
};

int qap__errdef_init();
void qap__errdef_deinit();

// Registers a definition; a code defined twice stops the process (a programming error).
void qap_errdef_add(int code, const char* library, const char* name, const char* msg);
// The registered texts, "" for an unregistered code.
const char* qap_errdef_name(int code);
const char* qap_errdef_msg(int code);
const char* qap_errdef_library(int code);

// Registers the base library's codes, in table order.
void qap__errdef_add_base();

namespace qap {

// One row of a library's table of error definitions.
struct ErrDef {
    int code;
    const char* name;
    const char* msg;
};

// Registers the rows for `library`, in table order.
void errdef_add_all(const char* library, std::span<const ErrDef> rows);

}  // namespace qap

// A row whose name is the code's own spelling, so that each code is written once:
// QAP_ERRDEF(QAP_ERR_B64, "Failed to decode from or encode to base64").
#define QAP_ERRDEF(code, msg) \
    ::qap::ErrDef {           \
        (code), #code, (msg)  \
    }
