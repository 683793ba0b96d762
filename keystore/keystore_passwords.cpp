// Keystore passwords (module "ks"): the policy that new passwords must meet, the check of a
// password against a keystore, and the change of a keystore's password across all its credentials.
#include <cstddef>
#include <optional>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/crypto/pk.h"
#include "base/err/errh.h"
#include "credential_internal.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "keystore_internal.h"
#include "ksprop_internal.h"

namespace {

using qap::ks::corrupt_msg;
using qap::ks::mod;
using qap::ks::trapped;

constexpr const char* policy_desc =
    "A password must contain:\n- no whitespace\n- printable characters only\n- at least 1 "
    "uppercase character\n- at least 1 lowercase character\n- at least 1 digit OR 1 punctuation "
    "character\n- at least 10 characters";
constexpr std::size_t policy_min_len = 10;

// The password policy of new keystore passwords.
bool pwdpolicy_isvalid(const char* password) {
    if (password == nullptr) return false;
    bool lower = false;
    bool upper = false;
    bool other = false;
    std::size_t len = 0;
    for (const char* p = password; *p != '\0'; ++p, ++len) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 33 || c > 126) return false;
        if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else {
            other = true;
        }
    }
    return len >= policy_min_len && lower && upper && other;
}

// Releases the keystore's password key entirely when the operation ends.
class KeyRelease {
  public:
    KeyRelease(qap_Ctx* ctx, qap_KsProperties* props) noexcept : ctx_(ctx), props_(props) {}
    ~KeyRelease() { qap__ksprop_pk(ctx_, props_, nullptr); }
    KeyRelease(const KeyRelease&) = delete;
    KeyRelease& operator=(const KeyRelease&) = delete;

  private:
    qap_Ctx* ctx_;
    qap_KsProperties* props_;
};

}  // namespace

namespace qap::ks {

std::optional<int> password_refusal(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* pk) {
    if (ks->crs.empty()) {
        if (!pwdpolicy_isvalid(qap_pk_rpwd(pk))) return QAP_LYX_ERR_PWDPOLICY;
    } else if (qap__cr_iscorrectpwd(ctx, ks->crs.front().get(), pk) == 0) {
        return QAP_LYX_ERR_BADPWD;
    }
    return std::nullopt;
}

void check_password(qap_Ctx* ctx, qap_Keystore* ks, qap_Pk* pk) {
    const std::optional<int> code = password_refusal(ctx, ks, pk);
    if (!code) return;
    if (*code == QAP_LYX_ERR_BADPWD) {
        qap::raise_because(ctx, mod, "_qape_ks_iscorrectpwd", __LINE__, *code, "",
                           "The password does not open the keystore: it is not the password of "
                           "its credentials.");
    }
    qap::raise_because(ctx, mod, "_qape_ks_iscorrectpwd", __LINE__, *code, "",
                       "The keystore holds no credential yet, so a password is judged by the "
                       "password rules only, and this one does not meet them: at least 10 "
                       "characters, only printable ASCII without blanks, at least one "
                       "lowercase letter, one uppercase letter, and one digit or punctuation "
                       "character.");
}

}  // namespace qap::ks

void qape_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password) {
    QAP_ASSERT(password != NULL && *password != '\0');
    qap::PasswordLoan loan(ctx, QAP_PRESENT(ks)->properties.get());
    qap_Pk* pk = loan.lend(password);
    qap::ks::check_password(ctx, ks, pk);
}

int qap_ks_checkcorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, const char* password) {
    return trapped(ctx, "qap_ks_checkcorrectpwd", __LINE__,
                   [&] { qape_ks_checkcorrectpwd(ctx, ks, password); });
}

int qap_ks_iscorrectpwd(qap_Ctx* ctx, qap_Keystore* ks, int* result, const char* password) {
    QAP_ASSERT(result != NULL);
    const int code = qap_ks_checkcorrectpwd(ctx, ks, password);
    *result = code == 0 ? 1 : 0;
    return code;
}

int qap_ks_pwdpolicy_isvalid(qap_Ctx* ctx, const char* password) {
    (void)ctx;
    return pwdpolicy_isvalid(password) ? 1 : 0;
}

const char* qap_ks_pwdpolicy_desc() {
    return policy_desc;
}

void qape_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd) {
    const char* fn = "_changepwd";
    QAP_ASSERT(oldpwd != NULL && *oldpwd != '\0');
    qap_KsProperties* props = QAP_PRESENT(ks)->properties.get();
    KeyRelease release(ctx, props);
    qap_Pk* oldpk = qap__ksprop_pk(ctx, props, oldpwd);
    qap::PkPtr newpk;
    if (!qap_isnullorempty(newpwd)) {
        qap_pk_create(ctx, qap::out(newpk), newpwd, qap_ksprop_salt(props), qap__ksprop_pbe(props));
    }
    if (!pwdpolicy_isvalid(newpwd)) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_PWDPOLICY,
                   "New password does not meet password policy strength requirements");
    }
    if (ks->crs.empty()) return;
    if (qap__cr_iscorrectpwd(ctx, ks->crs.front().get(), oldpk) == 0) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_BADPWD, "Error while changing password");
    }
    const int code = qap::trap(ctx, [&] {
        for (const qap::CredentialPtr& cr : ks->crs) {
            qap__cr_changepwd(ctx, cr.get(), oldpk, newpk.get());
        }
    });
    if (code != 0) {
        // Some keys are re-encrypted and some are not: only the file still holds one password.
        ks->valid = 0;
        qap::raise(ctx, mod, fn, __LINE__, QAP_LYX_ERR_KEYSTORE_CORRUPTED, corrupt_msg);
    }
}

int qap_ks_changepwd(qap_Ctx* ctx, qap_Keystore* ks, const char* oldpwd, const char* newpwd) {
    return trapped(ctx, "qap_ks_changepwd", __LINE__,
                   [&] { qape_ks_changepwd(ctx, ks, oldpwd, newpwd); });
}
