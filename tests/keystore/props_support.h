// What the properties and request tests share: the modules they need, a context that can carry a
// configuration of the keystore library's items, and a keystore's own properties made over a small
// document.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/cfg/cfg.h"
#include "base/core/constants.h"
#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/xml/xml.h"
#include "keystore/constants.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace qap::test {

// A borrowed text as a value a test can compare, absent staying absent.
inline std::optional<std::string> text(const char* s) {
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

inline void start_keystore_modules() {
    start_crypto();
    qap__xml_init();
    qap__cfg_init();
}

// A context; `configure` attaches a set "prod" whose Lyx element holds `lyx_items`.
class KsCtx {
  public:
    KsCtx() {
        start_keystore_modules();
        qap_ctx_create(out(ctx_));
    }
    void configure(const std::string& lyx_items) {
        const std::string text = std::string("<QapConfigurations xmlns=\"") +
                                 qap::constants::config_namespace + "\"><QapCfg id=\"prod\"><Lyx>" +
                                 lyx_items + "</Lyx></QapCfg></QapConfigurations>";
        ASSERT_EQ(qap_cfgm_create(ctx_.get(), out(mgr_), text.c_str(), "prod"), 0);
    }
    qap_Ctx* get() const { return ctx_.get(); }

  private:
    CfgMgrPtr mgr_;
    CtxPtr ctx_;
};

// A keystore's own properties over a minimal 01.00 document with the test keystore salt.
inline KsPropertiesPtr make_props(qap_Ctx* ctx, const qap_KsProperties* templ = nullptr,
                                  const char* pbemode = nullptr, int islegacy = 1) {
    const std::string doc = std::string("<credentialStore xmlns=\"") + qap::lyx::ns_0100 +
                            "\"><salt>" + keystore_salt + "</salt><credentials/></credentialStore>";
    XmlPtr xml;
    StringPtr text = make_string(doc);
    EXPECT_EQ(guarded(ctx, [&] { qap_xml_create(ctx, out(xml), text.get()); }), 0);
    KsPropertiesPtr props;
    EXPECT_EQ(qap__ksprop_createX(ctx, out(props), templ, std::move(xml), islegacy, keystore_salt,
                                  pbemode),
              0);
    return props;
}

}  // namespace qap::test
