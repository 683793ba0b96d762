// Keystores: documents of both schema versions in and out, the credential salt and integrity checks
// of a load, refused documents, listing and deleting, the password policy and check and the
// password change.
#include "keystore/keystore.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/err/errdef.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "keystore/lib.h"
#include "tests/keystore/keystore_support.h"
#include "tests/keystore/model_support.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::aliases;
using qap::test::device;
using qap::test::DocCredential;
using qap::test::head_error;
using qap::test::Keystore;
using qap::test::KeystoreDoc;
using qap::test::npos;
using qap::test::other_pass;
using qap::test::pass;
using qap::test::Scheme;
using qap::test::text_of;
using qap::test::user;

void replace_once(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    ASSERT_NE(at, npos) << from;
    text.replace(at, from.size(), to);
}

// ---- documents in and out ----------------------------------------------------------------------

TEST_F(Keystore, AbsentOrEmptyTextMakesANewKeystoreWithItsOwnSalt) {
    std::vector<std::string> salts;
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent text" : "empty text");
        qap::StringPtr empty = qap::make_string("");
        qap::KeystorePtr ks;
        ASSERT_EQ(qap_ks_create(ctx(), qap::out(ks), absent ? nullptr : empty.get(), nullptr), 0);
        EXPECT_STREQ(qap_ks_schemaversion(ks.get()), "01.00");
        const std::string salt = qap_ks_salt(ks.get());
        EXPECT_EQ(salt.size(), 28u);
        EXPECT_EQ(qap::test::unb64(salt).size(), 20u);
        EXPECT_TRUE(aliases(ks.get(), QAP_CR_FILTER_ALL).empty());
        salts.push_back(salt);

        const std::string text = save(ks.get());
        EXPECT_TRUE(
            text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"));
        EXPECT_NE(text.find(std::string("<credentialStore xmlns=\"") + qap::test::keystore_ns_0100 +
                            "\">"),
                  npos);
        EXPECT_NE(text.find("<salt>" + salt + "</salt>"), npos);
        EXPECT_NE(text.find("<credentials"), npos);
        EXPECT_EQ(text.find("pbe"), npos);
        EXPECT_STREQ(qap_ks_salt(load(text).get()), salt.c_str());
    }
    EXPECT_NE(salts[0], salts[1]);
}

// A keystore is loaded from a text it borrows (qap_ks_create) or one it takes over (qap_ks_load),
// which may own its bytes (converted in place when it is a 02.00 text) or borrow them itself.
enum class Source { borrowed, taken_over, taken_over_constant };

qap::KeystorePtr load_from(qap_Ctx* ctx, const std::string& text, Source source, int& code) {
    qap::KeystorePtr ks;
    qap::StringPtr str;
    if (source == Source::taken_over_constant) {
        qap_str_createconst(qap::out(str), text.data(), static_cast<std::uint32_t>(text.size()), 0);
    } else {
        str = qap::make_string(text);
    }
    code = source == Source::borrowed ? qap_ks_create(ctx, qap::out(ks), str.get(), nullptr)
                                      : qap_ks_load(ctx, qap::out(ks), std::move(str), nullptr);
    return ks;
}

TEST_F(Keystore, BothSchemaVersionsGiveTheSameCredentials) {
    const std::vector<DocCredential> crs = {device("Front Desk"), user("P-100")};
    for (const Source source :
         {Source::borrowed, Source::taken_over, Source::taken_over_constant}) {
        for (bool v2 : {false, true}) {
            SCOPED_TRACE(std::string(v2 ? "02.00" : "01.00") + " text, source " +
                         std::to_string(static_cast<int>(source)));
            KeystoreDoc doc;
            doc.credentials = crs;
            doc.v2 = v2;
            if (v2) doc.pbe = "256/256";
            int code = -1;
            qap::KeystorePtr ks = load_from(ctx(), qap::test::keystore_text(doc), source, code);
            ASSERT_EQ(code, 0);
            ASSERT_TRUE(ks);
            EXPECT_STREQ(qap_ks_schemaversion(ks.get()), v2 ? "02.00" : "01.00");
            EXPECT_EQ(aliases(ks.get(), QAP_CR_FILTER_ALL),
                      (std::vector<std::string>{crs[0].id, crs[1].id}));
            const char* mode = qap_ksprop_PbeMode(qap_ks_properties(ks.get()));
            EXPECT_EQ(mode ? std::string(mode) : "(none)", v2 ? "256/256" : "(none)");
            EXPECT_EQ(qap_ks_ismodified(ks.get()), 0);
            EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), pass), 0);
        }
    }
}

// Only the root's namespace declaration names the schema: the 02.00 URI in content is content, and
// a 01.00 keystore holding it stays a 01.00 keystore with that content unchanged.
TEST_F(Keystore, TheNamespaceUriInContentIsNeitherTheVersionNorConverted) {
    const std::string note = std::string("<note>") + qap::test::keystore_ns_0200 + "</note>";
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "02.00 text" : "01.00 text");
        DocCredential cr = device("Front Desk");
        cr.extra = note;
        KeystoreDoc doc;
        doc.credentials = {cr};
        doc.v2 = v2;
        if (v2) doc.pbe = "256/256";
        int code = -1;
        qap::KeystorePtr ks =
            load_from(ctx(), qap::test::keystore_text(doc), Source::taken_over, code);
        ASSERT_EQ(code, 0);
        EXPECT_STREQ(qap_ks_schemaversion(ks.get()), v2 ? "02.00" : "01.00");
        const std::string text = save(ks.get());
        EXPECT_NE(text.find(note), npos) << text;
        qap::KeystorePtr again = load_from(ctx(), text, Source::borrowed, code);
        ASSERT_EQ(code, 0);
        EXPECT_STREQ(qap_ks_schemaversion(again.get()), v2 ? "02.00" : "01.00");
        EXPECT_NE(save(again.get()).find(note), npos);
    }
}

TEST_F(Keystore, APbe2KeystoreIsWrittenInThe0200NamespaceWithPbeLast) {
    const DocCredential cr = device("Front Desk");
    for (bool became_pbe2 : {false, true}) {
        SCOPED_TRACE(became_pbe2 ? "01.00 document given a PBE2 mode" : "02.00 document");
        qap::KeystorePtr ks = load(text_of({cr}, became_pbe2 ? Scheme::legacy : Scheme::pbes2));
        ASSERT_TRUE(ks);
        if (became_pbe2) qap_ksprop_PbeMode_Set(ctx(), qap_ks_properties(ks.get()), "256/256");
        const std::string text = save(ks.get());
        EXPECT_NE(text.find(qap::test::keystore_ns_0200), npos);
        EXPECT_EQ(text.find(qap::test::keystore_ns_0100), npos);
        EXPECT_TRUE(std::regex_search(
            text, std::regex("</credentials>\\s*<pbe>256/256</pbe>\\s*</credentialStore>")));
        // The loaded keystore keeps the version it was read in.
        EXPECT_STREQ(qap_ks_schemaversion(ks.get()), became_pbe2 ? "01.00" : "02.00");

        qap::KeystorePtr again = load(text);
        ASSERT_TRUE(again);
        EXPECT_STREQ(qap_ks_schemaversion(again.get()), "02.00");
        EXPECT_STREQ(qap_ksprop_PbeMode(qap_ks_properties(again.get())), "256/256");
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), again.get(), pass), 0);
    }
}

TEST_F(Keystore, AMissingOrEmptyCredentialSaltIsSuppliedFromTheKeystore) {
    DocCredential absent = device("Front Desk");
    absent.salt_attr = DocCredential::SaltAttr::absent;
    DocCredential empty = device("Back Office");
    empty.salt_attr = DocCredential::SaltAttr::empty;
    // Both integrity values are computed with the keystore salt, which the load must use.
    qap::KeystorePtr ks = load(text_of({absent, empty}));
    ASSERT_TRUE(ks);
    EXPECT_EQ(qap_ks_ismodified(ks.get()), 1);

    const std::string text = save(ks.get());
    for (const DocCredential* cr : {&absent, &empty}) {
        EXPECT_STREQ(qap_cr_b64salt(qap_ks_credential(ks.get(), cr->id.c_str())),
                     qap::test::keystore_salt);
        EXPECT_EQ(qap::test::saved_element(text, cr->id)["@credentialSalt"],
                  qap::test::keystore_salt);
    }
    EXPECT_EQ(qap_ks_ismodified(load(text).get()), 0);
}

TEST_F(Keystore, StoredIntegrityValuesAreCheckedUnlessSwitchedOff) {
    struct Case {
        const char* name;
        void (*shape)(DocCredential&);
        int code;  // with the check on
    };
    const Case cases[] = {
        {"untouched", [](DocCredential&) {}, 0},
        {"legalName edited",
         [](DocCredential& c) {
             c.integrity = qap::test::integrity_value(c);
             c.legalName[0] = 'X';
         },
         QAP_LYX_ERR_INTEGRITYVALUE},
        {"credentialSalt changed",
         [](DocCredential& c) {
             c.integrity = qap::test::integrity_value(c);
             c.salt = qap::test::b64("another-salt-20bytes");
         },
         QAP_LYX_ERR_INTEGRITYVALUE},
        {"private key replaced",
         [](DocCredential& c) {
             c.integrity = qap::test::integrity_value(c);
             c.p8 = qap::test::protect_legacy(qap::test::cached_key(1), pass, "12345678");
         },
         QAP_LYX_ERR_INTEGRITYVALUE},
        {"stored value followed by a line break",
         [](DocCredential& c) { c.integrity = qap::test::integrity_value(c) + "\n"; },
         QAP_LYX_ERR_INTEGRITYVALUE},
        {"fields joined without separators",
         [](DocCredential& c) {
             c.integrity = qap::test::integrity_value(c);
             c.name2 = c.name1.back() + c.name2;
             c.name1.pop_back();
         },
         0},
        {"legalName empty", [](DocCredential& c) { c.legalName.clear(); },
         QAP_LYX_ERR_INTEGRITYVALUE},
    };
    const DocCredential issued = device("Front Desk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocCredential cr = issued;
        c.shape(cr);
        const std::string text = text_of({cr});
        if (c.code == 0) {
            EXPECT_TRUE(load(text));
        } else {
            EXPECT_EQ(load_code(text), c.code);
            EXPECT_TRUE(chain_has(c.code, "Integrity value failed to validate."));
        }
        qap::KsPropertiesPtr templ = unchecked();
        EXPECT_TRUE(load(text, templ.get()));
    }
}

TEST_F(Keystore, DocumentsThatAreNotUsableKeystoresAreRefused) {
    const DocCredential cr = device("Front Desk");
    const std::string good = text_of({cr});
    struct Case {
        const char* name;
        std::string text;
        int code;
        int cause;
        std::string msg;
    };
    std::vector<Case> cases = {
        {"not XML", "this is not a keystore", QAP_LYX_ERR_GENERAL, QAP_ERR_XMLPARSE, ""},
        {"truncated", good.substr(0, good.size() / 2), QAP_LYX_ERR_GENERAL, QAP_ERR_XMLPARSE, ""},
        {"another kind of document", "<config><salt>c2FsdA==</salt></config>", QAP_LYX_ERR_LOAD,
         QAP_LYX_ERR_LOAD, "Cannot find keystore salt."},
        {"another namespace", good, QAP_LYX_ERR_LOAD, QAP_LYX_ERR_LOAD,
         "Cannot find keystore salt."},
        {"empty salt", "", QAP_LYX_ERR_LOAD, QAP_LYX_ERR_LOAD, "Cannot find keystore salt."},
        {"credential without id", good, QAP_LYX_ERR_GENERAL, QAP_ERR_XMLNODENOTFOUND,
         "/ns:credentialStore/ns:credentials/ns:credential/@id"},
        {"legalName missing", good, QAP_LYX_ERR_LOAD, QAP_LYX_ERR_LOAD,
         "Failed to find value ns:legalName for credential " + cr.id},
        {"integrityValue missing", good, QAP_LYX_ERR_LOAD, QAP_LYX_ERR_LOAD,
         "Failed to find value @integrityValue for credential " + cr.id},
        {"legalName twice", "", QAP_LYX_ERR_LOAD, QAP_LYX_ERR_LOAD,
         "Failed to find value ns:legalName for credential " + cr.id},
        {"duplicate alias", "", QAP_LYX_ERR_DUPLICATECR, QAP_LYX_ERR_DUPLICATECR,
         "Failed to load credential " + cr.id},
        {"chain not Base64", "", QAP_LYX_ERR_GENERAL, QAP_ERR_UNKNOWN,
         "Failed to calculate integrity value for credential " + cr.id},
    };
    KeystoreDoc saltless;
    saltless.salt.clear();
    cases[4].text = qap::test::keystore_text(saltless);
    replace_once(cases[3].text, qap::test::keystore_ns_0100, "urn:example:other");
    replace_once(cases[5].text, " id=\"" + cr.id + "\"", "");
    replace_once(cases[6].text, "<legalName>" + cr.legalName + "</legalName>", "");
    replace_once(cases[7].text, " integrityValue=\"" + qap::test::integrity_value(cr) + "\"", "");
    DocCredential twice = cr;
    twice.extra = "<legalName>Another Name</legalName>";
    cases[8].text = text_of({twice});
    DocCredential second = device("Back Office");
    second.id = cr.id;
    cases[9].text = text_of({cr, second});
    DocCredential broken = cr;
    broken.p7 = "not*base64";
    broken.integrity = "AAAA";
    cases[10].text = text_of({broken});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_code(c.text), c.code);
        EXPECT_TRUE(chain_has(c.cause, c.msg.empty() ? nullptr : c.msg.c_str()));
    }
}

// With the integrity check off an empty id loads; its messages are still filled in, not left as
// their raw formats.
TEST_F(Keystore, AnEmptyIdStillFillsTheMessage) {
    DocCredential first = device("Front Desk");
    first.id.clear();
    DocCredential second = device("Back Office");
    second.id.clear();
    qap::KsPropertiesPtr templ = unchecked();
    EXPECT_EQ(load_code(text_of({first, second}), templ.get()), QAP_LYX_ERR_DUPLICATECR);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_DUPLICATECR, "Failed to load credential "));
    EXPECT_FALSE(chain_has(QAP_LYX_ERR_DUPLICATECR, "Failed to load credential %s"));
}

TEST_F(Keystore, MaterialThatDoesNotDecodeIsRefusedWhereItIsUsed) {
    struct Case {
        const char* name;
        bool chain;
        int cause;
        const char* msg;
    };
    const Case cases[] = {
        {"chain", true, QAP_ERR_UNKNOWN, "Failed to convert to P7 certificate"},
        {"private key", false, QAP_ERR_P8, "Failed to extract p8 (privatekey)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocCredential cr = device("Front Desk");
        (c.chain ? cr.p7 : cr.p8) = qap::test::b64("these bytes are no DER structure");
        // The integrity value covers the broken bytes, so the load itself succeeds.
        qap::KeystorePtr ks = load(text_of({cr}));
        ASSERT_TRUE(ks);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), pass), QAP_LYX_ERR_GENERAL);
        EXPECT_TRUE(chain_has(c.cause, c.msg));
    }
}

TEST_F(Keystore, ContentTheLibraryDoesNotKnowSurvivesALoadAndSave) {
    DocCredential cr = device("R&D \"Lab\" <2>");
    cr.legalName = "Smith & Sons <Holdings>";
    cr.extra = "<note>kept &amp; sound</note><!-- credential comment -->";
    KeystoreDoc doc;
    doc.credentials = {cr};
    doc.extra = "  <!-- store comment -->\n  <vendor a=\"1\">x</vendor>\n";
    qap::KeystorePtr ks = load(qap::test::keystore_text(doc));
    ASSERT_TRUE(ks);
    qap_Credential* loaded = qap_ks_credential(ks.get(), cr.id.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(qap_cr_legalname(loaded), cr.legalName.c_str());
    EXPECT_STREQ(qap_cr_devicename(loaded), cr.name1.c_str());

    // A password change rewrites the credential's key and integrity value in its element.
    ASSERT_EQ(qap_ks_changepwd(ctx(), ks.get(), pass, other_pass), 0);
    const std::string text = save(ks.get());
    for (const char* kept :
         {"<note>kept &amp; sound</note>", "<!-- credential comment -->", "<!-- store comment -->",
          "<vendor a=\"1\">x</vendor>", "Smith &amp; Sons &lt;Holdings&gt;"}) {
        EXPECT_NE(text.find(kept), npos) << kept;
    }
    DocCredential saved = qap::test::as_doc_credential(qap::test::saved_element(text, cr.id));
    EXPECT_EQ(saved.legalName, cr.legalName);
    EXPECT_EQ(saved.integrity, qap::test::integrity_value(saved));

    qap::KeystorePtr again = load(text);
    ASSERT_TRUE(again);
    EXPECT_STREQ(qap_cr_legalname(qap_ks_credential(again.get(), cr.id.c_str())),
                 cr.legalName.c_str());
    EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), again.get(), other_pass), 0);
}

TEST_F(Keystore, AnUnchangedCredentialIsNotRewrittenBySave) {
    DocCredential cr = device("Front Desk");
    cr.integrity = "bm90IHRoZSByaWdodCB2YWx1ZQ==";
    qap::KsPropertiesPtr templ = unchecked();
    qap::KeystorePtr ks = load(text_of({cr}), templ.get());
    ASSERT_TRUE(ks);
    EXPECT_EQ(qap::test::saved_element(save(ks.get()), cr.id)["@integrityValue"], *cr.integrity);
    EXPECT_EQ(qap::view(qap_cr_integrityvalue(qap_ks_credential(ks.get(), cr.id.c_str()))),
              *cr.integrity);
}

// ---- listing and deleting ----------------------------------------------------------------------

TEST_F(Keystore, FiltersSelectByTypeAndValidity) {
    const std::time_t now = 1750000000;
    const std::time_t day = std::time_t{24} * 3600;
    DocCredential current_user = user("P-100");
    DocCredential expired_device = device("Old Desk");
    DocCredential current_device = device("Front Desk");
    // The validity dates are not covered by the integrity value.
    current_user.notBefore = current_device.notBefore = expired_device.notBefore =
        qap::test::keystore_time(now - 400 * day);
    current_user.notAfter = current_device.notAfter = qap::test::keystore_time(now + 300 * day);
    expired_device.notAfter = qap::test::keystore_time(now - day);
    qap::KeystorePtr ks = load(text_of({current_user, expired_device, current_device}));
    ASSERT_TRUE(ks);
    qap__ksprop_now_set(qap_ks_properties(ks.get()), now);

    const std::string u = current_user.id, old = expired_device.id, dev = current_device.id;
    const std::vector<std::pair<int, std::vector<std::string>>> table = {
        {QAP_CR_FILTER_ALL, {u, old, dev}},
        {QAP_CR_FILTER_CURRENT, {u, dev}},
        {QAP_CR_FILTER_USERS, {u}},
        {QAP_CR_FILTER_CURRENT_USERS, {u}},
        {QAP_CR_FILTER_DEVICES, {old, dev}},
        {QAP_CR_FILTER_CURRENT_DEVICES, {dev}},
        {6, {}},
        {-1, {}},
    };
    for (const auto& [filter, expected] : table) {
        EXPECT_EQ(aliases(ks.get(), filter), expected) << "filter " << filter;
    }

    // A credential created empty is listed and counted for filter 0 only.
    qap_ksprop_RenewalOverrideUri_Set(qap_ks_properties(ks.get()), "https://issuer.example/new");
    qap_Credential* created = nullptr;
    ASSERT_EQ(qap_ks_newcredential(ctx(), ks.get(), &created, pass, "999", "New Desk", "", ""), 0);
    EXPECT_EQ(aliases(ks.get(), QAP_CR_FILTER_ALL),
              (std::vector<std::string>{u, old, dev, "KRND:999_New Desk"}));
    EXPECT_EQ(aliases(ks.get(), QAP_CR_FILTER_DEVICES), (std::vector<std::string>{old, dev}));

    EXPECT_EQ(qap_ks_credential(ks.get(), dev.c_str()), qap_ks_credential(ks.get(), dev.c_str()));
    EXPECT_NE(qap_ks_credential(ks.get(), dev.c_str()), nullptr);
    std::string other_case = dev;
    other_case[0] = 'k';
    EXPECT_EQ(qap_ks_credential(ks.get(), other_case.c_str()), nullptr);
    EXPECT_EQ(qap_ks_credential(ks.get(), ""), nullptr);
    EXPECT_EQ(qap_ks_credential(ks.get(), nullptr), nullptr);
}

TEST_F(Keystore, DeletingRemovesCredentialsAndTheirElements) {
    const std::vector<DocCredential> crs = {device("Front Desk"), device("Back Office"),
                                            user("P-100")};
    qap::KeystorePtr ks = load(text_of(crs));
    ASSERT_TRUE(ks);
    EXPECT_EQ(qap_ks_delete(ks.get(), "KRND:none_here"), 0);
    EXPECT_EQ(qap_ks_ismodified(ks.get()), 0);

    EXPECT_EQ(qap_ks_delete(ks.get(), crs[1].id.c_str()), 1);
    EXPECT_EQ(qap_ks_ismodified(ks.get()), 1);
    EXPECT_EQ(aliases(ks.get(), QAP_CR_FILTER_ALL),
              (std::vector<std::string>{crs[0].id, crs[2].id}));
    std::string text = save(ks.get());
    EXPECT_TRUE(qap::test::saved_element(text, crs[1].id).empty());
    EXPECT_FALSE(qap::test::saved_element(text, crs[2].id).empty());

    EXPECT_EQ(qap_ks_delete(ks.get(), nullptr), 2);
    EXPECT_EQ(qap_ks_ismodified(ks.get()), 1);
    text = save(ks.get());
    EXPECT_EQ(text.find("<credential "), npos);
    EXPECT_NE(text.find("<credentials"), npos);
    EXPECT_EQ(qap_ks_count(load(text).get(), QAP_CR_FILTER_ALL), 0);
}

// ---- passwords ---------------------------------------------------------------------------------

TEST_F(Keystore, ThePasswordPolicyGuardsAnEmptyKeystore) {
    const struct {
        const char* password;
        int valid;
    } table[] = {
        {"Abcdefghi1", 1},  {"Abcdefghi!", 1},         {"Abcdefgh1", 0},
        {"abcdefghi1", 0},  {"ABCDEFGHI1", 0},         {"Abcdefghij", 0},
        {"Abcde fghi1", 0}, {"Abcdefghi1\xC3\xA9", 0}, {"Abcdefghi1\t", 0},
    };
    qap::KeystorePtr ks = load("");
    ASSERT_TRUE(ks);
    for (const auto& row : table) {
        SCOPED_TRACE(row.password);
        EXPECT_EQ(qap_ks_pwdpolicy_isvalid(ctx(), row.password), row.valid);
        int result = -1;
        EXPECT_EQ(qap_ks_iscorrectpwd(ctx(), ks.get(), &result, row.password),
                  row.valid ? 0 : QAP_LYX_ERR_PWDPOLICY);
        EXPECT_EQ(result, row.valid);
    }
    EXPECT_EQ(qap_ks_pwdpolicy_isvalid(ctx(), nullptr), 0);
    EXPECT_STREQ(qap_ks_pwdpolicy_desc(),
                 "A password must contain:\n- no whitespace\n- printable characters only\n- at "
                 "least 1 uppercase character\n- at least 1 lowercase character\n- at least 1 "
                 "digit OR 1 punctuation character\n- at least 10 characters");
}

TEST_F(Keystore, OnlyThePasswordOfTheFirstCredentialIsTheKeystorePassword) {
    for (Scheme scheme : {Scheme::legacy, Scheme::pbes2}) {
        SCOPED_TRACE(scheme == Scheme::legacy ? "legacy" : "PBE2");
        qap::KeystorePtr ks = load(text_of(
            {device("Front Desk", scheme), device("Back Office", scheme, other_pass)}, scheme));
        ASSERT_TRUE(ks);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), pass), 0);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), other_pass), QAP_LYX_ERR_BADPWD);
        EXPECT_TRUE(chain_has(QAP_LYX_ERR_BADPWD, ""));
        // A policy-conforming password does not stand in for the stored keys.
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), "Abcdefghi1"), QAP_LYX_ERR_BADPWD);
    }
}

TEST_F(Keystore, APasswordChangeReEncryptsEveryCredential) {
    for (Scheme scheme : {Scheme::legacy, Scheme::pbes2}) {
        SCOPED_TRACE(scheme == Scheme::legacy ? "legacy" : "PBE2");
        const std::vector<DocCredential> crs = {device("Front Desk", scheme), user("P-7", scheme)};
        qap::KeystorePtr ks = load(text_of(crs, scheme));
        ASSERT_TRUE(ks);
        ASSERT_EQ(qap_ks_changepwd(ctx(), ks.get(), pass, other_pass), 0) << head_error(ctx());
        for (const DocCredential& cr : crs) {
            qap_Credential* changed = qap_ks_credential(ks.get(), cr.id.c_str());
            EXPECT_EQ(qap_cr_integrityvalue(changed), nullptr);
            EXPECT_EQ(qap_is_integrity_valid(ctx(), changed), 0);
            EXPECT_EQ(qap_cr_checkcorrectpwd(ctx(), changed, other_pass), 0);
        }
        const std::string text = save(ks.get());
        for (const DocCredential& cr : crs) {
            EXPECT_EQ(qap_is_integrity_valid(ctx(), qap_ks_credential(ks.get(), cr.id.c_str())), 1);
            DocCredential saved =
                qap::test::as_doc_credential(qap::test::saved_element(text, cr.id));
            EXPECT_NE(saved.p8, cr.p8);
            EXPECT_EQ(saved.integrity, qap::test::integrity_value(saved));
        }
        qap::KeystorePtr again = load(text);
        ASSERT_TRUE(again);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), again.get(), other_pass), 0);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), again.get(), pass), QAP_LYX_ERR_BADPWD);
        EXPECT_EQ(qap_cr_checkcorrectpwd(ctx(), qap_ks_credential(again.get(), crs[1].id.c_str()),
                                         other_pass),
                  0);
    }
}

TEST_F(Keystore, ARefusedPasswordChangeChangesNothing) {
    qap::KeystorePtr ks = load(text_of({device("Front Desk")}));
    ASSERT_TRUE(ks);
    struct Case {
        const char* oldpwd;
        const char* newpwd;
        int code;
        const char* msg;
    };
    const Case cases[] = {
        {pass, "weakpassword", QAP_LYX_ERR_PWDPOLICY,
         "New password does not meet password policy strength requirements"},
        {pass, "", QAP_LYX_ERR_PWDPOLICY,
         "New password does not meet password policy strength requirements"},
        {other_pass, "Abcdefghi1", QAP_LYX_ERR_BADPWD, "Error while changing password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newpwd);
        EXPECT_EQ(qap_ks_changepwd(ctx(), ks.get(), c.oldpwd, c.newpwd), c.code);
        EXPECT_TRUE(chain_has(c.code, c.msg));
        EXPECT_EQ(qap_ks_isvalid(ks.get()), 1);
        EXPECT_EQ(qap_ks_ismodified(ks.get()), 0);
        EXPECT_EQ(qap_ks_checkcorrectpwd(ctx(), ks.get(), pass), 0);
    }

    qap::KeystorePtr empty = load("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(qap_ks_changepwd(ctx(), empty.get(), "anything", "weakpassword"),
              QAP_LYX_ERR_PWDPOLICY);
    EXPECT_EQ(qap_ks_changepwd(ctx(), empty.get(), "anything", "Abcdefghi1"), 0);
    EXPECT_EQ(qap_ks_ismodified(empty.get()), 0);
}

TEST_F(Keystore, APasswordChangeThatFailsPartWayLeavesAKeystoreThatRefusesToSave) {
    // The second of three credentials does not open with the keystore password.
    qap::KeystorePtr ks = load(text_of(
        {device("Front Desk"), device("Back Office", Scheme::legacy, other_pass), user("P-1")}));
    ASSERT_TRUE(ks);
    EXPECT_EQ(qap_ks_changepwd(ctx(), ks.get(), pass, "Abcdefghi1"),
              QAP_LYX_ERR_KEYSTORE_CORRUPTED);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_KEYSTORE_CORRUPTED,
                          "Error while changing password - do not save keystore"));
    EXPECT_EQ(qap_ks_isvalid(ks.get()), 0);

    qap::StringPtr text;
    EXPECT_EQ(qap_ks_save(ctx(), ks.get(), qap::out(text)), QAP_LYX_ERR_KEYSTORE_CORRUPTED);
    EXPECT_TRUE(
        chain_has(QAP_LYX_ERR_KEYSTORE_CORRUPTED, "Cannot save a corrupt keystore, please reload"));
    EXPECT_EQ(text, nullptr);
}

}  // namespace
