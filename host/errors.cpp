// The host's error codes (errors.h).
#include "host/errors.h"

#include "base/err/errdef.h"

namespace {

constexpr const char* library = "qaplyxbe";

// Codes the keystore library raises that an extension knows under a code of its own.
struct Conversion {
    int raised;
    int reply;
};
constexpr Conversion conversions[] = {
    {12013, QAP_EXT_ERR_BADPWD},
    {12018, QAP_EXT_ERR_PWDPOLICY},
    {12021, QAP_EXT_ERR_LOAD},
    {12015, QAP_EXT_ERR_SAVE},
    {12023, QAP_EXT_ERR_INVALID_P10_RESPONSE},
};

}  // namespace

// Each code written once: the name a report shows is its own spelling.
const qap::ErrDef host_errdefs[] = {
    QAP_ERRDEF(QAP_EXT_ERR_UNKNOWN_OPERATION, "Unknown operation"),
    QAP_ERRDEF(QAP_EXT_ERR_INVALID_ARGUMENT, "Invalid argument"),
    QAP_ERRDEF(QAP_EXT_ERR_KEYSTORE_NOT_INSTALLED,
               "The QAP software is not installed. Please install it in order to proceed"),
    QAP_ERRDEF(QAP_EXT_ERR_KEYSTORE_VERSION_NOT_VALID,
               "The QAP software version you have is less then the minimum required version. "
               "Please update it in order to proceeed"),
    QAP_ERRDEF(QAP_EXT_ERR_OPERATION_FAILED, "Operation failed"),
    QAP_ERRDEF(QAP_EXT_ERR_REPLY_TOO_LARGE, "Reply too large for the browser"),
    QAP_ERRDEF(QAP_EXT_ERR_INVALID_P10_RESPONSE,
               "A certificate was received that does not match the corresponding P10 request"),
};

void define_errors() {
    qap::errdef_add_all(library, host_errdefs);
}

int convert_lyx_error(int code) {
    for (const Conversion& c : conversions) {
        if (c.raised == code) return c.reply;
    }
    if (code >= 12001 && code <= 12199) return QAP_EXT_ERR_OPERATION_FAILED;
    if (code >= 11001 && code <= 11299) return QAP_EXT_ERR_OPERATION_FAILED;
    return code;
}
