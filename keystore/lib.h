// The keystore library as a whole: start-up and tear-down, version, the default directory and
// keystore path, the keystore file helpers, the library's error codes and their conversion, and the
// names of the configuration items it reads.
#pragma once

#include "base/core/str.h"
#include "base/err/ctx.h"

enum : int {
    QAP_LYX_ERR_GENERAL = 12001,
    QAP_LYX_ERR_NETSENDER = 12002,
    QAP_LYX_ERR_NETRECEIVER = 12003,
    QAP_LYX_ERR_NETUNAVAILABLE = 12004,
    QAP_LYX_ERR_NETCOMMS = 12005,
    QAP_LYX_ERR_NETTIMEOUT = 12006,
    QAP_LYX_ERR_CRYPTO = 12007,
    QAP_LYX_ERR_NOTRENEWABLE = 12008,
    QAP_LYX_ERR_RENEW = 12009,
    QAP_LYX_ERR_CREDNOTFOUND = 12010,
    QAP_LYX_ERR_ALIASEXISTS = 12011,
    QAP_LYX_ERR_KEYSTORE_CORRUPTED = 12012,
    QAP_LYX_ERR_BADPWD = 12013,
    QAP_LYX_ERR_PWDDEST = 12014,
    QAP_LYX_ERR_SAVE = 12015,
    QAP_LYX_ERR_INTEGRITYVALUE = 12016,
    QAP_LYX_ERR_RENEWNOTCALLED = 12017,
    QAP_LYX_ERR_PWDPOLICY = 12018,
    QAP_LYX_ERR_COPYCREDENTIAL = 12019,
    QAP_LYX_ERR_DUPLICATECR = 12020,
    QAP_LYX_ERR_LOAD = 12021,
    QAP_LYX_ERR_RENEW_NOTAVAILABLE = 12022,
    // Not registered: the issued certificate is not for the requested key (the host reports 4425).
    QAP_LYX_ERR_CERTMISMATCH = 12023,
    QAP_LYX_ERR_CHECKDATA = 12024,
    QAP_LYX_ERR_PWD = 12025,
};

// Start-up (once per process; later calls return 0) and tear-down (once).
int qap_lyx_init(qap_Ctx* ctx, int flags);
int qap_lyx_init_ex(qap_Ctx* ctx, int flags, const char* datadir);
void qap_lyx_deinit();
const char* qap_lyx_version();
const char* qap_lyx_default_dir();
const char* qap_lyx_default_kspath();
const char* qap_lyx_default_ksfile();

// Keystore file helpers; the path is `dir` + `file`, each defaulting through the configuration.
int qap_lyx_loadks(qap_Ctx* ctx, qap_String** out, const char* dir, const char* file);
int qap_lyx_saveks(qap_Ctx* ctx, const char* text, const char* dir, const char* file);

int qap__lyxlib_init();
void qap__lyxlib_deinit();

// Turns a code raised inside the library into one of the library's own codes for its non-raising
// entry points; a converted code gets an error record of its own in front of the cause.
int qap__lyxlib_process_errcode(qap_Ctx* ctx, int code, const char* module, const char* function,
                                int location);

// Configuration item names.
const char* qap_CfgN_Lyx_Keystore_Dir_f();
const char* qap_CfgN_Lyx_Keystore_File_f();
const char* qap_CfgN_Lyx_Credential_Renew_ExpireTime_f();
const char* qap_CfgN_Lyx_Credential_Renew_Url_f();
const char* qap_CfgN_Lyx_Credential_Renew_Urls_Fennwick_Root_CA_f();
const char* qap_CfgN_Lyx_Credential_Renew_Urls_Test_Fennwick_Root_CA_f();
