// The host's error codes: the ones it raises, registered under its library name, and the one an
// extension receives for each code a library raises.
#pragma once

enum : int {
    QAP_EXT_ERR_INVALID_ARGUMENT = 4000,
    QAP_EXT_ERR_UNKNOWN_OPERATION = 4001,
    QAP_EXT_ERR_KEYSTORE_NOT_INSTALLED = 4003,
    QAP_EXT_ERR_KEYSTORE_VERSION_NOT_VALID = 4004,
    QAP_EXT_ERR_OPERATION_FAILED = 4015,
    QAP_EXT_ERR_BADPWD = 4400,
    QAP_EXT_ERR_PWDPOLICY = 4401,
    QAP_EXT_ERR_LOAD = 4402,
    QAP_EXT_ERR_SAVE = 4403,
    QAP_EXT_ERR_ALIAS_NOT_FOUND = 4404,
    QAP_EXT_ERR_INVALID_P10_RESPONSE = 4425,
    QAP_EXT_ERR_MALFORMED_REQUEST = 4446,
    QAP_EXT_ERR_INVALID_PATH = 4447,
    QAP_EXT_ERR_UNSUPPORTED_OPERATION = 4448,
    QAP_EXT_ERR_REPLY_TOO_LARGE = 4449,
};

// Registers the host's codes under the library name "qaplyxbe"; once per base start-up.
void define_errors();

// The code an error reply carries for a raised code.
int convert_lyx_error(int code);
