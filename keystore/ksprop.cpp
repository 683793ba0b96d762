// Keystore properties (module "ksprop"): what a loaded keystore holds as a whole (document,
// version, salt, PBE set, the password key of the operation under way, the clock its credentials
// read), its renewal settings and its named variables; a free-standing object serves as a template
// whose settings a load copies.
#include "keystore/ksprop.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cfg/cfg.h"
#include "base/cfg/ctxcfg.h"
#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/log/log.h"
#include "keystore/constants.h"
#include "keystore/lib.h"
#include "ksprop_internal.h"

struct qap_KsProperties {
    int isLegacy = 0;
    qap::XmlPtr xml;
    const char* ver = nullptr;
    std::optional<std::string> salt;
    qap::PbePtr pbe;
    qap::PkPtr pk;
    int RenewalExpiryTimeMonths = 0;
    int RenewalIncludeSoftwareInfo = 0;
    std::optional<std::string> RenewalOverrideUri;
    // Absent: the system clock.
    std::optional<std::time_t> fixed_now;
    // In the order the names were first set; a value may be absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
};

namespace {

qap::LogModule mod("qaplyx", "ksprop", 32);

constexpr int renewal_window_min = 14;
constexpr const char* production_ca = "Fennwick Root CA";
constexpr const char* test_ca = "Test Fennwick Root CA";
constexpr const char* test_service_marker = "QAPDUNRenewalTestService";

// A non-empty override answers every renewal-address question.
const char* override_uri(const qap_KsProperties* props) {
    const auto& uri = QAP_PRESENT(props)->RenewalOverrideUri;
    return uri && !uri->empty() ? uri->c_str() : nullptr;
}

}  // namespace

int qap__ksprop_init() {
    mod.enroll();
    return 0;
}

void qap__ksprop_deinit() {}

qap_KsProperties* qap_ksprop_create() {
    return std::make_unique<qap_KsProperties>().release();
}

int qap_ksprop_free(qap_KsProperties* props) {
    delete props;
    return 0;
}

int qap__ksprop_createX(qap_Ctx* ctx, qap_KsProperties** out, const qap_KsProperties* templ,
                        qap::XmlPtr document, int islegacy, const char* salt, const char* pbemode) {
    QAP_ASSERT(out != NULL && *out == NULL);
    qap::KsPropertiesPtr props(qap_ksprop_create());
    if (templ != nullptr) {
        props->RenewalExpiryTimeMonths = templ->RenewalExpiryTimeMonths;
        props->RenewalOverrideUri = templ->RenewalOverrideUri;
        props->fixed_now = templ->fixed_now;
        // A template that has a set decides the mode, even a legacy one over the document's.
        if (templ->pbe) pbemode = qap_pbe_str(templ->pbe.get());
    }
    props->isLegacy = islegacy;
    props->xml = std::move(document);
    props->ver = islegacy != 0 ? "01.00" : "02.00";
    QAP_ASSERT(!qap_isnullorempty(salt));
    props->salt = salt;
    qap_pbe_create(ctx, qap::out(props->pbe), pbemode);
    if (templ != nullptr) props->vars = templ->vars;
    *out = props.release();
    return 0;
}

int qap__ksprop_isLegacy(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->isLegacy;
}

int qap__ksprop_isPbe2(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->pbe ? qap_pbe_isPbe2(props->pbe.get()) : 0;
}

qap_Xml* qap__ksprop_xml(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->xml.get();
}

const qap_Pbe* qap__ksprop_pbe(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->pbe.get();
}

const char* qap_ksprop_ver(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->ver;
}

const char* qap_ksprop_salt(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->salt ? props->salt->c_str() : nullptr;
}

const char* qap_ksprop_PbeMode(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->pbe ? qap_pbe_str(props->pbe.get()) : nullptr;
}

int qap_ksprop_RenewalExpiryTimeMonths(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->RenewalExpiryTimeMonths;
}

const char* qap_ksprop_RenewalOverrideUri(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->RenewalOverrideUri ? props->RenewalOverrideUri->c_str() : nullptr;
}

int qap_ksprop_RenewalIncludeSoftwareInfo(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->RenewalIncludeSoftwareInfo;
}

void qap_ksprop_PbeMode_Set(qap_Ctx* ctx, qap_KsProperties* props, const char* mode) {
    QAP_PRESENT(props);
    if (mode == nullptr) return;
    // The new set is made before the old one goes: `mode` may be the old set's own text.
    qap::PbePtr pbe;
    qap_pbe_create(ctx, qap::out(pbe), mode);
    props->pbe = std::move(pbe);
}

void qap_ksprop_RenewalExpiryTimeMonths_Set(qap_KsProperties* props, int months) {
    QAP_PRESENT(props)->RenewalExpiryTimeMonths =
        months == 0 ? 0 : std::max(months, renewal_window_min);
}

void qap_ksprop_RenewalOverrideUri_Set(qap_KsProperties* props, const char* uri) {
    // Copied before the old text goes: `uri` may be that text.
    std::optional<std::string> copy;
    if (uri != nullptr) copy = uri;
    QAP_PRESENT(props)->RenewalOverrideUri = std::move(copy);
}

void qap_ksprop_RenewalIncludeSoftwareInfo_Set(qap_KsProperties* props, int flag) {
    QAP_PRESENT(props)->RenewalIncludeSoftwareInfo = flag;
}

const char* qap_ksprop_RenewalUri(const qap_KsProperties* props, const char* caname) {
    if (const char* uri = override_uri(props)) return uri;
    if (caname == nullptr) return nullptr;
    if (qap_streq(caname, production_ca)) return qap::lyx::renewal_url;
    if (qap_streq(caname, test_ca)) return qap::lyx::renewal_test_url;
    return nullptr;
}

const char* qap_ksprop_RenewalUriCfg(qap_Ctx* ctx, const qap_KsProperties* props,
                                     const char* caname) {
    if (const char* uri = override_uri(props)) return uri;
    if (caname == nullptr || !qap_streq(caname, production_ca)) return nullptr;
    qap_CfgItem* item = qap_ctx_item(ctx, qap_CfgN_Lyx_Credential_Renew_Urls_Fennwick_Root_CA_f());
    return qap_cfgi_str(item, qap_CfgA_value_f(), qap::lyx::renewal_url);
}

const char* qap_ksprop_RenewalTestUriPostfix() {
    return test_service_marker;
}

int qap_ksprop_RenewalExpiryTimeMonths_Min() {
    return renewal_window_min;
}

const char* qap_ksprop_var(const qap_KsProperties* props, const char* name) {
    QAP_ASSERT(name != NULL);
    for (const auto& [key, value] : QAP_PRESENT(props)->vars) {
        if (key == name) return value ? value->c_str() : nullptr;
    }
    return nullptr;
}

void qap_ksprop_var_set(qap_KsProperties* props, const char* name, const char* value) {
    QAP_ASSERT(name != NULL);
    for (const auto& var : QAP_PRESENT(props)->vars) {
        if (var.first == name) return;
    }
    std::optional<std::string> copy;
    if (value != nullptr) copy = value;
    props->vars.emplace_back(name, std::move(copy));
}

const char* qap_ksprop_varn_checkIntegrityValue() {
    return "checkIntegrityValue";
}

qap_Pk* qap__ksprop_pk(qap_Ctx* ctx, qap_KsProperties* props, const char* password) {
    QAP_PRESENT(props);
    if (password == nullptr) {
        props->pk.reset();
        return nullptr;
    }
    if (props->pk) {
        qap_pk_rpwd_set(props->pk.get(), password);
        qap_pk_pbe_set(ctx, props->pk.get(), props->pbe.get());
    } else {
        qap_pk_create(ctx, qap::out(props->pk), password, qap_ksprop_salt(props), props->pbe.get());
    }
    return props->pk.get();
}

void qap__ksprop_pk_clr(qap_Ctx* ctx, qap_KsProperties* props) {
    (void)ctx;
    if (QAP_PRESENT(props)->pk) qap_pk_rpwd_set(props->pk.get(), nullptr);
}

int qap__ksprop_renewal_window(qap_Ctx* ctx, const qap_KsProperties* props) {
    int months = QAP_PRESENT(props)->RenewalExpiryTimeMonths;
    if (months == 0) {
        qap_CfgItem* item = qap_ctx_item(ctx, qap_CfgN_Lyx_Credential_Renew_ExpireTime_f());
        months = qap_cfgi_int(item, qap_CfgA_value_f(), renewal_window_min);
    }
    return std::max(months, renewal_window_min);
}

std::time_t qap__ksprop_now(const qap_KsProperties* props) {
    return QAP_PRESENT(props)->fixed_now ? *props->fixed_now : std::time(nullptr);
}

void qap__ksprop_now_set(qap_KsProperties* props, std::time_t now) {
    QAP_PRESENT(props)->fixed_now = now;
}
