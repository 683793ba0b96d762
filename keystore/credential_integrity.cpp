// The integrity value of a credential (module "cr"): the Base64 HMAC over its fields and key
// material that guards its stored contents, computed for a save and checked when it is loaded.
#include <cstring>
#include <string>
#include <string_view>

#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errh.h"
#include "credential_internal.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"

namespace {

using qap::cr::mod;

[[noreturn]] void integrity_failed(qap_Ctx* ctx, const qap_Credential* cr, int code) {
    qap::cr::raise_id(ctx, "_calculate_integrityvalue", __LINE__, code,
                      "Failed to calculate integrity value for credential %s", cr->id);
}

// Raises QAP_LYX_ERR_INTEGRITYVALUE unless every part the value needs is there. A stored
// credential may lack one (only a document edited by hand does); it cannot be validated then.
void require_parts(qap_Ctx* ctx, const qap_Credential* cr, std::string_view p7,
                   std::string_view p8) {
    for (std::string_view part :
         {std::string_view(cr->credentialType), std::string_view(cr->id),
          std::string_view(cr->name1), std::string_view(cr->cuv), std::string_view(cr->legalName),
          std::string_view(cr->serialNumber), std::string_view(cr->sha1fingerprint), p7, p8}) {
        if (part.empty()) {
            qap::raise(ctx, mod, "_calculate_integrityvalue", __LINE__, QAP_LYX_ERR_INTEGRITYVALUE,
                       qap::cr::integrity_failed_msg);
        }
    }
}

// The bytes of a Base64 part; they are not secret (the key is the protected one), so they leave
// the decoder's string rather than being wiped with it.
std::string decode_part(qap_Ctx* ctx, const qap_Credential* cr, std::string_view b64) {
    qap::StringPtr bytes;
    if (int rc = qap_base64decode_array(ctx, qap::out(bytes), b64.data(), b64.size()); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    return qap_str_valueasowner(bytes.get()).value_or(std::string());
}

bool integrity_check_on(const qap_KsProperties* props) {
    const char* value = qap_ksprop_var(props, qap_ksprop_varn_checkIntegrityValue());
    if (qap_isnullorempty(value)) return true;
    return std::strchr("TtYy1", value[0]) != nullptr;
}

bool is_integrity_valid(qap_Ctx* ctx, const qap_Credential* cr) {
    qap::StringPtr fresh = qap::cr::calculate_integrityvalue(ctx, cr);
    return cr->integrityValue && qap::view(cr->integrityValue.get()) == qap::view(fresh.get());
}

}  // namespace

qap::StringPtr qap::cr::calculate_integrityvalue(qap_Ctx* ctx, const qap_Credential* cr) {
    const qap_Crypto* crypto = cr->crypto.get();
    std::string_view p7 = crypto ? qap::view(qap_crypto_b64p7(crypto)) : std::string_view();
    std::string_view p8 = crypto ? qap::view(qap_crypto_b64p8(crypto)) : std::string_view();
    require_parts(ctx, cr, p7, p8);
    const std::string fingerprint = decode_part(ctx, cr, cr->sha1fingerprint);
    const std::string chain = decode_part(ctx, cr, p7);
    const std::string key = decode_part(ctx, cr, p8);
    qap::StringPtr salt;
    if (int rc = qap_base64decode(ctx, qap::out(salt), qap_crypto_b64salt(crypto)); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }

    // The parts are fed to the HMAC one after another: joining them first would copy every
    // credential's key material once more on each load.
    qap::StringPtr mac;
    if (int rc = qap_generatehmac_parts(
            ctx, qap::out(mac),
            {cr->credentialType, cr->id, cr->name1, cr->name2, cr->cuv, cr->legalName, cr->personId,
             cr->serialNumber, fingerprint, chain, key},
            salt.get());
        rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    qap::StringPtr b64;
    if (int rc = qap_base64encode2(ctx, qap::out(b64), mac.get(), 1); rc != 0) {
        integrity_failed(ctx, cr, rc);
    }
    return b64;
}

bool qap::cr::integrity_accepted(qap_Ctx* ctx, const qap_Credential* cr) {
    return !integrity_check_on(cr->ksprop) || is_integrity_valid(ctx, cr);
}

int qap_is_integrity_valid(qap_Ctx* ctx, qap_Credential* cr) {
    QAP_PRESENT(cr);
    bool valid = false;
    qap::cr::guarded(ctx, "qap_is_integrity_valid", __LINE__,
                     [&] { valid = is_integrity_valid(ctx, cr); });
    return valid ? 1 : 0;
}
