// The error-definition registry: each numeric code, across all libraries, has one symbolic name,
// message and owning library. Base start-up registers the base codes (base/core/codes.h).
#pragma once

#include <span>

#include "base/core/codes.h"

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
