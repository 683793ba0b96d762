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
#include "operations.h"
#include "parameters.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = operations_module;

constexpr const char* smime_headers =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=smime.p7m\r\n\r\n";

}  // namespace

void signData(HostState& s, const json_t* params, json_t* result, const char* name) {
    qap_Ctx* ctx = ctx_of(s);
    const char* path = keystore_param(s, params, name);
    const char* data = get_param(name, ctx, params, "data", PARAM_REQUIRED);
    const char* alias = get_param(name, ctx, params, "alias", PARAM_REQUIRED);
    const char* password = get_param(name, ctx, params, "password", PARAM_REQUIRED);
    const char* no_headers = get_param(name, ctx, params, "doNotInsertHeaders", PARAM_OPTIONAL);
    require_text(s, name, data, "data", "data", "the text to sign");
    require_text(s, name, alias, "alias", "alias",
                 "the alias of a credential, as getCredentials lists it");
    require_text(s, name, password, "pwd", "password", "the keystore password");
    reload(s, path);
    s.g_cr = qap_ks_credential(s.g_ks.get(), alias);
    if (s.g_cr == nullptr) {
        qap::raise_because(ctx, mod, name, __LINE__, QAP_EXT_ERR_ALIAS_NOT_FOUND, alias,
                           "The keystore " + s.g_ks_path +
                               " holds no credential with the alias \"" + alias +
                               "\" (compared exactly, letter case included); take the alias "
                               "from getCredentials.");
    }
    qap::StringPtr signed_data;
    judge_password(s, name, [&] {
        qape_cr_sign(ctx, s.g_cr, qap::out(signed_data), password, data, std::strlen(data));
    });
    if (!signed_data) {
        qap::raise_because(ctx, mod, name, __LINE__, QAP_EXT_ERR_OPERATION_FAILED,
                           "signed data is null", "Signing produced no signed data.");
    }
    std::string text = no_headers != nullptr && *no_headers != '\0' ? "" : smime_headers;
    text += qap::view(signed_data.get());
    add_text(result, "result", text);
}

}  // namespace qap::host
