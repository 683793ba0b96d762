// Credentials: the accessors by credential type, validity and renewability under the keystore's
// clock, the hexadecimal fingerprint, the private-key operations judged by OpenSSL itself, and the
// whole life of a new credential from its empty creation to a verified signature.
#include "keystore/credential.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "base/core/util.h"
#include "base/crypto/ossl.h"
#include "base/platform/platform.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "keystore/lib.h"
#include "tests/keystore/model_support.h"
#include "tests/support/judges.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::DocCredential;
using qap::test::guarded;
using qap::test::head_error;
using qap::test::Holder;
using qap::test::Scheme;
using qap::test::text_of;

constexpr const char* pass = "Keystore-Pass1";
constexpr const char* wrong_pass = "Wrong-Pass999";

std::time_t months_after(std::time_t t, int months) {
    std::tm tm{};
    qap::platform::utc_time(t, &tm);
    tm.tm_mon += months;
    return qap::platform::utc_mktime(&tm);
}

std::string hex_of(const std::string& bytes) {
    std::string hex;
    for (unsigned char b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

// The first certificate of a Base64 PKCS#7 chain.
qap::X509Ptr first_cert(const std::string& p7_b64) {
    const std::string der = qap::test::unb64(p7_b64);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    qap::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
    X509* cert = sk_X509_value(p7->d.sign->cert, 0);
    X509_up_ref(cert);
    return qap::X509Ptr(cert);
}

// A PKCS#10 request (DER) whose subject has a commonName only.
std::string request_without_organization(EVP_PKEY* key) {
    qap::X509ReqPtr req(X509_REQ_new());
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Front Desk"), -1, -1, 0);
    X509_REQ_set_pubkey(req.get(), key);
    X509_REQ_sign(req.get(), key, EVP_sha256());
    return qap::test::der(req.get(), i2d_X509_REQ);
}

std::string response_for(const char* requestid, const std::string& chain,
                         const std::string& legalName) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    const std::string der = qap::test::der(first_cert(chain).get(), i2d_X509);
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return std::string("<response id=\"") + requestid + "\"><fingerprint>" +
           hex_of(std::string(reinterpret_cast<const char*>(digest), sizeof digest)) +
           "</fingerprint><legalName>" + legalName + "</legalName><p7cB64>" + chain +
           "</p7cB64></response>";
}

class Credential : public qap::test::ModelTest {
  protected:
    // The one credential of a keystore loaded from `text`.
    qap_Credential* only(const std::string& text, const qap_KsProperties* templ = nullptr) {
        ks = load(text, templ);
        if (!ks) return nullptr;
        std::vector<qap_Credential*> list;
        qap_ks_credentials(ks.get(), &list, QAP_CR_FILTER_ALL);
        return list.size() == 1 ? list[0] : nullptr;
    }

    qap::KeystorePtr ks;
};

TEST_F(Credential, AccessorsFollowTheCredentialType) {
    Holder holder;
    holder.type = "U";
    holder.name1 = "Jane";
    holder.name2 = "Citizen";
    holder.personId = "P-9";
    const DocCredential issued = qap::test::issue_credential(Scheme::legacy, pass, holder);
    const struct {
        const char* type;
        bool user;
    } table[] = {{"U", true}, {"Ux", true}, {"u", false}, {"D", false}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        DocCredential doc = issued;
        doc.type = row.type;
        qap_Credential* cr = only(text_of({doc}));
        ASSERT_NE(cr, nullptr);
        EXPECT_EQ(qap_cr_type(cr), row.user ? 1 : 2);
        auto text = [](const char* s) { return s ? std::string(s) : std::string("(absent)"); };
        EXPECT_EQ(text(qap_cr_givenames(cr)), row.user ? "Jane" : "(absent)");
        EXPECT_EQ(text(qap_cr_familyname(cr)), row.user ? "Citizen" : "(absent)");
        EXPECT_EQ(text(qap_cr_personid(cr)), row.user ? "P-9" : "(absent)");
        EXPECT_EQ(text(qap_cr_devicename(cr)), row.user ? "(absent)" : "Jane");
    }
    qap_Credential* cr = only(text_of({issued}));
    ASSERT_NE(cr, nullptr);
    EXPECT_STREQ(qap_cr_id(cr), issued.id.c_str());
    EXPECT_STREQ(qap_cr_alias(cr), issued.id.c_str());
    EXPECT_STREQ(qap_cr_cuv(cr), issued.cuv.c_str());
    EXPECT_STREQ(qap_cr_legalname(cr), issued.legalName.c_str());
    EXPECT_STREQ(qap_cr_serialnr(cr), issued.serialNumber.c_str());
    EXPECT_STREQ(qap_cr_creationdate(cr), issued.creationDate.c_str());
    EXPECT_STREQ(qap_cr_notbefore(cr), issued.notBefore.c_str());
    EXPECT_STREQ(qap_cr_notafter(cr), issued.notAfter.c_str());
    EXPECT_STREQ(qap_cr_sha1fingerprint(cr), issued.fingerprint.c_str());
    EXPECT_STREQ(qap_cr_b64salt(cr), issued.salt.c_str());
    EXPECT_STREQ(qap_cr_b64p7(cr), issued.p7.c_str());
    EXPECT_STREQ(qap_cr_b64p8(cr), issued.p8.c_str());
    EXPECT_EQ(qap::view(qap_cr_integrityvalue(cr)), qap::test::integrity_value(issued));
    EXPECT_EQ(qap_cr_ismodified(cr), 0);
    EXPECT_EQ(qap_cr_isrenewed(cr), 0);
}

TEST_F(Credential, TheKeystoreClockDecidesWhetherACredentialIsCurrent) {
    DocCredential doc = qap::test::issue_credential(Scheme::legacy, pass);
    doc.notBefore = "2025-01-01T00:00:00+10:00";
    doc.notAfter = "2025-12-31T23:59:59+10:00";
    qap_Credential* cr = only(text_of({doc}));
    ASSERT_NE(cr, nullptr);
    qap_KsProperties* props = qap_ks_properties(ks.get());
    // The digits are read as UTC; the zone suffix is not applied.
    const std::time_t from = qap_str2time("2025-01-01T00:00:00Z");
    const std::time_t to = qap_str2time("2025-12-31T23:59:59Z");
    const struct {
        std::time_t now;
        int current;
    } table[] = {{from - 1, 0}, {from, 1}, {to, 1}, {to + 1, 0}};
    for (const auto& row : table) {
        qap__ksprop_now_set(props, row.now);
        EXPECT_EQ(qap__ksprop_now(props), row.now);
        EXPECT_EQ(qap_cr_iscurrent(cr), row.current) << row.now;
        EXPECT_EQ(qap_cr_isvalid(cr), row.current) << row.now;
        EXPECT_EQ(qap_cr_matchesfilter(cr, QAP_CR_FILTER_CURRENT_DEVICES), row.current) << row.now;
        EXPECT_EQ(qap_cr_matchesfilter(cr, QAP_CR_FILTER_DEVICES), 1);
    }

    // A date the reader refuses makes the credential neither current nor renewable.
    doc.notAfter = "next year";
    cr = only(text_of({doc}));
    ASSERT_NE(cr, nullptr);
    qap__ksprop_now_set(qap_ks_properties(ks.get()), from + 1);
    EXPECT_EQ(qap_cr_iscurrent(cr), 0);
    EXPECT_EQ(qap_cr_isrenewable(ctx(), cr), 0);
}

TEST_F(Credential, RenewableWhileValidAndExpiringWithinTheWindow) {
    const std::time_t now = 1750000000;
    const std::time_t day = std::time_t{24} * 3600;
    const DocCredential issued = qap::test::issue_credential(Scheme::legacy, pass);
    const struct {
        const char* name;
        std::time_t not_before;
        std::time_t not_after;
        int stored_window;
        int renewable;
    } table[] = {
        {"expires in 13 months", now - day, months_after(now, 13), 0, 1},
        {"expires in 15 months", now - day, months_after(now, 15), 0, 0},
        {"expired", now - 400 * day, now - day, 0, 0},
        {"not yet valid", now + day, months_after(now, 2), 0, 0},
        {"15 months within a stored window of 24", now - day, months_after(now, 15), 24, 1},
        {"a stored window never shrinks below 14", now - day, months_after(now, 13), 5, 1},
    };
    // The template hands its fixed time to every keystore loaded with it.
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    qap__ksprop_now_set(templ.get(), now);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        DocCredential doc = issued;
        doc.notBefore = qap::test::keystore_time(row.not_before);
        doc.notAfter = qap::test::keystore_time(row.not_after);
        qap_Credential* cr = only(text_of({doc}), templ.get());
        ASSERT_NE(cr, nullptr);
        qap_ksprop_RenewalExpiryTimeMonths_Set(qap_ks_properties(ks.get()), row.stored_window);
        EXPECT_EQ(qap_cr_isrenewable(ctx(), cr), row.renewable);
    }
}

TEST_F(Credential, TheFingerprintReadsAsUppercaseHex) {
    const DocCredential issued = qap::test::issue_credential(Scheme::legacy, pass);
    qap_Credential* cr = only(text_of({issued}));
    ASSERT_NE(cr, nullptr);
    const char* hex = qap_cr_sha1fingerprint_hex(cr);
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(hex, hex_of(qap::test::unb64(issued.fingerprint)));
    EXPECT_EQ(std::string(hex).size(), 40u);
    EXPECT_EQ(qap_cr_sha1fingerprint_hex(cr), hex);

    DocCredential broken = issued;
    broken.fingerprint = "no*base64";
    broken.integrity = "AAAA";
    qap::KsPropertiesPtr templ = unchecked();
    cr = only(text_of({broken}), templ.get());
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(qap_cr_sha1fingerprint_hex(cr), nullptr);
}

TEST_F(Credential, PrivateKeyOperationsNeedTheRightPassword) {
    const std::string data = "line one\nline two\r\n\x01 binary";
    for (Scheme scheme : {Scheme::legacy, Scheme::pbes2}) {
        SCOPED_TRACE(scheme == Scheme::legacy ? "legacy" : "PBE2");
        const DocCredential issued = qap::test::issue_credential(scheme, pass);
        qap_Credential* cr = only(text_of({issued}, scheme));
        ASSERT_NE(cr, nullptr);
        EVP_PKEY* key = qap::test::cached_key(0);

        int result = -1;
        EXPECT_EQ(qap_cr_iscorrectpwd(ctx(), cr, &result, wrong_pass), QAP_LYX_ERR_BADPWD);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(qap_cr_iscorrectpwd(ctx(), cr, &result, pass), 0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(qap_cr_ispbe2(ctx(), cr), scheme == Scheme::pbes2 ? 1 : 0);

        qap::StringPtr signature;
        EXPECT_EQ(qap_cr_sign(ctx(), cr, qap::out(signature), wrong_pass, data.data(), data.size()),
                  QAP_LYX_ERR_BADPWD);
        EXPECT_TRUE(chain_has(QAP_LYX_ERR_BADPWD, issued.id.c_str()));
        EXPECT_EQ(signature, nullptr);
        ASSERT_EQ(qap_cr_sign(ctx(), cr, qap::out(signature), pass, data.data(), data.size()), 0);
        EXPECT_EQ(qap::test::verified_content(qap::view(signature.get())), data);

        qap::StringPtr p12;
        EXPECT_EQ(qap_cr_p12(ctx(), cr, qap::out(p12), wrong_pass), QAP_LYX_ERR_BADPWD);
        ASSERT_EQ(qap_cr_p12(ctx(), cr, qap::out(p12), pass), 0);
        // A PBE2 keystore protects its exports with the passphrase derived from the password.
        const std::string p12pwd =
            scheme == Scheme::legacy ? pass : qap::test::derived_passphrase(pass);
        const std::optional<qap::test::P12Contents> opened =
            qap::test::open_p12(qap::view(p12.get()), p12pwd);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(EVP_PKEY_eq(opened->key.get(), key), 1);

        qap::StringPtr der;
        EXPECT_EQ(qap_cr_privatekey(ctx(), cr, qap::out(der), wrong_pass), QAP_LYX_ERR_BADPWD);
        ASSERT_EQ(qap_cr_privatekey(ctx(), cr, qap::out(der), pass), 0);
        EXPECT_EQ(qap::view(der.get()), qap::test::der(key, i2d_PrivateKey));

        qap::StringPtr cert;
        ASSERT_EQ(qap_cr_certificate(ctx(), cr, qap::out(cert)), 0);
        EXPECT_EQ(qap::view(cert.get()), qap::test::der(first_cert(issued.p7).get(), i2d_X509));
        qap::StringPtr chain;
        ASSERT_EQ(qap_cr_chain(ctx(), cr, qap::out(chain)), 0);
        EXPECT_EQ(qap::view(chain.get()), qap::test::unb64(issued.p7));
    }
}

// ---- requests ----------------------------------------------------------------------------------

class NewCredential : public Credential {
  protected:
    void SetUp() override {
        ks = load("");
        ASSERT_TRUE(ks);
        qap_ksprop_RenewalOverrideUri_Set(qap_ks_properties(ks.get()),
                                          "https://issuer.example/services/v1/norenew");
    }

    // A new credential with its request generated.
    qap_Credential* requested(const char* name1, const char* requestid) {
        qap_Credential* cr = nullptr;
        EXPECT_EQ(qap_ks_newcredential(ctx(), ks.get(), &cr, pass, "51824753556", name1, "", ""), 0)
            << head_error(ctx());
        if (cr == nullptr) return nullptr;
        EXPECT_EQ(qap_cr_isrenewable(ctx(), cr), 1);
        EXPECT_EQ(qap_cr_request_generate(ctx(), cr, pass, requestid), 0) << head_error(ctx());
        return cr;
    }
};

TEST_F(NewCredential, IsRequestedCompletedSavedAndSigns) {
    const std::string legal = "Smith & Sons <Holdings>";
    qap_Credential* cr = requested("R&D <Lab>", "rid-1");
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(qap_cr_isrenewed(cr), 1);
    EXPECT_EQ(qap_cr_isrenewable(ctx(), cr), 0);
    EXPECT_EQ(qap_cr_matchesfilter(cr, QAP_CR_FILTER_ALL), 0);
    const std::string p10 = qap_cr_b64p10(cr);
    EXPECT_NE(std::string(qap_str_value(qap_cr_request_data(cr))).find("<cmsB64>" + p10 + "<"),
              std::string::npos);
    std::string rid, salt;
    ASSERT_EQ(guarded(ctx(),
                      [&] {
                          rid = qape_cr_request_id(ctx(), cr);
                          salt = qape_cr_request_salt(ctx(), cr);
                          EXPECT_NE(qape_cr_request_p8(ctx(), cr), nullptr);
                      }),
              0);
    EXPECT_EQ(rid, "rid-1");
    EXPECT_EQ(salt.size(), 28u);

    const std::string chain = qap::test::TestPki::get().issue(p10);
    ASSERT_EQ(qap_cr_request_process(ctx(), cr, response_for("rid-1", chain, legal).c_str()), 0)
        << head_error(ctx());
    EXPECT_EQ(qap_cr_ismodified(cr), 1);
    EXPECT_EQ(qap_cr_integrityvalue(cr), nullptr);
    ASSERT_EQ(qap_cr_check_data(ctx(), cr), 0) << head_error(ctx());

    const std::string text = save(ks.get());
    const std::string alias = "KRND:51824753556_R&D <Lab>";
    auto element = qap::test::saved_element(text, alias);
    for (const char* filled :
         {"@integrityValue", "@credentialType", "@credentialSalt", "name1", "cuv", "legalName",
          "serialNumber", "creationDate", "notBefore", "notAfter", "sha1fingerprint",
          "publicCertificate", "protectedPrivateKey"}) {
        EXPECT_FALSE(element[filled].empty()) << filled;
    }
    EXPECT_EQ(element["@credentialSalt"], salt);
    EXPECT_EQ(element["legalName"], legal);
    EXPECT_EQ(element["name1"], "R&D <Lab>");
    EXPECT_EQ(element["publicCertificate"], chain);
    DocCredential saved = qap::test::as_doc_credential(element);
    EXPECT_EQ(saved.integrity, qap::test::integrity_value(saved));
    EXPECT_EQ(qap::view(qap_cr_integrityvalue(cr)), *saved.integrity);
    EXPECT_EQ(qap_cr_matchesfilter(cr, QAP_CR_FILTER_CURRENT_DEVICES), 1);

    qap::KeystorePtr again = load(text);
    ASSERT_TRUE(again);
    qap_Credential* reloaded = qap_ks_credential(again.get(), alias.c_str());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_STREQ(qap_cr_legalname(reloaded), legal.c_str());
    EXPECT_STREQ(qap_cr_devicename(reloaded), "R&D <Lab>");
    EXPECT_STREQ(qap_cr_sha1fingerprint_hex(reloaded),
                 hex_of(qap::test::unb64(saved.fingerprint)).c_str());
    const std::string data = "sign me";
    qap::StringPtr signature;
    ASSERT_EQ(qap_cr_sign(ctx(), reloaded, qap::out(signature), pass, data.data(), data.size()), 0)
        << head_error(ctx());
    EXPECT_EQ(qap::test::verified_content(qap::view(signature.get())), data);
}

// A value the document cannot hold is lost or refused on the way back in; the save refuses such a
// text instead of handing it out, whatever its caller checked before.
TEST_F(NewCredential, ASaveWhoseTextWouldNotLoadBackIsRefused) {
    const struct {
        const char* what;
        std::string legal;
    } cases[] = {
        {"a C0 control, dropped by the writer", "Fennwick\x01 Trading"},
        {"U+FFFE, written but refused by the parser", "Fennwick \xef\xbf\xbe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        qap_Credential* cr = requested("Front Desk", "rid-9");
        ASSERT_NE(cr, nullptr);
        const std::string chain = qap::test::TestPki::get().issue(qap_cr_b64p10(cr));
        ASSERT_EQ(qap_cr_request_process(ctx(), cr, response_for("rid-9", chain, c.legal).c_str()),
                  0)
            << head_error(ctx());
        qap::StringPtr text;
        EXPECT_EQ(qap_ks_save(ctx(), ks.get(), qap::out(text)), QAP_LYX_ERR_SAVE);
        EXPECT_TRUE(chain_has(QAP_LYX_ERR_SAVE, "The saved keystore would not load back"));
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(NewCredential, IssuedDataWithoutTheSubjectNamesIsRefused) {
    qap_Credential* cr = requested("Front Desk", "rid-2");
    ASSERT_NE(cr, nullptr);
    const std::string chain =
        qap::test::TestPki::get().issue(request_without_organization(qap::test::cached_key(1)));
    ASSERT_EQ(qap_cr_request_process(ctx(), cr, response_for("rid-2", chain, "Legal").c_str()), 0);
    EXPECT_EQ(qap_cr_check_data(ctx(), cr), QAP_LYX_ERR_CHECKDATA);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_CHECKDATA, qap_cr_alias(cr)));
}

// A certificate for another key than the request's would leave a credential that can never sign;
// it is refused unless the service sent the key with the response.
TEST_F(NewCredential, CertificateForAnotherKeyIsRefusedUnlessTheResponseCarriesTheKey) {
    qap_Credential* cr = requested("Front Desk", "rid-4");
    ASSERT_NE(cr, nullptr);
    const std::string other = qap::test::TestPki::get().issue(
        qap::test::make_request(qap::test::cached_key(1), "Front Desk", "51824753556"));
    const std::string response = response_for("rid-4", other, "Legal");
    ASSERT_EQ(qap_cr_request_process(ctx(), cr, response.c_str()), 0);
    EXPECT_EQ(qap_cr_check_data(ctx(), cr), QAP_LYX_ERR_CERTMISMATCH);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_CERTMISMATCH, qap_cr_alias(cr)));

    qap_Credential* supplied = requested("Back Office", "rid-5");
    ASSERT_NE(supplied, nullptr);
    const std::string key = qap::test::protect_legacy(qap::test::cached_key(1), pass, "saltsalt");
    std::string with_key = response_for("rid-5", other, "Legal");
    with_key.insert(with_key.find("</response>"), "<p8>" + key + "</p8>");
    ASSERT_EQ(qap_cr_request_process(ctx(), supplied, with_key.c_str()), 0);
    EXPECT_EQ(qap_cr_check_data(ctx(), supplied), 0) << head_error(ctx());
}

TEST_F(Credential, RequestOperationsNeedARequestUnderWay) {
    const std::time_t now = std::time(nullptr);
    qap::KsPropertiesPtr templ(qap_ksprop_create());
    qap__ksprop_now_set(templ.get(), now);
    DocCredential doc = qap::test::issue_credential(Scheme::legacy, pass);
    doc.notAfter = qap::test::keystore_time(months_after(now, 20));
    qap_Credential* cr = only(text_of({doc}), templ.get());
    ASSERT_NE(cr, nullptr);

    EXPECT_EQ(qap_cr_request_generate(ctx(), cr, pass, "rid-3"), QAP_LYX_ERR_NOTRENEWABLE);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_NOTRENEWABLE, doc.id.c_str()));
    EXPECT_EQ(qap_cr_isrenewed(cr), 0);
    EXPECT_EQ(qap_cr_check_data(ctx(), cr), QAP_LYX_ERR_CHECKDATA);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_CHECKDATA, doc.id.c_str()));
    EXPECT_EQ(qap_cr_request_process(ctx(), cr, "<response id=\"rid-3\"/>"),
              QAP_LYX_ERR_RENEWNOTCALLED);
    EXPECT_EQ(guarded(ctx(), [&] { qape_cr_request_salt(ctx(), cr); }), QAP_LYX_ERR_RENEWNOTCALLED);
    EXPECT_EQ(qap_cr_b64p10(cr), nullptr);
    EXPECT_EQ(qap_cr_request_data(cr), nullptr);
}

// A stored credential whose chain does not decode (loaded with the integrity check off) cannot be
// renewed: the decoding error is reported, not left behind on a request that succeeded.
TEST_F(Credential, RenewingACredentialWhoseChainDoesNotDecodeFails) {
    const std::time_t now = std::time(nullptr);
    DocCredential doc = qap::test::issue_credential(Scheme::legacy, pass);
    doc.notAfter = qap::test::keystore_time(months_after(now, 6));
    doc.p7 = "AAAA" + doc.p7.substr(4);
    auto templ = unchecked();
    qap__ksprop_now_set(templ.get(), now);
    qap_ksprop_RenewalOverrideUri_Set(templ.get(), "https://issuer.example/services/renew");
    qap_Credential* cr = only(text_of({doc}), templ.get());
    ASSERT_NE(cr, nullptr);
    ASSERT_EQ(qap_cr_isrenewable(ctx(), cr), 1);
    EXPECT_NE(qap_cr_request_generate(ctx(), cr, pass, "rid-6"), 0);
    EXPECT_NE(qap_ctx_err(ctx()), nullptr);
}

}  // namespace
