// Credential material: decoding failures, the password check, the password change and the
// exports, judged by opening what comes out with OpenSSL directly.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/err/errdef.h"
#include "tests/support/error_model.h"
#include "tests/support/judges.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::Credential;
using qap::test::guarded;
using qap::test::head_error;
using qap::test::RecordedError;
using qap::test::Scheme;

// The scheme, PRF, cipher, salt and iteration count of a Base64 EncryptedPrivateKeyInfo, read
// from its DER.
struct Protection {
    int scheme = NID_undef;
    int prf = NID_undef;
    int cipher = NID_undef;
    std::string salt;
    long iter = 0;

    bool operator==(const Protection&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Protection& p) {
    return os << OBJ_nid2sn(p.scheme) << "/" << OBJ_nid2sn(p.prf) << "/" << OBJ_nid2sn(p.cipher)
              << " iter " << p.iter << " salt " << qap::test::b64(p.salt);
}

std::string octets(const ASN1_OCTET_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

Protection protection_of(std::string_view p8_b64) {
    std::string der = qap::test::unb64(p8_b64);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto sig = qap::owned<X509_SIG_free>(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    Protection result;
    if (alg == nullptr) return result;
    result.scheme = OBJ_obj2nid(alg->algorithm);
    if (result.scheme == NID_pbes2) {
        auto pbe2 = qap::Pbe2ParamPtr(static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
        if (!pbe2) return result;
        result.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
        auto kdf = qap::Pbkdf2ParamPtr(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
        if (!kdf) return result;
        // An absent PRF means the default, hmacWithSHA1.
        result.prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
        result.salt = octets(kdf->salt->value.octet_string);
        result.iter = ASN1_INTEGER_get(kdf->iter);
    } else {
        auto pbe = qap::PbeParamPtr(static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
        if (!pbe) return result;
        result.salt = octets(pbe->salt);
        result.iter = ASN1_INTEGER_get(pbe->iter);
    }
    return result;
}

bool matches(EVP_PKEY* key, X509* cert) {
    return key != nullptr && EVP_PKEY_eq(key, X509_get0_pubkey(cert)) == 1;
}

class Material : public ::testing::Test {
  protected:
    void SetUp() override { qap::test::start_crypto(); }

    qap::CryptoPtr material(const Credential& cred) {
        return material(cred.p7, cred.p8, cred.salt);
    }
    qap::CryptoPtr material(const std::string& p7, const std::string& p8, const std::string& salt) {
        qap::CryptoPtr c;
        qap_crypto_create(ctx.get(), qap::out(c), p7.c_str(), p8.c_str(), salt.c_str());
        return c;
    }
    // A password key for `password` under a mode; the text is kept alive by the fixture.
    qap_Pk* key(const std::string& password, const char* mode) {
        passwords_.push_back(std::make_unique<std::string>(password));
        qap::PbePtr pbe;
        qap_pbe_create(ctx.get(), qap::out(pbe), mode);
        qap::PkPtr pk;
        guarded(ctx.get(), [&] {
            qap_pk_create(ctx.get(), qap::out(pk), passwords_.back()->c_str(),
                          qap::test::keystore_salt, pbe.get());
        });
        keys_.push_back(std::move(pk));
        return keys_.back().get();
    }
    int opens(qap_Crypto* c, qap_Pk* pk) {
        int flag = -1;
        EXPECT_EQ(guarded(ctx.get(), [&] { qap_crypto_iscorrectpwd(ctx.get(), c, &flag, pk); }), 0);
        return flag;
    }

    qap::test::LoggedCtx ctx;

  private:
    std::vector<std::unique_ptr<std::string>> passwords_;
    std::vector<qap::PkPtr> keys_;
};

// --- Decoding ---

struct DecodeCase {
    const char* why;
    int field;  // 0 salt, 1 p7, 2 p8
    std::string text;
    RecordedError expected;
};

std::string half(const std::string& b64) {
    std::string der = qap::test::unb64(b64);
    return qap::test::b64(der.substr(0, der.size() / 2));
}

std::string data_pkcs7() {
    auto p7 = qap::owned<PKCS7_free>(PKCS7_new());
    PKCS7_set_type(p7.get(), NID_pkcs7_data);
    return qap::test::b64(qap::test::der(p7.get(), i2d_PKCS7));
}

std::string unencrypted_key(EVP_PKEY* key) {
    auto info = qap::owned<PKCS8_PRIV_KEY_INFO_free>(EVP_PKEY2PKCS8(key));
    return qap::test::b64(qap::test::der(info.get(), i2d_PKCS8_PRIV_KEY_INFO));
}

TEST_F(Material, EveryDecodingFailureIsRaisedWithItsCodeAndMessage) {
    Credential cred = qap::test::make_credential(Scheme::legacy, "pw");
    const RecordedError bad_salt{QAP_ERR_B64, "qapbase.crypto._setcrypto", "Failed to decode salt",
                                 2};
    const RecordedError bad_p7{QAP_ERR_B64, "qapbase.crypto._setcrypto", "Failed to decode p7", 2};
    const RecordedError bad_p8{QAP_ERR_B64, "qapbase.crypto._setcrypto", "Failed to decode p8", 2};
    const RecordedError not_p7{QAP_ERR_UNKNOWN, "qapbase.crypto._extractp7certs",
                               "Failed to convert to P7 certificate", 2};
    const RecordedError no_chain{QAP_ERR_P7, "qapbase.crypto._setcrypto",
                                 "Failed to extract cert chain from p7", 2};
    const RecordedError not_p8{QAP_ERR_P8, "qapbase.crypto._setcrypto",
                               "Failed to extract p8 (privatekey)", 2};
    // signedData with its content missing: "30 0B 06 09 2A 86 48 86 F7 0D 01 07 02"
    const std::string empty_signed =
        qap::test::b64("\x30\x0B\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02");
    const DecodeCase cases[] = {
        {"empty salt", 0, "", bad_salt},
        {"salt not Base64", 0, "****", bad_salt},
        {"empty chain", 1, "", bad_p7},
        {"chain text cut short", 1, cred.p7.substr(0, cred.p7.size() - 1), bad_p7},
        {"chain DER cut in half", 1, half(cred.p7), not_p7},
        {"certificate instead of PKCS#7", 1,
         qap::test::b64(qap::test::der(cred.cert.get(), i2d_X509)), not_p7},
        {"text instead of DER", 1, qap::test::b64("hello"), not_p7},
        {"PKCS#7 of type data", 1, data_pkcs7(), no_chain},
        {"signedData without content", 1, empty_signed, no_chain},
        {"empty key", 2, "", bad_p8},
        {"key text corrupted", 2, "%" + cred.p8.substr(1), bad_p8},
        {"key DER cut in half", 2, half(cred.p8), not_p8},
        {"unencrypted key", 2, unencrypted_key(cred.key), not_p8},
    };
    for (const DecodeCase& c : cases) {
        std::string texts[] = {cred.salt, cred.p7, cred.p8};
        texts[c.field] = c.text;
        qap::CryptoPtr m = material(texts[1], texts[2], texts[0]);
        qap_Pk* pk = key("pw", nullptr);
        int flag = -1;
        EXPECT_EQ(
            guarded(ctx.get(), [&] { qap_crypto_iscorrectpwd(ctx.get(), m.get(), &flag, pk); }),
            c.expected.code)
            << c.why;
        EXPECT_EQ(head_error(ctx.get()), c.expected) << c.why;
        qap::StringPtr der;
        EXPECT_EQ(
            guarded(ctx.get(), [&] { qap_crypto_certificate(ctx.get(), m.get(), qap::out(der)); }),
            c.expected.code)
            << c.why;
        EXPECT_EQ(der, nullptr);
        EXPECT_EQ(guarded(ctx.get(), [&] { qap_crypto_serialnr(ctx.get(), m.get()); }),
                  c.expected.code)
            << c.why;

        // The name readers and the key match keep the error on the context instead of raising it.
        qap_ctx_err_clear(ctx.get());
        EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), m.get(), 100), std::nullopt) << c.why;
        EXPECT_EQ(head_error(ctx.get()), c.expected) << c.why;
        qap_ctx_err_clear(ctx.get());
        EXPECT_FALSE(qap_crypto_usercert_matches_request(ctx.get(), m.get(), nullptr)) << c.why;
        EXPECT_EQ(head_error(ctx.get()), c.expected) << c.why;
        qap_ctx_err_clear(ctx.get());
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(qap_crypto_rootcert_name(ctx.get(), nullptr, 100), std::nullopt);
}

// --- Opening the key ---

TEST_F(Material, TheKeysOwnSchemeDecidesWhichPasswordOpensIt) {
    const std::string typed = "Typed password 1";
    const std::string derived = qap::test::derived_passphrase(typed);
    const std::string salt = qap::test::unb64(qap::test::credential_salt);
    EVP_PKEY* k = qap::test::cached_key(0);
    const struct {
        const char* why;
        std::string p8;
        int opens;
        int pbe2;
    } cases[] = {
        {"legacy key under the typed password", qap::test::protect_legacy(k, typed, salt), 1, 0},
        {"legacy key under the derived passphrase", qap::test::protect_legacy(k, derived, salt), 0,
         0},
        {"PBES2 key under the derived passphrase", qap::test::protect_pbes2(k, derived, salt), 1,
         1},
        {"PBES2 key under the typed password", qap::test::protect_pbes2(k, typed, salt), 0, 1},
    };
    Credential cred = qap::test::make_credential(Scheme::legacy, typed);
    for (const auto& c : cases) {
        qap::CryptoPtr m = material(cred.p7, c.p8, cred.salt);
        // The keystore's mode plays no part in opening.
        for (const char* mode : {static_cast<const char*>(nullptr), "256/256", "1/3"}) {
            EXPECT_EQ(opens(m.get(), key(typed, mode)), c.opens)
                << c.why << " mode " << (mode ? mode : "legacy");
        }
        EXPECT_EQ(opens(m.get(), key("wrong", nullptr)), 0) << c.why;
        EXPECT_EQ(qap_crypto_ispbe2(m.get()), c.pbe2) << c.why;
    }
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing stale left for later calls
}

// --- Password change ---

TEST_F(Material, PasswordChangeProtectsTheSameKeyUnderTheNewSet) {
    const struct {
        Scheme from;
        const char* to_mode;
        int scheme, prf, cipher;
    } cases[] = {
        {Scheme::legacy, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_undef, NID_undef},
        {Scheme::legacy, "256/256", NID_pbes2, NID_hmacWithSHA256, NID_aes_256_cbc},
        {Scheme::legacy, "384/192", NID_pbes2, NID_hmacWithSHA384, NID_aes_192_cbc},
        {Scheme::pbes2, "1/3", NID_pbes2, NID_hmacWithSHA1, NID_des_ede3_cbc},
        {Scheme::pbes2, "224/128", NID_pbes2, NID_hmacWithSHA224, NID_aes_128_cbc},
        {Scheme::pbes2, "512/256", NID_pbes2, NID_hmacWithSHA512, NID_aes_256_cbc},
        {Scheme::pbes2, "", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_undef, NID_undef},
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.from == Scheme::legacy ? "legacy" : "pbes2") + " -> " +
                            (c.to_mode ? c.to_mode : "(none)");
        Credential cred = qap::test::make_credential(c.from, "old password");
        qap::CryptoPtr m = material(cred);
        qap_Pk* oldpk = key("old password", c.from == Scheme::legacy ? nullptr : "256/256");
        qap_Pk* newpk = key("new password", c.to_mode);
        int rc = -1;
        ASSERT_EQ(guarded(ctx.get(),
                          [&] { rc = qap_crypto_changepwd(ctx.get(), m.get(), oldpk, newpk); }),
                  0);
        ASSERT_EQ(rc, 1) << label;

        std::string p8(qap::view(qap_crypto_b64p8(m.get())));
        EXPECT_NE(p8, cred.p8) << label;
        bool pbe2 = c.scheme == NID_pbes2;
        EXPECT_EQ(protection_of(p8),
                  (Protection{c.scheme, c.prf, c.cipher, qap::test::unb64(cred.salt), 1024}))
            << label;
        std::string new_pwd = pbe2 ? qap::test::derived_passphrase("new password") : "new password";
        qap::EvpPkeyPtr opened = qap::test::open_protected(p8, new_pwd);
        EXPECT_TRUE(matches(opened.get(), cred.cert.get())) << label;
        EXPECT_EQ(opens(m.get(), newpk), 1) << label;
        EXPECT_EQ(opens(m.get(), oldpk), 0) << label;
        EXPECT_EQ(qap_crypto_ispbe2(m.get()), pbe2 ? 1 : 0) << label;
    }
}

TEST_F(Material, FailedPasswordChangeLeavesTheKeyAsItWas) {
    Credential cred = qap::test::make_credential(Scheme::legacy, "old password");
    qap::CryptoPtr m = material(cred);
    const struct {
        const char* why;
        const char* old_password;
        const char* new_mode;
    } cases[] = {
        {"old password wrong", "not it", "256/256"},
        {"new set without a cipher", "old password", "512"},
    };
    for (const auto& c : cases) {
        int rc = -1;
        qap_Pk* oldpk = key(c.old_password, nullptr);
        qap_Pk* newpk = key("new password", c.new_mode);
        EXPECT_EQ(guarded(ctx.get(),
                          [&] { rc = qap_crypto_changepwd(ctx.get(), m.get(), oldpk, newpk); }),
                  0);
        EXPECT_EQ(rc, 0) << c.why;
        EXPECT_EQ(qap::view(qap_crypto_b64p8(m.get())), cred.p8) << c.why;
        EXPECT_EQ(opens(m.get(), key("old password", nullptr)), 1) << c.why;
    }
}

// --- Exports ---

TEST_F(Material, CertificateChainAndPrivateKeyExports) {
    Credential cred = qap::test::make_credential(Scheme::pbes2, "pw");
    qap::CryptoPtr m = material(cred);
    qap::StringPtr cert, chain, pkey, none;
    int rc = -1, wrong = -1;
    ASSERT_EQ(guarded(ctx.get(),
                      [&] {
                          qap_crypto_certificate(ctx.get(), m.get(), qap::out(cert));
                          qap_crypto_chain(ctx.get(), m.get(), qap::out(chain));
                          rc = qap_crypto_privatekey(ctx.get(), m.get(), qap::out(pkey),
                                                     key("pw", nullptr));
                          wrong = qap_crypto_privatekey(ctx.get(), m.get(), qap::out(none),
                                                        key("pW", nullptr));
                      }),
              0);
    EXPECT_EQ(qap::view(cert.get()), qap::test::der(cred.cert.get(), i2d_X509));
    EXPECT_EQ(qap::view(chain.get()), qap::test::unb64(cred.p7));
    ASSERT_EQ(rc, 1);
    // Traditional form: RSAPrivateKey starts SEQUENCE { INTEGER version, INTEGER modulus ...},
    // where PKCS#8 would have an AlgorithmIdentifier SEQUENCE second.
    std::string_view der = qap::view(pkey.get());
    ASSERT_GT(der.size(), 8u);
    std::size_t version_at = (static_cast<unsigned char>(der[1]) & 0x80) ? 2 + (der[1] & 0x7F) : 2;
    EXPECT_EQ(der.substr(version_at, 3), std::string_view("\x02\x01\x00", 3));
    EXPECT_EQ(static_cast<unsigned char>(der[version_at + 3]), 0x02);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    qap::EvpPkeyPtr parsed(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(matches(parsed.get(), cred.cert.get()));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(none, nullptr);
    // The opened key's bytes stay in cleansing storage: no hand-over to an ordinary buffer.
    EXPECT_EQ(qap_str_valueasowner(pkey.get()), std::nullopt);
    EXPECT_EQ(qap::view(pkey.get()), der);
}

// The friendly name and local key identifier of one safe bag.
struct BagAttributes {
    bool has_friendly_name;
    std::string local_key_id;
};

BagAttributes attributes_of(PKCS12_SAFEBAG* bag) {
    qap::OpenSslTextPtr name(PKCS12_get_friendlyname(bag));
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    return {name != nullptr, id != nullptr ? octets(id->value.octet_string) : std::string()};
}

TEST_F(Material, Pkcs12ExportOpensWithThePasswordOfTheKeysSet) {
    const std::string typed = "p12 password";
    Credential cred = qap::test::make_credential(Scheme::legacy, typed);
    unsigned char sha1[20];
    unsigned int sha1_len = 0;
    X509_digest(cred.cert.get(), EVP_sha1(), sha1, &sha1_len);
    const std::string cert_hash(reinterpret_cast<char*>(sha1), sha1_len);
    const struct {
        const char* mode;
        std::string file_password;
        std::string other_password;
    } cases[] = {
        {nullptr, typed, qap::test::derived_passphrase(typed)},
        {"256/256", qap::test::derived_passphrase(typed), typed},
    };
    for (const auto& c : cases) {
        qap::CryptoPtr m = material(cred);
        qap::StringPtr file;
        int rc = -1;
        ASSERT_EQ(guarded(ctx.get(),
                          [&] {
                              rc = qap_crypto_p12(ctx.get(), m.get(), qap::out(file),
                                                  key(typed, c.mode));
                          }),
                  0);
        ASSERT_EQ(rc, 1);
        std::string_view der = qap::view(file.get());
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        auto p12 = qap::owned<PKCS12_free>(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(p12, nullptr);

        const ASN1_OCTET_STRING* mac = nullptr;
        const X509_ALGOR* mac_alg = nullptr;
        const ASN1_OCTET_STRING* mac_salt = nullptr;
        const ASN1_INTEGER* mac_iter = nullptr;
        PKCS12_get0_mac(&mac, &mac_alg, &mac_salt, &mac_iter, p12.get());
        const ASN1_OBJECT* md = nullptr;
        X509_ALGOR_get0(&md, nullptr, nullptr, mac_alg);
        EXPECT_EQ(OBJ_obj2nid(md), NID_sha1);
        EXPECT_EQ(ASN1_INTEGER_get(mac_iter), 2048);
        EXPECT_EQ(ASN1_STRING_length(mac_salt), 8);
        EXPECT_EQ(PKCS12_verify_mac(p12.get(), c.file_password.c_str(), -1), 1);
        EXPECT_EQ(PKCS12_verify_mac(p12.get(), c.other_password.c_str(), -1), 0);

        const std::optional<qap::test::P12Contents> opened =
            qap::test::open_p12(der, c.file_password);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(X509_cmp(opened->cert.get(), cred.cert.get()), 0);
        EXPECT_TRUE(matches(opened->key.get(), cred.cert.get()));
        ASSERT_EQ(sk_X509_num(opened->ca.get()), 2);
        EXPECT_EQ(X509_alias_get0(opened->cert.get(), nullptr), nullptr);

        // The bags: the key shrouded with triple DES, the certificates with 40-bit RC2, both at
        // 2048 iterations; no friendly name anywhere; the key and its certificate share the
        // certificate's SHA-1 hash as local key identifier.
        qap::Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
        ASSERT_EQ(sk_PKCS7_num(safes.get()), 2);
        int key_bags = 0, cert_bags = 0, with_id = 0;
        for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes.get(), i);
            qap::SafebagStackPtr bags;
            if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
                EXPECT_EQ(OBJ_obj2nid(safe->d.encrypted->enc_data->algorithm->algorithm),
                          NID_pbe_WithSHA1And40BitRC2_CBC);
                bags.reset(PKCS12_unpack_p7encdata(safe, c.file_password.c_str(), -1));
            } else {
                bags.reset(PKCS12_unpack_p7data(safe));
            }
            ASSERT_NE(bags, nullptr);
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
                PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
                BagAttributes attrs = attributes_of(bag);
                EXPECT_FALSE(attrs.has_friendly_name);
                if (!attrs.local_key_id.empty()) {
                    EXPECT_EQ(attrs.local_key_id, cert_hash);
                    ++with_id;
                }
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                    ++key_bags;
                    Protection prot = protection_of(qap::test::b64(
                        qap::test::der(PKCS12_SAFEBAG_get0_pkcs8(bag), i2d_X509_SIG)));
                    EXPECT_EQ(prot.scheme, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
                    EXPECT_EQ(prot.iter, 2048);
                } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_certBag) {
                    ++cert_bags;
                }
            }
        }
        EXPECT_EQ(key_bags, 1);
        EXPECT_EQ(cert_bags, 3);
        EXPECT_EQ(with_id, 2);
    }
    qap::CryptoPtr m = material(cred);
    qap::StringPtr none;
    int rc = -1;
    guarded(ctx.get(),
            [&] { rc = qap_crypto_p12(ctx.get(), m.get(), qap::out(none), key("bad", nullptr)); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(none, nullptr);
}

// --- Certificate fields ---

TEST_F(Material, SerialNumberAndValidityTexts) {
    const struct {
        std::int64_t serial;  // long has 32 bits on Windows
        const char* not_before;
        const char* not_after;
        const char* serial_text;
        const char* before_text;
        const char* after_text;
    } cases[] = {
        {0x1F4, "250131235959Z", "20510131235959Z", "500", "2025-01-31T23:59:59+10:00",
         "2051-01-31T23:59:59+10:00"},
        {std::int64_t{1} << 40, "991231235959Z", "491231235959Z", "1099511627776",
         "1999-12-31T23:59:59+10:00", "2049-12-31T23:59:59+10:00"},
        {7, "20200229000000Z", "500101000000Z", "7", "2020-02-29T00:00:00+10:00",
         "1950-01-01T00:00:00+10:00"},
    };
    for (const auto& c : cases) {
        qap::test::CredentialOptions options;
        options.issue = {c.serial, c.not_before, c.not_after};
        Credential cred = qap::test::make_credential(Scheme::legacy, "pw", options);
        qap::CryptoPtr m = material(cred);
        std::optional<std::string> serial, before, after;
        ASSERT_EQ(guarded(ctx.get(),
                          [&] {
                              serial = qap_crypto_serialnr(ctx.get(), m.get());
                              before = qap_crypto_notbefore(ctx.get(), m.get());
                              after = qap_crypto_notafter(ctx.get(), m.get());
                          }),
                  0);
        EXPECT_EQ(serial, c.serial_text);
        EXPECT_EQ(before, c.before_text);
        EXPECT_EQ(after, c.after_text);
    }
}

TEST_F(Material, NamesAreReadFromTheStoredPositions) {
    qap::test::CredentialOptions options;
    options.cn = "Zoë Müller";
    Credential cred = qap::test::make_credential(Scheme::legacy, "pw", options);
    const auto& pki = qap::test::TestPki::get();
    X509 *ee = cred.cert.get(), *inter = pki.intermediate(), *root = pki.root();
    const struct {
        const char* why;
        std::vector<X509*> chain;
        const char* user;
        const char* root;
    } cases[] = {
        {"end-entity, intermediate, root", {ee, inter, root}, "Zoë Müller", "Fennwick Root CA"},
        {"stored order, not sorted", {root, inter, ee}, "Fennwick Root CA", "Zoë Müller"},
        {"no root", {ee, inter}, "Zoë Müller", ""},
        {"one certificate", {ee}, "Zoë Müller", ""},
    };
    for (const auto& c : cases) {
        qap::CryptoPtr m =
            material(qap::test::b64(qap::test::pkcs7_der(c.chain)), cred.p8, cred.salt);
        EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), m.get(), 236), c.user) << c.why;
        EXPECT_EQ(qap_crypto_rootcert_name(ctx.get(), m.get(), 236), c.root) << c.why;
    }
    qap::CryptoPtr m = material(cred);
    EXPECT_EQ(qap_crypto_usercert_cuv(ctx.get(), m.get(), 236), "12345678901");
    EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), m.get(), 5), "Zoë");
    EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), m.get(), 4), "Zo");  // never half of "ë"
    EXPECT_EQ(qap_crypto_usercert_name(ctx.get(), m.get(), 1), "");
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
}

}  // namespace
