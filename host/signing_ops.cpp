// The signing operation: "signData" signs a text with a credential's key and answers the signature
// as Base64, under S/MIME headers unless the caller asks for none.
#include <cstring>
#include <string>

#include "base/core/str.h"
#include "base/err/errh.h"
#include "host/errors.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "modules.h"
#include "password_checks.h"
#include "replies.h"
#include "request_state.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr const char* smime_headers =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=smime.p7m\r\n\r\n";

}  // namespace

void signData(Request& r, json_t* result) {
    qap_Ctx* ctx = r.ctx();
    const char* path = keystore_param(r);
    const char* data = text_param(r, "data");
    const char* alias = text_param(r, "alias");
    const char* password = text_param(r, "password");
    const char* no_headers = text_param(r, "doNotInsertHeaders");
    require_text(r, data, "data", "data", "the text to sign");
    require_text(r, alias, "alias", "alias",
                 "the alias of a credential, as getCredentials lists it");
    require_text(r, password, "pwd", "password", "the keystore password");
    reload_g_ks(ctx, r, path);
    r.g_cr = qap_ks_credential(r.g_ks.get(), alias);
    if (r.g_cr == nullptr) {
        qap::raise_because(ctx, mod, r.name(), __LINE__, QAP_EXT_ERR_ALIAS_NOT_FOUND, alias,
                           "The keystore " + r.g_ks_path +
                               " holds no credential with the alias \"" + alias +
                               "\" (compared exactly, letter case included); take the alias "
                               "from getCredentials.");
    }
    qap::StringPtr signed_data;
    judge_password(r, r.name(), [&] {
        qape_cr_sign(ctx, r.g_cr, qap::out(signed_data), password, data, std::strlen(data));
    });
    if (!signed_data) {
        qap::raise_because(ctx, mod, r.name(), __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "signed data is null", "Signing produced no signed data.");
    }
    std::string text = no_headers != nullptr && *no_headers != '\0' ? "" : smime_headers;
    text += qap::view(signed_data.get());
    add_text(result, "result", text);
}

}  // namespace qap::host
