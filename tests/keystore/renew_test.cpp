// The request exchange: the request document byte for byte, its PKCS#10 request and protected key
// judged by OpenSSL and the test PKI, and the response read in the order of its reading steps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "base/cfg/si.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pk.h"
#include "keystore/credential.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "keystore/lib.h"
#include "keystore/renew.h"
#include "tests/keystore/props_support.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::guarded;
using qap::test::head_error;
using qap::test::RecordedError;
using qap::test::text;

constexpr const char* password = "Password123";
constexpr const char* request_id = "6f1c2a9e-0d3b-4c55-9a1e-2b7d8c4e5f60";
constexpr const char* marked_url = "https://renew.example/QAPDUNRenewalTestService/renew";
constexpr const char* plain_url = "https://renew.example/renew";

const std::string declaration_and_root =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<p:requests xmlns:p=\"http://autorenew.qapdun.example/AutoRenew\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://autorenew.qapdun.example/AutoRenew autorenew.xsd\">";

std::string str(const qap_String* s) {
    return std::string(qap::view(s));
}

class Renew : public ::testing::Test {
  protected:
    void SetUp() override { props = qap::test::make_props(ctx.get()); }

    // The keystore's password key with the test password, as the credential module lends it.
    qap_Pk* pk() {
        qap_Pk* key = nullptr;
        EXPECT_EQ(
            guarded(ctx.get(), [&] { key = qap__ksprop_pk(ctx.get(), props.get(), password); }), 0);
        return key;
    }

    qap::RenewalRequestPtr new_request(const char* type = "D") {
        qap::RenewalRequestPtr crr;
        qap__crr_createnew(ctx.get(), qap::out(crr), props.get(), request_id, type, "51824753556",
                           "Till 3", "", "");
        return crr;
    }

    int generate(qap_RenewalRequest* crr) {
        qap_Pk* key = pk();
        return guarded(ctx.get(), [&] { qap__crr_renew_generate(ctx.get(), crr, key); });
    }

    int process(qap_RenewalRequest* crr, const char* response) {
        return guarded(ctx.get(), [&] { qap__crr_renew_process(ctx.get(), crr, response); });
    }

    // A generated request for a new device credential, sent to `url`.
    qap::RenewalRequestPtr generated(const char* url = plain_url) {
        qap_ksprop_RenewalOverrideUri_Set(props.get(), url);
        qap::RenewalRequestPtr crr = new_request();
        EXPECT_EQ(generate(crr.get()), 0);
        return crr;
    }

    qap::test::KsCtx ctx;
    qap::KsPropertiesPtr props;
};

// The request document of a device request: everything but the Base64 request is fixed.
std::string device_document(const qap_RenewalRequest* crr, const std::string& inner_after_cms = "",
                            const std::string& before_request = "") {
    return declaration_and_root + before_request + "<request credentialType=\"D\" id=\"" +
           request_id + "\"><cmsB64>" + str(qap__crr_b64p10(crr)) + "</cmsB64>" + inner_after_cms +
           "</request></p:requests>";
}

TEST_F(Renew, NewCredentialRequestDocumentIsExact) {
    qap::RenewalRequestPtr crr = generated();
    ASSERT_FALSE(qap_str_isnullorempty(qap__crr_b64p10(crr.get())));
    EXPECT_EQ(str(qap__crr_requestdata(crr.get())), device_document(crr.get()));
    EXPECT_EQ(text(qap__crr_url(crr.get())), plain_url);
    EXPECT_STREQ(qap__crr_requestid(crr.get()), request_id);
    EXPECT_EQ(str(qap__crr_salt(crr.get())).size(), 28u);
}

TEST_F(Renew, SoftwareInfoBlockWhenTheSwitchIsOn) {
    ASSERT_EQ(qap_si_set("qaplyxbe", "QAPDUN qaplyxbe.", "3.1.2", "WIN32: 07-Oct-19 06:02 PM",
                         "0123456789abcdef0123456789abcdef01234567"),
              0);
    qap_ksprop_RenewalIncludeSoftwareInfo_Set(props.get(), 1);
    qap::RenewalRequestPtr crr = generated();
    const std::string block =
        "<softwareinfo><application><organisation>qaplyxbe</organisation>"
        "<product>QAPDUN qaplyxbe.</product><version>3.1.2</version>"
        "<timestamp>WIN32: 07-Oct-19 06:02 PM</timestamp></application>"
        "<sdk><abiVersion>3.0.1</abiVersion><fileVersion>3.0.1</fileVersion><name>qaplyx</name>"
        "</sdk></softwareinfo>";
    EXPECT_EQ(str(qap__crr_requestdata(crr.get())), device_document(crr.get(), "", block));
}

TEST_F(Renew, TestBlockOnlyWithATestFingerprintAndTheTestServiceAddress) {
    const struct {
        const char* fingerprint;
        const char* url;
        bool block;
    } cases[] = {
        {"Zm9vYmFyZmluZ2VycHJpbnQwMDA=", marked_url, true},
        {"Zm9vYmFyZmluZ2VycHJpbnQwMDA=", plain_url, false},
        {nullptr, marked_url, false},
        {"", marked_url, false},
    };
    const std::string legal_name = "Acme & <Sons>";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + text(c.fingerprint).value_or("(absent)"));
        qap_ksprop_RenewalOverrideUri_Set(props.get(), c.url);
        qap::RenewalRequestPtr crr = new_request();
        qap__crr_settestdata(ctx.get(), crr.get(), c.fingerprint, legal_name.c_str());
        ASSERT_EQ(generate(crr.get()), 0);
        const std::string block =
            c.block ? std::string("<notlegal><notlegal-id>") + request_id +
                          "</notlegal-id><notlegal-p7cB64></notlegal-p7cB64>"
                          "<notlegal-legalName>Acme &amp; &lt;Sons&gt; (renewal by "
                          "QAPDUNRenewalTestService)</notlegal-legalName><notlegal-fingerprint>" +
                          c.fingerprint + "</notlegal-fingerprint></notlegal>"
                    : "";
        EXPECT_EQ(str(qap__crr_requestdata(crr.get())), device_document(crr.get(), block));
    }
}

struct KeyCase {
    const char* what;
    const char* pbemode;
    const char* keylen;
    int bits;
};

// The request verifies under its own key, names the credential, and the protected key made with it
// opens with the keystore's password (typed or derived) into that same key.
TEST_F(Renew, RequestAndProtectedKeyBelongTogether) {
    const KeyCase cases[] = {
        {"legacy keystore, default key length", nullptr, nullptr, 1024},
        {"PBE2 keystore, keylen 2", "256/256", "2", 2048},
        {"keylen other than 2", nullptr, "4096", 1024},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        props = qap::test::make_props(ctx.get(), nullptr, c.pbemode, c.pbemode ? 0 : 1);
        if (c.keylen != nullptr) qap_ksprop_var_set(props.get(), "keylen", c.keylen);
        qap::RenewalRequestPtr crr = generated();

        const std::string der = qap::test::unb64(str(qap__crr_b64p10(crr.get())));
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        qap::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(req, nullptr);
        EVP_PKEY* public_key = X509_REQ_get0_pubkey(req.get());
        ASSERT_NE(public_key, nullptr);
        EXPECT_EQ(X509_REQ_verify(req.get(), public_key), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(public_key), c.bits);
        char subject[256] = {};
        X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), subject, sizeof subject);
        EXPECT_NE(std::string(subject).find("CN=Till 3"), std::string::npos) << subject;
        EXPECT_NE(std::string(subject).find("O=51824753556"), std::string::npos) << subject;

        const std::string opener =
            c.pbemode ? qap::test::derived_passphrase(password) : std::string(password);
        qap::EvpPkeyPtr opened = qap::test::open_protected(str(qap__crr_p8(crr.get())), opener);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(opened.get(), public_key), 1);
    }
}

TEST_F(Renew, RequestWithoutAnAddressIsRefused) {
    qap::RenewalRequestPtr crr = new_request();
    EXPECT_EQ(generate(crr.get()), QAP_LYX_ERR_RENEW_NOTAVAILABLE);
    EXPECT_EQ(head_error(ctx.get()),
              (RecordedError{QAP_LYX_ERR_RENEW_NOTAVAILABLE, "qaplyx.crr.qap__crr_renew_generate",
                             "Url not set or request not currently supported for CA ''", 2}));
    EXPECT_EQ(qap__crr_url(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_requestdata(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_b64p10(crr.get()), nullptr);
    EXPECT_EQ(str(qap__crr_salt(crr.get())).size(), 28u);
}

class RenewStored : public Renew {
  protected:
    // Stored material issued under the production root, decoded by a password check.
    qap::CryptoPtr current(const qap::test::Credential& cred) {
        qap::CryptoPtr m;
        qap_crypto_create(ctx.get(), qap::out(m), cred.p7.c_str(), cred.p8.c_str(),
                          cred.salt.c_str());
        int flag = 0;
        qap_Pk* key = pk();
        guarded(ctx.get(), [&] { qap_crypto_iscorrectpwd(ctx.get(), m.get(), &flag, key); });
        return m;
    }

    qap::RenewalRequestPtr renewal(qap_Crypto* m) {
        qap::RenewalRequestPtr crr;
        qap__crr_create(ctx.get(), qap::out(crr), props.get(), request_id, "U", m);
        return crr;
    }

    qap::test::Credential cred = qap::test::make_credential(qap::test::Scheme::legacy, password);
};

TEST_F(RenewStored, RenewalGoesToTheAddressOfTheCurrentRoot) {
    qap::CryptoPtr m = current(cred);
    qap::RenewalRequestPtr crr = renewal(m.get());
    qap__crr_settestdata(ctx.get(), crr.get(), "Zm9vYmFyZmluZ2VycHJpbnQwMDA=", "Acme");
    ASSERT_EQ(generate(crr.get()), 0);
    EXPECT_EQ(text(qap__crr_url(crr.get())), qap::lyx::renewal_url);
    // The production address has no test-service marker: no test block.
    EXPECT_EQ(str(qap__crr_requestdata(crr.get())).find("<notlegal>"), std::string::npos);

    qap_ksprop_RenewalOverrideUri_Set(props.get(), marked_url);
    ASSERT_EQ(generate(crr.get()), 0);
    EXPECT_NE(str(qap__crr_requestdata(crr.get()))
                  .find("<notlegal-p7cB64>" + cred.p7 + "</notlegal-p7cB64>"),
              std::string::npos);
    EXPECT_NE(str(qap__crr_requestdata(crr.get())).find("<request credentialType=\"U\" id=\""),
              std::string::npos);
}

TEST_F(RenewStored, KeyThatDoesNotOpenTheCurrentCredentialFailsTheRequest) {
    qap::CryptoPtr m = current(cred);
    qap::RenewalRequestPtr crr = renewal(m.get());
    qap_Pk* key = nullptr;
    ASSERT_EQ(
        guarded(ctx.get(), [&] { key = qap__ksprop_pk(ctx.get(), props.get(), "Wrong4567"); }), 0);
    EXPECT_EQ(guarded(ctx.get(), [&] { qap__crr_renew_generate(ctx.get(), crr.get(), key); }),
              QAP_LYX_ERR_RENEW);
    EXPECT_EQ(head_error(ctx.get()),
              (RecordedError{QAP_LYX_ERR_RENEW, "qaplyx.crr.qap__crr_renew_generate",
                             "Failed to generate P10", 2}));
    EXPECT_EQ(qap__crr_requestdata(crr.get()), nullptr);
}

// --- Responses ---

constexpr std::time_t fixed_now = 1740801906;  // 2025-03-01T04:05:06Z
constexpr const char* fixed_now_text = "2025-03-01T04:05:06";

std::string response(const std::string& tag_attrs, const std::string& body) {
    return "<responses><response " + tag_attrs + ">" + body + "</response></responses>";
}

const std::string id_attr = std::string("id=\"") + request_id + "\"";
const std::string hex_fingerprint =
    "<fingerprint>00112233445566778899AABBCCDDEEFF0a1b2c3d</fingerprint>";
const std::string legal_name = "<legalName>Acme Pty Ltd</legalName>";
const std::string p7 = "<p7cB64>UDc=</p7cB64>";

struct MalformedCase {
    const char* what;
    std::string text;
    const char* msg;
};

TEST_F(Renew, MalformedResponseNamesTheFirstMissingPart) {
    qap__ksprop_now_set(props.get(), fixed_now);
    const MalformedCase cases[] = {
        {"empty", "", "Cannot find response node"},
        {"response element without attributes", "<response>" + hex_fingerprint + "</response>",
         "Cannot find response node"},
        {"no id, nothing else either", response("pbe=\"256/256\"", ""), "Cannot find response id"},
        {"an id outside the response tag does not count",
         response("pbe=\"x\"", "<item " + id_attr + "/>" + hex_fingerprint + legal_name + p7),
         "Cannot find response id"},
        {"id differing in case", response("id=\"6F1C2A9E-0D3B-4C55-9A1E-2B7D8C4E5F60\"", ""),
         "Response id does not match request id"},
        {"fingerprint missing before the rest", response(id_attr, ""), "Cannot find <fingerprint>"},
        {"fingerprint of 40 characters that are not hex",
         response(id_attr, "<fingerprint>00112233445566778899AABBCCDDEEFF0a1b2c3g</fingerprint>"),
         "Failed to convert hex fingerprint to base64"},
        {"legal name missing", response(id_attr, hex_fingerprint), "Cannot find <legalName>"},
        {"chain missing", response(id_attr, hex_fingerprint + legal_name), "Cannot find <p7cB64>"},
        {"chain not closed", response(id_attr, hex_fingerprint + legal_name + "<p7cB64>UDc="),
         "Cannot find <p7cB64>"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.what);
        qap::RenewalRequestPtr crr = generated();
        EXPECT_EQ(process(crr.get(), c.text.c_str()), QAP_LYX_ERR_RENEW);
        EXPECT_EQ(head_error(ctx.get()),
                  (RecordedError{QAP_LYX_ERR_RENEW, "qaplyx.crr._process", c.msg, 2}));
        // The processing time is taken before any check.
        EXPECT_EQ(text(qap__crr_creationDate(crr.get())), fixed_now_text);
        EXPECT_EQ(qap__crr_crypto_asowner(crr.get()), nullptr);
    }
    qap::RenewalRequestPtr crr = generated();
    EXPECT_EQ(process(crr.get(), nullptr), QAP_LYX_ERR_RENEW);
    EXPECT_EQ(head_error(ctx.get()).msg, "Cannot find response node");
}

TEST_F(Renew, ServiceErrorWinsOverACompleteResponse) {
    const std::string complete = response(id_attr, hex_fingerprint + legal_name + p7);
    const struct {
        std::string text;
        const char* msg;
    } cases[] = {
        {"<errorId>E42</errorId><errorMessage>No &amp; way</errorMessage>" + complete,
         "Credential Renewal error. ID = E42, message = No &amp; way"},
        {complete + "<errorId>7</errorId>", "Credential Renewal error. ID = 7, message = "},
        {"<errorId></errorId><errorMessage></errorMessage>" + complete,
         "Credential Renewal error. ID = , message = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qap::RenewalRequestPtr crr = generated();
        EXPECT_EQ(process(crr.get(), c.text.c_str()), QAP_LYX_ERR_RENEW);
        EXPECT_EQ(head_error(ctx.get()),
                  (RecordedError{QAP_LYX_ERR_RENEW, "qaplyx.crr._check_for_errors", c.msg, 2}));
        EXPECT_EQ(qap__crr_creationDate(crr.get()), nullptr);  // nothing was read
        EXPECT_EQ(qap__crr_fingerprint(crr.get()), nullptr);
    }
}

TEST_F(Renew, FingerprintOf40HexDigitsBecomesBase64) {
    const std::string bytes(
        "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"
        "\x0a\x1b\x2c\x3d",
        20);
    const struct {
        std::string fingerprint;
        std::string stored;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF0a1b2c3d", qap::test::b64(bytes)},
        {"00112233445566778899aabbccddeeff0A1B2C3D", qap::test::b64(bytes)},
        {"00112233445566778899AABBCCDDEEFF0a1b2c3", "00112233445566778899AABBCCDDEEFF0a1b2c3"},
        {"ABEiM0RVZneImaq7zN3u/woLLD0=", "ABEiM0RVZneImaq7zN3u/woLLD0="},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint);
        qap::RenewalRequestPtr crr = generated();
        const std::string r =
            response(id_attr, "<fingerprint>" + c.fingerprint + "</fingerprint>" + legal_name + p7);
        ASSERT_EQ(process(crr.get(), r.c_str()), 0);
        EXPECT_EQ(text(qap__crr_fingerprint(crr.get())), c.stored);
        qap::CryptoPtr taken(qap__crr_crypto_asowner(crr.get()));
    }
    EXPECT_EQ(qap::test::b64(bytes).size(), 28u);
}

TEST_F(Renew, ResponseValuesAndMaterial) {
    qap__ksprop_now_set(props.get(), fixed_now);
    const struct {
        const char* what;
        std::string attrs;
        std::string extra;  // p8 and salt elements, when the response carries them
        std::optional<std::string> pbemode;
        bool own_key;
    } cases[] = {
        {"key and salt made with the request", id_attr, "", std::nullopt, false},
        {"key and salt of the response", id_attr + " pbe=\"256/256\"",
         "<p8>UDhLRVk=</p8><salt>U0FMVA==</salt>", "256/256", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qap::RenewalRequestPtr crr = generated();
        const std::string made_p8 = str(qap__crr_p8(crr.get()));
        const std::string made_salt = str(qap__crr_salt(crr.get()));
        const std::string r =
            response(c.attrs, hex_fingerprint + "<legalName>Acme &amp; Co</legalName>" + c.extra +
                                  "<p7cB64>  UDc=\r\n   \t</p7cB64>");
        ASSERT_EQ(process(crr.get(), r.c_str()), 0);
        EXPECT_EQ(text(qap__crr_legalName(crr.get())), "Acme &amp; Co");  // read, not decoded
        EXPECT_EQ(text(qap__crr_pbemode(crr.get())), c.pbemode);
        EXPECT_EQ(text(qap__crr_creationDate(crr.get())), fixed_now_text);
        // The texts passed into the material.
        EXPECT_EQ(qap__crr_p8(crr.get()), nullptr);
        EXPECT_EQ(qap__crr_salt(crr.get()), nullptr);

        qap::CryptoPtr material(qap__crr_crypto_asowner(crr.get()));
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(qap__crr_crypto_asowner(crr.get()), nullptr);  // handed over once only
        EXPECT_EQ(str(qap_crypto_b64p7(material.get())), "  UDc=");
        EXPECT_EQ(str(qap_crypto_b64p8(material.get())), c.own_key ? "UDhLRVk=" : made_p8);
        EXPECT_EQ(str(qap_crypto_b64salt(material.get())), c.own_key ? "U0FMVA==" : made_salt);
    }
}

TEST_F(Renew, IssuedChainCompletesMaterialThatOpensWithTheKeystorePassword) {
    qap::RenewalRequestPtr crr = generated();
    const qap::test::TestPki& pki = qap::test::TestPki::get();
    const std::string chain = pki.issue(str(qap__crr_b64p10(crr.get())));
    const std::string r =
        response(id_attr, hex_fingerprint + legal_name + "<p7cB64>" + chain + "\n</p7cB64>");
    ASSERT_EQ(process(crr.get(), r.c_str()), 0);
    qap::CryptoPtr material(qap__crr_crypto_asowner(crr.get()));
    ASSERT_NE(material, nullptr);
    int opens = 0;
    qap_Pk* key = pk();
    ASSERT_EQ(guarded(ctx.get(),
                      [&] { qap_crypto_iscorrectpwd(ctx.get(), material.get(), &opens, key); }),
              0);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), material.get(), 235), "Till 3");
}

TEST_F(Renew, NewGenerationClearsTheLastExchange) {
    qap::RenewalRequestPtr crr = generated();
    const std::string first_salt = str(qap__crr_salt(crr.get()));
    const std::string first_request = str(qap__crr_b64p10(crr.get()));
    const std::string r = response(id_attr + " pbe=\"1/3\"", hex_fingerprint + legal_name + p7);
    ASSERT_EQ(process(crr.get(), r.c_str()), 0);

    ASSERT_EQ(generate(crr.get()), 0);
    EXPECT_EQ(qap__crr_fingerprint(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_legalName(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_creationDate(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_pbemode(crr.get()), nullptr);
    EXPECT_EQ(qap__crr_crypto_asowner(crr.get()), nullptr);  // the unclaimed material is released
    EXPECT_NE(str(qap__crr_salt(crr.get())), first_salt);
    EXPECT_NE(str(qap__crr_b64p10(crr.get())), first_request);
    // And a response can be processed again.
    ASSERT_EQ(process(crr.get(), r.c_str()), 0);
    qap::CryptoPtr taken(qap__crr_crypto_asowner(crr.get()));
    EXPECT_NE(taken, nullptr);
}

}  // namespace
