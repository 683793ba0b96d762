// Keystore properties: renewal window and addresses, variables, what a template hands to a loaded
// keystore, and the password key lent to one operation at a time.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/err/errdef.h"
#include "keystore/constants.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "tests/keystore/props_support.h"
#include "tests/support/raised.h"

namespace {

using qap::test::guarded;
using qap::test::head_error;
using qap::test::KsCtx;
using qap::test::make_props;
using qap::test::RecordedError;
using qap::test::text;

// The setter adjusts the value before storing it. 0 stays 0 and means that nothing is stored,
// while other values below 14 are raised to 14, negative ones included: 5, 13 and -3 all read back
// as 14.
TEST(KsProperties, StoredRenewalWindowIsZeroOrAtLeastTheMinimum) {
    EXPECT_EQ(qap_ksprop_RenewalExpiryTimeMonths_Min(), 14);
    const struct {
        int set;
        int stored;
    } cases[] = {{5, 14}, {0, 0}, {-3, 14}, {13, 14}, {14, 14}, {24, 24}};
    // One object serves all rows, so each call must overwrite the last. After 5 has been stored as
    // 14, setting 0 has to bring the field back to 0.
    qap::KsPropertiesPtr props(qap_ksprop_create());
    for (const auto& c : cases) {
        qap_ksprop_RenewalExpiryTimeMonths_Set(props.get(), c.set);
        EXPECT_EQ(qap_ksprop_RenewalExpiryTimeMonths(props.get()), c.stored) << c.set;
    }
}

// A null `configured` leaves the context without the item, while an empty text creates the item
// with an empty value. The two take different routes to the same window of 14.
struct WindowCase {
    const char* what;
    int stored;
    const char* configured;  // absent: no configuration item
    int window;
};

TEST(KsProperties, RenewalWindowComesFromTheStoreThenTheConfiguration) {
    // The stored value is not merged with the configured one: any stored value wins outright, so
    // 14 stored beats 30 configured. Only a stored 0 lets the configuration decide, and its result
    // is again held to the minimum, so "6" gives 14 and "20" gives 20.
    const WindowCase cases[] = {
        {"nothing stored or configured", 0, nullptr, 14},
        {"configured below the minimum", 0, "6", 14},
        {"configured above the minimum", 0, "20", 20},
        {"configured empty", 0, "", 14},
        {"configured text that is not a number", 0, "soon", 14},
        {"stored wins over configured", 24, "20", 24},
        {"stored minimum wins over a larger configured value", 14, "30", 14},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new context, because an item configured for one row would otherwise
        // still apply to the rows that expect none.
        KsCtx ctx;
        if (c.configured != nullptr) {
            ctx.configure(std::string("<Credential><Renew><ExpireTime value=\"") + c.configured +
                          "\"/></Renew></Credential>");
        }
        qap::KsPropertiesPtr props(qap_ksprop_create());
        // The stored values in the table are 0, 14 or 24, which the setter keeps as they are, so
        // the window below is worked out from exactly the number in the row.
        qap_ksprop_RenewalExpiryTimeMonths_Set(props.get(), c.stored);
        EXPECT_EQ(qap__ksprop_renewal_window(ctx.get(), props.get()), c.window);
    }
}

// An absent optional means that no address is found, which is not the same as an empty address.
struct UriCase {
    const char* what;
    const char* override_uri;
    const char* caname;
    std::optional<std::string> uri;      // qap_ksprop_RenewalUri
    std::optional<std::string> uri_cfg;  // qap_ksprop_RenewalUriCfg, no configuration
};

TEST(KsProperties, RenewalAddressesFollowOverrideThenCaName) {
    const std::string prod = qap::lyx::renewal_url;
    const std::string test = qap::lyx::renewal_test_url;
    const std::string mine = "https://override.example/renew";
    // The rows keep the pointer from `mine.c_str()`, so `mine` must outlive the table and stay
    // unchanged. The two lookups differ for the test root: the plain one knows its built-in
    // address, the one that takes a context gives none.
    const UriCase cases[] = {
        {"production root", nullptr, "Fennwick Root CA", prod, prod},
        {"test root", nullptr, "Test Fennwick Root CA", test, std::nullopt},
        {"other root", nullptr, "Other Root CA", std::nullopt, std::nullopt},
        {"names compare exactly", nullptr, "fennwick root ca", std::nullopt, std::nullopt},
        {"no root", nullptr, nullptr, std::nullopt, std::nullopt},
        {"override answers every root", mine.c_str(), "Other Root CA", mine, mine},
        {"override without a root", mine.c_str(), nullptr, mine, mine},
        {"an empty override is ignored", "", "Test Fennwick Root CA", test, std::nullopt},
    };
    // Nothing is configured here and no row changes that, so one context can serve them all, and
    // the production address must come from the built-in constant.
    KsCtx ctx;
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.what);
        qap::KsPropertiesPtr props(qap_ksprop_create());
        qap_ksprop_RenewalOverrideUri_Set(props.get(), c.override_uri);
        EXPECT_EQ(text(qap_ksprop_RenewalOverrideUri(props.get())), text(c.override_uri));
        // The setter receives the text that the object itself gave out. It has to copy the
        // argument before it releases the old text, or it would read freed memory.
        qap_ksprop_RenewalOverrideUri_Set(props.get(), qap_ksprop_RenewalOverrideUri(props.get()));
        EXPECT_EQ(text(qap_ksprop_RenewalOverrideUri(props.get())), text(c.override_uri));
        EXPECT_EQ(text(qap_ksprop_RenewalUri(props.get(), c.caname)), c.uri);
        EXPECT_EQ(text(qap_ksprop_RenewalUriCfg(ctx.get(), props.get(), c.caname)), c.uri_cfg);
    }
    EXPECT_NE(prod.find("/services/renew.aspx?pid=71"), std::string::npos);
    EXPECT_NE(test.find("/services/renew.aspx?pid=71"), std::string::npos);
    // If the two constants were equal, the rows above could not tell a production answer from a
    // test answer.
    EXPECT_NE(prod, test);
}

// With a context, the order is override, then configuration, then the built-in address. The item
// for "Fennwick Root CA" is written with underscores, as an XML element name cannot contain
// spaces. The test root gets an item too, to show that it is not used.
TEST(KsProperties, ConfiguredProductionAddressReplacesTheBuiltInOne) {
    KsCtx ctx;
    ctx.configure(
        "<Credential><Renew><Urls><Fennwick_Root_CA value=\"https://cfg.example/r\"/>"
        "<Test_Fennwick_Root_CA value=\"https://cfg.example/t\"/></Urls></Renew></Credential>");
    qap::KsPropertiesPtr props(qap_ksprop_create());
    EXPECT_EQ(text(qap_ksprop_RenewalUriCfg(ctx.get(), props.get(), "Fennwick Root CA")),
              "https://cfg.example/r");
    // The test root has a fixed address and no configured one.
    EXPECT_EQ(text(qap_ksprop_RenewalUriCfg(ctx.get(), props.get(), "Test Fennwick Root CA")),
              std::nullopt);
    // This lookup takes no context, so the configured address cannot reach it and the built-in one
    // is still returned.
    EXPECT_EQ(text(qap_ksprop_RenewalUri(props.get(), "Fennwick Root CA")), qap::lyx::renewal_url);
    qap_ksprop_RenewalOverrideUri_Set(props.get(), "https://override.example");
    EXPECT_EQ(text(qap_ksprop_RenewalUriCfg(ctx.get(), props.get(), "Fennwick Root CA")),
              "https://override.example");
}

// A variable cannot be changed by setting it again: after "1", the "2" has no effect. Names are
// matched with case, so "KEYLEN" does not find "keylen".
TEST(KsProperties, FirstValueSetForAVariableWins) {
    qap::KsPropertiesPtr props(qap_ksprop_create());
    EXPECT_EQ(qap_ksprop_var(props.get(), "keylen"), nullptr);
    std::string first = "1";
    qap_ksprop_var_set(props.get(), "keylen", first.c_str());
    qap_ksprop_var_set(props.get(), "keylen", "2");
    // Assigning a text of the same length normally reuses the string's buffer, so a stored pointer
    // would now read "9" instead of "1".
    first = "9";  // the variable holds its own copy
    EXPECT_EQ(text(qap_ksprop_var(props.get(), "keylen")), "1");
    EXPECT_EQ(qap_ksprop_var(props.get(), "KEYLEN"), nullptr);
    EXPECT_STREQ(qap_ksprop_varn_checkIntegrityValue(), "checkIntegrityValue");
}

// Texts start as null rather than empty and numbers start as 0. The 0 for the renewal months is
// what sends the window calculation on to the configuration or the minimum.
TEST(KsProperties, NewObjectHasNothingSet) {
    qap::KsPropertiesPtr props(qap_ksprop_create());
    EXPECT_EQ(qap_ksprop_ver(props.get()), nullptr);
    EXPECT_EQ(qap_ksprop_salt(props.get()), nullptr);
    EXPECT_EQ(qap_ksprop_PbeMode(props.get()), nullptr);
    EXPECT_EQ(qap_ksprop_RenewalExpiryTimeMonths(props.get()), 0);
    EXPECT_EQ(qap_ksprop_RenewalOverrideUri(props.get()), nullptr);
    EXPECT_EQ(qap_ksprop_RenewalIncludeSoftwareInfo(props.get()), 0);
    EXPECT_EQ(qap_ksprop_free(nullptr), 0);
}

TEST(KsProperties, KeystorePropertiesTakeTheDocumentVersionSaltAndMode) {
    KsCtx ctx;
    qap::KsPropertiesPtr legacy = make_props(ctx.get());
    EXPECT_STREQ(qap_ksprop_ver(legacy.get()), "01.00");
    EXPECT_EQ(qap__ksprop_isLegacy(legacy.get()), 1);
    EXPECT_STREQ(qap_ksprop_salt(legacy.get()), qap::test::keystore_salt);
    EXPECT_EQ(qap_ksprop_PbeMode(legacy.get()), nullptr);
    EXPECT_EQ(qap__ksprop_isPbe2(legacy.get()), 0);
    ASSERT_NE(qap__ksprop_xml(legacy.get()), nullptr);
    EXPECT_NE(qap_xml_findnode(qap__ksprop_xml(legacy.get()), nullptr, "/*", nullptr), nullptr);

    // The mode is given with algorithm names but read back in short form, hash size first and AES
    // key size second: "sha256/aes256" becomes "256/256".
    qap::KsPropertiesPtr pbe2 = make_props(ctx.get(), nullptr, "sha256/aes256", 0);
    EXPECT_STREQ(qap_ksprop_ver(pbe2.get()), "02.00");
    EXPECT_EQ(qap__ksprop_isLegacy(pbe2.get()), 0);
    EXPECT_STREQ(qap_ksprop_PbeMode(pbe2.get()), "256/256");
    EXPECT_EQ(qap__ksprop_isPbe2(pbe2.get()), 1);
    EXPECT_EQ(qap_pbe_enc(qap__ksprop_pbe(pbe2.get())), 256);
}

// The setter treats its argument in three ways: null keeps the current set, a mode text replaces
// it, and an empty text replaces it with a legacy set, whose mode reads as null.
TEST(KsProperties, PbeModeSetterReplacesTheSetUnlessAbsent) {
    KsCtx ctx;
    qap::KsPropertiesPtr props = make_props(ctx.get(), nullptr, "sha512/aes128", 0);
    qap_ksprop_PbeMode_Set(ctx.get(), props.get(), nullptr);
    EXPECT_STREQ(qap_ksprop_PbeMode(props.get()), "512/128");
    qap_ksprop_PbeMode_Set(ctx.get(), props.get(), "256/256");
    EXPECT_STREQ(qap_ksprop_PbeMode(props.get()), "256/256");
    // Setting the mode to its own text reads that text before the old set goes.
    qap_ksprop_PbeMode_Set(ctx.get(), props.get(), qap_ksprop_PbeMode(props.get()));
    EXPECT_STREQ(qap_ksprop_PbeMode(props.get()), "256/256");
    qap_ksprop_PbeMode_Set(ctx.get(), props.get(), "");
    EXPECT_EQ(qap_ksprop_PbeMode(props.get()), nullptr);
    EXPECT_EQ(qap__ksprop_isPbe2(props.get()), 0);
    // The version is that of the document as loaded.
    EXPECT_STREQ(qap_ksprop_ver(props.get()), "02.00");
}

TEST(KsProperties, TemplateHandsOverItsSettingsButNotTheSoftwareInfoSwitch) {
    KsCtx ctx;
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    qap_ksprop_RenewalExpiryTimeMonths_Set(templ.get(), 30);
    qap_ksprop_RenewalOverrideUri_Set(templ.get(), "https://override.example");
    // The switch is set to 1 so that the 0 read from the loaded keystore below can only mean that
    // it was not handed over.
    qap_ksprop_RenewalIncludeSoftwareInfo_Set(templ.get(), 1);
    qap_ksprop_var_set(templ.get(), "checkIntegrityValue", "false");
    qap_ksprop_var_set(templ.get(), "keylen", "2");
    qap__ksprop_now_set(templ.get(), 1700000000);

    // The settings pass to the new object while it is created. The template remains a separate
    // object with its own owner, and both are freed independently.
    qap::KsPropertiesPtr props = make_props(ctx.get(), templ.get(), "256/256", 0);
    EXPECT_EQ(qap__ksprop_now(props.get()), 1700000000);
    EXPECT_EQ(qap_ksprop_RenewalExpiryTimeMonths(props.get()), 30);
    EXPECT_STREQ(qap_ksprop_RenewalOverrideUri(props.get()), "https://override.example");
    EXPECT_EQ(qap_ksprop_RenewalIncludeSoftwareInfo(props.get()), 0);
    EXPECT_STREQ(qap_ksprop_var(props.get(), "checkIntegrityValue"), "false");
    EXPECT_STREQ(qap_ksprop_var(props.get(), "keylen"), "2");
    // Without a set of its own the template leaves the document's mode.
    EXPECT_STREQ(qap_ksprop_PbeMode(props.get()), "256/256");

    // Later changes of the template do not reach the loaded keystore, and the other way round.
    qap_ksprop_RenewalOverrideUri_Set(templ.get(), "https://changed.example");
    qap__ksprop_now_set(templ.get(), 1800000000);
    qap_ksprop_var_set(props.get(), "late", "1");
    EXPECT_STREQ(qap_ksprop_RenewalOverrideUri(props.get()), "https://override.example");
    EXPECT_EQ(qap__ksprop_now(props.get()), 1700000000);
    EXPECT_EQ(qap_ksprop_var(templ.get(), "late"), nullptr);
}

// Each keystore has a clock of its own: fixing one leaves the others on the system clock.
TEST(KsProperties, ClockFollowsTheSystemUntilItsKeystoreFixesIt) {
    KsCtx ctx;
    // Both keystores share one context, so a clock kept in the context instead of the keystore
    // would show up in the checks below.
    qap::KsPropertiesPtr fixed = make_props(ctx.get());
    qap::KsPropertiesPtr running = make_props(ctx.get());
    // The reading is bracketed by two system times. They count whole seconds and may all be equal,
    // hence the comparisons that allow equality.
    const std::time_t before = std::time(nullptr);
    const std::time_t read = qap__ksprop_now(fixed.get());
    EXPECT_LE(before, read);
    EXPECT_LE(read, std::time(nullptr));

    qap__ksprop_now_set(fixed.get(), 86400);
    EXPECT_EQ(qap__ksprop_now(fixed.get()), 86400);
    // Had the fixed time leaked into this keystore, it would read 86400, far below `before`.
    EXPECT_GE(qap__ksprop_now(running.get()), before);
    // Whether a clock is fixed has to be recorded apart from its value. If 0 stood for "not
    // fixed", this call would put the keystore back on the system clock.
    qap__ksprop_now_set(fixed.get(), 0);
    EXPECT_EQ(qap__ksprop_now(fixed.get()), 0);  // the epoch is a time like any other
}

// What counts is whether the template has a set, not what its mode text says. The mode reads as
// null both for a template without a set and for one with a legacy set, yet only the second
// overrides the document.
TEST(KsProperties, TemplateWithASetDecidesTheMode) {
    KsCtx ctx;
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    // A legacy set (empty mode text) overrides the document's PBE2 mode.
    qap_ksprop_PbeMode_Set(ctx.get(), templ.get(), "");
    qap::KsPropertiesPtr legacy = make_props(ctx.get(), templ.get(), "256/256", 0);
    EXPECT_EQ(qap_ksprop_PbeMode(legacy.get()), nullptr);
    EXPECT_EQ(qap__ksprop_isPbe2(legacy.get()), 0);

    // The same template now gets a PBE2 set in place of the legacy one, and the override works in
    // the other direction: a document without a mode ends up with "384/192".
    qap_ksprop_PbeMode_Set(ctx.get(), templ.get(), "sha384/aes192");
    qap::KsPropertiesPtr pbe2 = make_props(ctx.get(), templ.get(), nullptr, 1);
    EXPECT_STREQ(qap_ksprop_PbeMode(pbe2.get()), "384/192");
}

TEST(KsProperties, PasswordKeyBorrowsThePasswordForOneOperation) {
    KsCtx ctx;
    qap::KsPropertiesPtr props = make_props(ctx.get());
    // The key holds only a pointer to the password, so these strings must stay alive and
    // unmodified for as long as the key may read them.
    const std::string first = "Password123";
    const std::string second = "Another456!";

    qap_Pk* pk = nullptr;
    ASSERT_EQ(
        guarded(ctx.get(), [&] { pk = qap__ksprop_pk(ctx.get(), props.get(), first.c_str()); }), 0);
    ASSERT_NE(pk, nullptr);
    // `EXPECT_EQ` on character pointers compares addresses. `EXPECT_STREQ` would also pass for a
    // copy and so would not prove the borrowing.
    EXPECT_EQ(qap_pk_rpwd(pk), first.c_str());  // borrowed, not copied
    EXPECT_EQ(qap_pk_isPbe2(pk), 0);

    // Clearing takes away the password but keeps the key, which still belongs to the properties.
    // That is why `pk` can be read on the next line.
    qap__ksprop_pk_clr(ctx.get(), props.get());
    EXPECT_EQ(qap_pk_rpwd(pk), nullptr);

    // The next operation reuses the key with its own password and the keystore's current set.
    qap_ksprop_PbeMode_Set(ctx.get(), props.get(), "256/256");
    qap_Pk* again = nullptr;
    ASSERT_EQ(
        guarded(ctx.get(), [&] { again = qap__ksprop_pk(ctx.get(), props.get(), second.c_str()); }),
        0);
    EXPECT_EQ(again, pk);
    EXPECT_EQ(qap_pk_rpwd(again), second.c_str());
    EXPECT_EQ(qap_pk_isPbe2(again), 1);

    // An absent password releases the key.
    EXPECT_EQ(qap__ksprop_pk(ctx.get(), props.get(), nullptr), nullptr);
    qap__ksprop_pk_clr(ctx.get(), props.get());  // nothing to clear: no effect
    qap_Pk* fresh = nullptr;
    ASSERT_EQ(
        guarded(ctx.get(), [&] { fresh = qap__ksprop_pk(ctx.get(), props.get(), first.c_str()); }),
        0);
    // The new key is not compared with the old pointer, as the allocator may hand out the same
    // address again.
    EXPECT_EQ(qap_pk_rpwd(fresh), first.c_str());
}

// The salt is decoded when the password key is first needed, not when the properties are created.
// Creation therefore accepts "not*base64", although `*` is outside the Base64 alphabet, and the
// error is raised by the first request for the key.
TEST(KsProperties, PasswordKeyRaisesWhenTheSaltIsNotBase64) {
    KsCtx ctx;
    qap::XmlPtr xml;
    qap::StringPtr doc = qap::make_string("<credentialStore/>");
    ASSERT_EQ(guarded(ctx.get(), [&] { qap_xml_create(ctx.get(), qap::out(xml), doc.get()); }), 0);
    qap::KsPropertiesPtr props;
    qap__ksprop_createX(ctx.get(), qap::out(props), nullptr, std::move(xml), 1, "not*base64",
                        nullptr);
    // The second attempt must fail just like the first. A half-built key left behind by the
    // failure could otherwise be returned as if it were ready.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(
            guarded(ctx.get(), [&] { qap__ksprop_pk(ctx.get(), props.get(), "Password123"); }),
            QAP_ERR_CRYPTO);
        EXPECT_EQ(head_error(ctx.get()), (RecordedError{QAP_ERR_CRYPTO, "qapbase.pk.qap_pk_create",
                                                        "Cannot decode salt.", 2}));
    }
}

// Broken preconditions end the process instead of raising an error, so `guarded` cannot catch
// them. `EXPECT_DEATH` runs the statement in a child process and matches its error output against
// a regular expression, which ties these tests to the wording of the checked conditions.
TEST(KsPropertiesDeathTest, ContractViolationsStop) {
    KsCtx ctx;
    EXPECT_DEATH(qap_ksprop_ver(nullptr), "props != NULL");
    qap::KsPropertiesPtr props;
    // An empty salt already stops at creation, unlike the undecodable one above, which is only
    // noticed later. The parentheses are escaped because the pattern would otherwise treat them as
    // a group.
    EXPECT_DEATH(qap__ksprop_createX(ctx.get(), qap::out(props), nullptr, nullptr, 1, "", nullptr),
                 "qap_isnullorempty\\(salt\\)");
}

}  // namespace
