// Adding credentials to a keystore (module "ks"): copying a credential in from another loaded
// keystore under this keystore's password, and creating the empty credential that a certificate
// request fills in.
#include <optional>
#include <string>
#include <utility>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"
#include "credential_internal.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "keystore_internal.h"

namespace {

using qap::ks::is_listed;
using qap::ks::list;
using qap::ks::mod;
using qap::ks::raise_alias;
using qap::ks::setnode;
using qap::ks::trapped;
using qap::ks::xml_of;

// _qape_ks_addcredential: the seven steps. A refusal of a step travels as its bare code to the trap
// below, which raises it again with the one record that names the alias, for every failure: no
// code leaves the function without its record.
void addcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* kspk, int replace, qap_Credential* cr,
                   qap_Pk* crpk) {
    const char* fn = "_qape_ks_addcredential";
    const qap::TracedStep traced(ctx, mod, fn, true, qap::TracedStep::Unwind::keep);
    const std::string alias = qap_cr_alias(cr);
    qap_Xml* xml = xml_of(ks);
    auto step = [&](const char* what) {
        mod.msg(qap_ctx_log(ctx), QAP_LOG_DEBUG, fn, "alias=%s (%s)", alias.c_str(), what);
    };
    xmlNodePtr copy = nullptr;
    bool listed = false;
    const int code = qap::trap(ctx, [&] {
        step("credential exists in the ks and replaceflag is false");
        const bool exists = is_listed(ks, alias);
        if (exists && replace == 0) qap::reraise(ctx, QAP_LYX_ERR_ALIASEXISTS);

        step("Check the credential password is valid");
        qap_Pk* srcpk = crpk != nullptr ? crpk : kspk;
        if (qap__cr_iscorrectpwd(ctx, cr, srcpk) == 0) {
            raise_alias(ctx, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Credential %s", alias);
        }

        step("Check the ks password is valid");
        const std::optional<int> refusal = qap::ks::password_refusal(ctx, ks, kspk);
        if (refusal == QAP_LYX_ERR_BADPWD) qap::reraise(ctx, QAP_LYX_ERR_PWDDEST);
        if (refusal) qap::reraise(ctx, *refusal);

        step("Clone the credential node for the ks");
        copy = qap__cr_clonenode(ctx, xml, cr);
        if (copy == nullptr) qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);

        step("First delete an existing credential, since we are replacing it");
        if (exists && qap_ks_delete(ks, alias.c_str()) != 1) {
            qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);
        }

        step("Create the credential for the ks");
        setnode(ctx, ks, copy);
        auto added = ks->by_alias.find(alias);
        if (added == ks->by_alias.end()) qap::reraise(ctx, QAP_LYX_ERR_COPYCREDENTIAL);
        listed = true;

        step("Change the cloned credential password");
        qap__cr_changepwd(ctx, added->second, srcpk, kspk);
    });
    if (code != 0) {
        // A failed add leaves the document as it was (but for a replaced credential).
        if (listed) {
            qap_ks_delete(ks, alias.c_str());
        } else if (copy != nullptr) {
            qap_xml_deletenode(xml, copy);
        }
        raise_alias(ctx, fn, __LINE__, code, "alias=%s", alias);
    }
}

}  // namespace

void qape_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                           const char* crpwd, int replace) {
    QAP_ASSERT(kspwd != NULL && *kspwd != '\0');
    QAP_ASSERT(cr != NULL);
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    qap_KsProperties* source = qap__cr_properties(cr);
    qap::PasswordLoan ksloan(ctx, props);
    qap::PasswordLoan crloan(ctx, source);
    qap_Pk* kspk = ksloan.lend(kspwd);
    qap_Pk* crpk = crpwd != nullptr ? crloan.lend(crpwd) : nullptr;
    addcredential(ctx, ks, kspk, replace, cr, crpk);
}

int qap_ks_addcredential(qap_Ctx* ctx, qap_Keystore* ks, const char* kspwd, qap_Credential* cr,
                         const char* crpwd, int replace) {
    return trapped(ctx, "qap_ks_addcredential", __LINE__,
                   [&] { qape_ks_addcredential(ctx, ks, kspwd, cr, crpwd, replace); });
}

void qape_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out,
                           const char* password, const char* cuv, const char* name1,
                           const char* name2, const char* personId) {
    const char* fn = "_qape_ks_newcredential";
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(password != NULL && *password != '\0');
    QAP_ASSERT(cuv != NULL && name1 != NULL);
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    qap::PasswordLoan loan(ctx, props);
    qap_Pk* pk = loan.lend(password);
    qap::ks::check_password(ctx, ks, pk);
    const std::string alias = qap_isnullorempty(personId)
                                  ? qap_strcat4("KRND:", cuv, "_", name1)
                                  : qap_strcat4("KRNP:", cuv, "_", personId);
    if (is_listed(ks, alias)) {
        // Recorded (with no message), so that the guard that reports it finds its record.
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_ALIASEXISTS, "");
    }
    if (qap_isnullorempty(qap_ksprop_RenewalUriCfg(ctx, props, nullptr))) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_RENEW_NOTAVAILABLE, "Url not set");
    }
    qap::CredentialPtr cr;
    qap__cr_createnew(ctx, qap::out(cr), props, alias.c_str(), cuv, name1, name2, personId);
    qap_Credential* created = cr.get();
    list(ctx, ks, std::move(cr), "_setnode_new");
    *out = created;
}

int qap_ks_newcredential(qap_Ctx* ctx, qap_Keystore* ks, qap_Credential** out, const char* password,
                         const char* cuv, const char* name1, const char* name2,
                         const char* personId) {
    return trapped(ctx, "qap_ks_newcredential", __LINE__, [&] {
        qape_ks_newcredential(ctx, ks, out, password, cuv, name1, name2, personId);
    });
}
