// What the files of the keystore module share: the qap_Keystore record, the module's one log
// object, and the helpers that loading, listing, the password operations and adding credentials
// use in common (the public twin's error trap, listing a credential under its alias, the password
// check against the keystore).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "credential_internal.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "ksprop_internal.h"

struct qap_Keystore {
    qap::KsPropertiesPtr properties;
    // In document order, then in the order of addition; released before the properties they
    // borrow.
    std::vector<qap::CredentialPtr> crs;
    // The aliases of `crs` (borrowed from the credentials), so that listing stays linear in the
    // number of credentials.
    std::unordered_map<std::string_view, qap_Credential*> by_alias;
    int valid = 1;
};

namespace qap::ks {

// The module "ks" of library "qaplyx", one object for all of the module's files.
extern LogModule mod;

// Why a keystore whose credentials were only partly re-encrypted or written must not be saved.
inline constexpr const char* corrupt_msg = "Error while changing password - do not save keystore";

inline qap_Xml* xml_of(const qap_Keystore* ks) {
    return qap__ksprop_xml(ks->properties.get());
}

// The public twin of a raising operation: an error trap whose code is converted to the library's
// own, without trace lines or a report.
template <class Body>
int trapped(qap_Ctx* ctx, const char* function, int line, Body&& body) {
    return qap::trap(ctx, static_cast<Body&&>(body), [&](int code) {
        return qap__lyxlib_process_errcode(ctx, code, mod.name(), function, line);
    });
}

// Raises `code` in `function` with `format` filled in with `alias`.
[[noreturn]] void raise_alias(qap_Ctx* ctx, const char* function, int line, int code,
                              const char* format, const std::string& alias);

inline bool is_listed(const qap_Keystore* ks, std::string_view alias) {
    return ks->by_alias.contains(alias);
}

// Listing (keystore_listing.cpp): lists a credential under its alias; a listed alias refuses it
// (and releases it).
void list(qap_Ctx* ctx, qap_Keystore* ks, CredentialPtr cr, const char* function);
// _setnode: builds a credential from an element and lists it under the alias it reads from the
// element. A half-built or refused credential is released; its element stays in the document.
void setnode(qap_Ctx* ctx, qap_Keystore* ks, xmlNodePtr node);

// Passwords (keystore_passwords.cpp). An empty keystore takes any password that satisfies the
// policy; otherwise the password must open the first credential's private key. The code that
// refuses `pk` (QAP_LYX_ERR_PWDPOLICY or QAP_LYX_ERR_BADPWD), absent when the keystore takes it: a
// verdict, recorded nowhere.
std::optional<int> password_refusal(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* pk);
// _qape_ks_iscorrectpwd: raises the refusal of `pk`, over a cause that says why.
void check_password(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* pk);

}  // namespace qap::ks
