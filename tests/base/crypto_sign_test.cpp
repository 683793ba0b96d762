// CMS signatures made with a credential's key, verified by OpenSSL's own verifier against the test
// root.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <string>

#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "tests/support/error_model.h"
#include "tests/support/judges.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::Credential;
using qap::test::guarded;
using qap::test::Scheme;

// A CMS structure from the Base64 text a signature or renewal request is delivered as.
qap::CmsPtr parse_cms(std::string_view b64) {
    std::string der = qap::test::unb64(b64);
    // The memory BIO reads der in place, so der has to live until parsing is done. The parsed
    // structure holds its own copies and outlives both.
    auto bio = qap::owned<BIO_free_all>(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    return qap::CmsPtr(d2i_CMS_bio(bio.get(), nullptr));
}

class Sign : public ::testing::Test {
  protected:
    void SetUp() override { qap::test::start_crypto(); }

    // Material and a password key for it, decoded by a password check as the callers do.
    void prepare(const Credential& cred, const char* mode) {
        pk.reset();
        material.reset();
        qap_crypto_create(ctx.get(), qap::out(material), cred.p7.c_str(), cred.p8.c_str(),
                          cred.salt.c_str());
        qap::PbePtr pbe;
        qap_pbe_create(ctx.get(), qap::out(pbe), mode);
        int flag = 0;
        // A failed ASSERT here returns from prepare() only; the calling test runs on.
        ASSERT_EQ(guarded(ctx.get(),
                          [&] {
                              // The key has to exist before the check can use it. sign() works on
                              // the key and material left here, so prepare() must run first.
                              qap_pk_create(ctx.get(), qap::out(pk), password.c_str(),
                                            qap::test::keystore_salt, pbe.get());
                              qap_crypto_iscorrectpwd(ctx.get(), material.get(), &flag, pk.get());
                          }),
                  0);
    }

    // The length goes along with the pointer, so NUL bytes in the data count like others. EXPECT
    // is used because ASSERT cannot return from a function that gives a value.
    qap::StringPtr sign(std::string_view data) {
        qap::StringPtr result;
        EXPECT_EQ(guarded(ctx.get(),
                          [&] {
                              result = qap_crypto_sign(ctx.get(), material.get(), pk.get(),
                                                       data.data(), data.size());
                          }),
                  0);
        return result;
    }

    // Declared first and so destroyed last, after the material and key that were made with it.
    qap::test::LoggedCtx ctx;
    std::string password = "signing password";
    qap::CryptoPtr material;
    qap::PkPtr pk;
};

TEST_F(Sign, SignatureVerifiesAndEmbedsTheDataUnchanged) {
    // The pattern repeats every 251 bytes, out of step with power-of-two block sizes: byte 256 is
    // 5, not 0. A lost or swapped block would therefore change the content.
    std::string two_kb;
    for (int i = 0; i < 2048; ++i) two_kb += static_cast<char>(i % 251);
    // The lone newlines would come back altered if the signer turned them into CRLF as for text,
    // and the explicit length of 11 keeps the bytes after the NUL.
    const struct {
        Scheme scheme;
        const char* mode;
        std::string data;
    } cases[] = {
        {Scheme::legacy, nullptr, "line one\nline two\n\nend"},
        {Scheme::pbes2, "256/256", std::string("bin\0ary\r\n\x80\xff", 11)},
        {Scheme::pbes2, "256/256", two_kb},
    };
    for (const auto& c : cases) {
        Credential cred = qap::test::make_credential(c.scheme, password);
        prepare(cred, c.mode);
        qap::StringPtr b64 = sign(c.data);
        ASSERT_NE(b64, nullptr);
        std::string_view text = qap::view(b64.get());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos);

        const std::optional<qap::test::VerifiedCms> verified = qap::test::verify_cms(text);
        ASSERT_TRUE(verified.has_value());
        EXPECT_EQ(verified->content, c.data);
        EXPECT_EQ(verified->certificates, 3);

        qap::CmsPtr cms = parse_cms(text);
        ASSERT_NE(cms, nullptr);

        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 1);
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
        EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, cred.cert.get()), 0);
        ASN1_OCTET_STRING* keyid = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        ASSERT_EQ(CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial), 1);
        EXPECT_EQ(keyid, nullptr);  // issuer and serial number identify the signer
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
        EXPECT_EQ(OBJ_obj2nid(digest->algorithm), NID_sha256);
        // The lookup gives an attribute's position, or a negative number when it is absent; the -1
        // starts the search at the beginning. Capabilities must be absent, while the three below
        // must be present, where position 0 counts as found.
        EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_SMIMECapabilities, -1), 0);
        for (int nid : {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest}) {
            EXPECT_GE(CMS_signed_get_attr_by_NID(si, nid, -1), 0) << OBJ_nid2sn(nid);
        }
    }
}

TEST_F(Sign, WrongPasswordGivesNoSignatureAndNoError) {
    Credential cred = qap::test::make_credential(Scheme::pbes2, password);
    prepare(cred, "256/256");
    // Differs from the right password only in the case of the first letter, and is set after the
    // material has been decoded.
    std::string wrong = "Signing password";
    qap_pk_rpwd_set(pk.get(), wrong.c_str());
    EXPECT_EQ(sign("data"), nullptr);
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Sign, OpenedKeySignsWithTheGivenChain) {
    Credential cred = qap::test::make_credential(Scheme::legacy, password);
    const auto& pki = qap::test::TestPki::get();
    // sk_X509_push takes no reference of its own, so the intermediate still belongs to pki.
    qap::X509BorrowedStackPtr extra(sk_X509_new_null());
    sk_X509_push(extra.get(), pki.intermediate());
    qap::StringPtr b64 = qap::cms_sign(ctx.get(), cred.key, cred.cert.get(), extra.get(), "x\ny");
    ASSERT_NE(b64, nullptr);
    const std::optional<qap::test::VerifiedCms> verified =
        qap::test::verify_cms(qap::view(b64.get()));
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->content, "x\ny");
    // The signing certificate and the one intermediate passed in, with nothing added.
    EXPECT_EQ(verified->certificates, 2);
    EXPECT_EQ(qap::cms_sign(ctx.get(), qap::test::cached_key(1), cred.cert.get(), nullptr, "x"),
              nullptr);  // a key that does not belong to the certificate
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
