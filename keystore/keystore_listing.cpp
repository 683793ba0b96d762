// The credentials of a keystore (module "ks"): listing a credential under its alias as it is
// loaded or created, counting, listing and finding them, and deleting one or all of them.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/errh.h"
#include "credential_internal.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/lib.h"
#include "keystore_internal.h"

namespace {

std::vector<qap::CredentialPtr>::iterator find(qap_Keystore* ks, std::string_view alias) {
    return std::find_if(ks->crs.begin(), ks->crs.end(), [&](const qap::CredentialPtr& cr) {
        return alias == qap_cr_alias(cr.get());
    });
}

void deletecr(qap_Keystore* ks, std::vector<qap::CredentialPtr>::iterator at) {
    qap_Credential* cr = at->release();
    ks->by_alias.erase(qap_cr_alias(cr));
    ks->crs.erase(at);
    qap__cr_free(cr, 1);
}

}  // namespace

namespace qap::ks {

void raise_alias(qap_Ctx* ctx, const char* function, int line, int code, const char* format,
                 const std::string& alias) {
    // Room for at least one character, so that an empty alias still fills the format.
    qap::raisef(ctx, mod, function, line, code, alias.size() + 1, format, alias.c_str());
}

void list(qap_Ctx* ctx, qap_Keystore* ks, qap::CredentialPtr cr, const char* function) {
    const std::string alias = qap_cr_alias(cr.get());
    if (is_listed(ks, alias)) {
        raise_alias(ctx, function, __LINE__, QAP_LYX_ERR_DUPLICATECR,
                    "Failed to load credential %s", alias);
    }
    ks->by_alias.emplace(qap_cr_alias(cr.get()), cr.get());
    ks->crs.push_back(std::move(cr));
}

void setnode(qap_Ctx* ctx, qap_Keystore* ks, xmlNodePtr node) {
    qap::CredentialPtr cr;
    qap__cr_create(ctx, qap::out(cr), ks->properties.get(), node);
    list(ctx, ks, std::move(cr), "_setnode");
}

}  // namespace qap::ks

int qap_ks_count(const qap_Keystore* ks, int filter) {
    // Every listed credential counts for filter 0, also one created empty and not yet saved.
    if (filter == QAP_CR_FILTER_ALL) return static_cast<int>(QAP_PRESENT(ks)->crs.size());
    return static_cast<int>(std::count_if(
        QAP_PRESENT(ks)->crs.begin(), ks->crs.end(),
        [&](const qap::CredentialPtr& cr) { return qap_cr_matchesfilter(cr.get(), filter) != 0; }));
}

qap_Credential* qap_ks_credential(qap_Keystore* ks, const char* alias) {
    if (qap_isnullorempty(alias)) return nullptr;
    auto at = QAP_PRESENT(ks)->by_alias.find(alias);
    return at != ks->by_alias.end() ? at->second : nullptr;
}

int qap_ks_credentials(qap_Keystore* ks, std::vector<qap_Credential*>* out, int filter) {
    QAP_ASSERT(out != NULL && out->empty());
    for (const qap::CredentialPtr& cr : QAP_PRESENT(ks)->crs) {
        if (filter == QAP_CR_FILTER_ALL || qap_cr_matchesfilter(cr.get(), filter) != 0) {
            out->push_back(cr.get());
        }
    }
    return static_cast<int>(out->size());
}

int qap_ks_delete(qap_Keystore* ks, const char* alias) {
    QAP_PRESENT(ks);
    if (alias == nullptr) {
        const int deleted = static_cast<int>(ks->crs.size());
        while (!ks->crs.empty()) deletecr(ks, ks->crs.begin());
        return deleted;
    }
    auto at = find(ks, alias);
    if (at == ks->crs.end()) return 0;
    deletecr(ks, at);
    return 1;
}
