// Certificate requests for new and renewed credentials, read back by a DER walk and OpenSSL's own
// request and CMS verifiers.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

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

// --- A minimal DER reader, independent of OpenSSL ---

struct Tlv {
    // The whole identifier octet, class and constructed bits included, so a SEQUENCE reads as
    // 0x30.
    unsigned char tag;
    std::string_view content;
};

// Reads one element from the front of `der` and advances past it.
Tlv next(std::string_view& der) {
    // at() throws std::out_of_range when an index lies past the end, so a truncated header is not
    // read beyond the buffer.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der.at(i)); };
    unsigned char tag = byte(0);
    std::size_t len = byte(1), at = 2;
    // A set top bit means the long form: the low seven bits count the length bytes that follow,
    // most significant first. For 82 01 0A, count is 2, len becomes 0x010A = 266, and the content
    // starts at offset 4 instead of 2.
    if (len & 0x80) {
        std::size_t count = len & 0x7F;
        len = 0;
        for (std::size_t i = 0; i < count; ++i) len = (len << 8) | byte(2 + i);
        at += count;
    }
    Tlv tlv{tag, der.substr(at, len)};
    der.remove_prefix(at + len);
    return tlv;
}

// One subject attribute. The string tag is kept beside the value so that a change of encoding
// fails a comparison even when the text is the same.
struct Rdn {
    std::string oid;  // content bytes of the OBJECT IDENTIFIER
    unsigned char tag;
    std::string value;

    bool operator==(const Rdn&) const = default;
};

// Lets a failed comparison print readable entries. The identifier appears as its raw content bytes
// in decimal, so cn_oid prints as 85.4.3. and not as 2.5.4.3.
std::ostream& operator<<(std::ostream& os, const Rdn& r) {
    os << "{";
    for (unsigned char c : r.oid) os << static_cast<int>(c) << ".";
    return os << " tag " << static_cast<int>(r.tag) << " \"" << r.value << "\"}";
}

// The subject of a PKCS#10 request, entry by entry in encoded order.
std::vector<Rdn> subject_of(std::string_view request_der) {
    // next() advances the view it is given, so walking down means taking the content of an element
    // and reading from that in turn. request_der is a copy of the caller's view, which stays where
    // it was.
    std::string_view outer = next(request_der).content;  // CertificationRequest
    std::string_view info = next(outer).content;         // CertificationRequestInfo
    EXPECT_EQ(next(info).tag, 0x02);                     // version
    Tlv name = next(info);
    EXPECT_EQ(name.tag, 0x30);
    std::vector<Rdn> rdns;
    while (!name.content.empty()) {
        std::string_view set = next(name.content).content;
        std::string_view atv = next(set).content;
        Tlv oid = next(atv);
        Tlv value = next(atv);
        rdns.push_back({std::string(oid.content), value.tag, std::string(value.content)});
    }
    return rdns;
}

const std::string cn_oid = "\x55\x04\x03", dnq_oid = "\x55\x04\x2E", o_oid = "\x55\x04\x0A",
                  c_oid = "\x55\x04\x06";
constexpr unsigned char utf8 = 0x0C, printable = 0x13;

qap::X509ReqPtr parse_request(std::string_view der) {
    // d2i_X509_REQ moves the pointer it is given, hence a local one. Bytes that do not parse give
    // a null request, which callers have to check before use.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return qap::X509ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

// The value bytes of the business-number extension, with its criticality; "" when absent.
std::pair<std::string, int> cuv_extension(X509_REQ* req) {
    // X509_REQ_get_extensions builds a new stack that the caller must free; the holder does so
    // after the return value has been copied out of it.
    qap::X509ExtensionStackPtr exts(X509_REQ_get_extensions(req));
    EXPECT_EQ(sk_X509_EXTENSION_num(exts.get()), 1);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
        char oid[64];
        // The final 1 asks for dotted numbers even if OpenSSL knows a name for the identifier,
        // which keeps the comparison below independent of registered names.
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
        if (std::string(oid) != "1.2.36.1.333.1") continue;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        return {std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                            static_cast<std::size_t>(ASN1_STRING_length(data))),
                X509_EXTENSION_get_critical(ext)};
    }
    return {"", 0};
}

long public_exponent(EVP_PKEY* key) {
    BIGNUM* e = nullptr;
    // With e null on entry, OpenSSL allocates the number and the caller owns it. A failed lookup
    // leaves e null and gives -1, which no real exponent can equal.
    EVP_PKEY_get_bn_param(key, "e", &e);
    qap::BignumPtr held(e);
    return e != nullptr ? static_cast<long>(BN_get_word(e)) : -1;
}

class Request : public ::testing::Test {
  protected:
    void SetUp() override { qap::test::start_crypto(); }

    // Builds pk anew for `mode` and lends it out; the pointer is good until the next call of key()
    // or the end of the test.
    qap_Pk* key(const char* mode) {
        qap::PbePtr pbe;
        qap_pbe_create(ctx.get(), qap::out(pbe), mode);
        pk.reset();
        guarded(ctx.get(), [&] {
            qap_pk_create(ctx.get(), qap::out(pk), password.c_str(), qap::test::keystore_salt,
                          pbe.get());
        });
        return pk.get();
    }
    // The password that protects keys under `mode`.
    std::string protecting_password(const char* mode) {
        // A null or empty mode leaves the password as it is; another mode, such as "1/3" or
        // "256/256", protects the key under the passphrase derived from it.
        return mode != nullptr && *mode != '\0' ? qap::test::derived_passphrase(password)
                                                : password;
    }

    qap::test::LoggedCtx ctx;
    std::string password = "request password";
    qap::StringPtr salt = qap::make_string(qap::test::credential_salt);
    qap::PkPtr pk;
};

TEST_F(Request, NewRequestHasTheSubjectInOrderAndTheBusinessNumber) {
    const std::string cuv = "51824753556";
    // The rows fix how the type shapes the subject: "U" joins both names with a space and puts
    // them first, while "D" without a person starts with the qualifier "KRN". The unknown type "X"
    // is not refused: it still gives a signed request and a protected key, with an empty subject.
    // The accented names check that UTF-8 text arrives unchanged.
    const struct {
        const char* type;
        const char* name1;
        const char* name2;
        const char* person;
        int keylen;
        const char* mode;
        std::vector<Rdn> subject;
    } cases[] = {
        {"U",
         "Jane",
         "Citizen",
         "77",
         2048,
         nullptr,
         {{cn_oid, utf8, "Jane Citizen"},
          {dnq_oid, printable, "77"},
          {o_oid, utf8, cuv},
          {c_oid, printable, "AU"}}},
        {"D",
         "Front Desk",
         "",
         "",
         1024,
         "256/256",
         {{dnq_oid, printable, "KRN"},
          {cn_oid, utf8, "Front Desk"},
          {o_oid, utf8, cuv},
          {c_oid, printable, "AU"}}},
        {"U",
         "Zoë",
         "Müller",
         "8",
         1024,
         "1/3",
         {{cn_oid, utf8, "Zoë Müller"},
          {dnq_oid, printable, "8"},
          {o_oid, utf8, cuv},
          {c_oid, printable, "AU"}}},
        {"X", "Nobody", "", "", 1024, nullptr, {}},
    };
    for (const auto& c : cases) {
        qap_String* p10 = nullptr;
        qap_String* p8 = nullptr;
        qap_str_create(&p10, "previous request", 1);  // replaced, not leaked
        int rc = -1;
        qap_Pk* pk_for = key(c.mode);
        ASSERT_EQ(guarded(ctx.get(),
                          [&] {
                              rc = qap_crypto_generateP10new(
                                  ctx.get(), c.keylen, c.type, cuv.c_str(), c.name1, c.name2,
                                  c.person, pk_for, salt.get(), &p10, &p8);
                          }),
                  0);
        // Ownership is taken before the next assertion, because a failed ASSERT returns from the
        // test at once and would leave both strings behind.
        qap::StringPtr request(p10), protected_key(p8);
        ASSERT_EQ(rc, 1) << c.type << " " << c.name1;
        std::string der = qap::test::unb64(qap::view(request.get()));
        EXPECT_EQ(subject_of(der), c.subject) << c.type << " " << c.name1;

        qap::X509ReqPtr req = parse_request(der);
        ASSERT_NE(req, nullptr);
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
        EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
        EXPECT_EQ(EVP_PKEY_get_bits(pub), c.keylen);
        EXPECT_EQ(public_exponent(pub), 65537);
        // The extension's octets are themselves DER: tag 0x16 for an IA5String, length 0x0b for
        // the 11 digits, then the digits. The 0 means not critical.
        EXPECT_EQ(cuv_extension(req.get()), std::make_pair("\x16\x0b" + cuv, 0));

        // Opening the protected key and comparing it with the request's public key shows that both
        // outputs come from the same pair.
        qap::EvpPkeyPtr opened =
            qap::test::open_protected(qap::view(protected_key.get()), protecting_password(c.mode));
        ASSERT_NE(opened, nullptr) << c.type << " " << c.name1;
        EXPECT_EQ(EVP_PKEY_eq(opened.get(), pub), 1);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Request, FailingStepsReturnZero) {
    // The request is made before the private key is protected. A size of 0 stops the call with
    // nothing delivered, while a bad salt or mode fails later, so p10 is set although the result
    // is 0. Callers must go by the return value, not by p10.
    const struct {
        const char* why;
        int keylen;
        const char* mode;
        const char* salt_text;
        bool request_made;
    } cases[] = {
        {"key size refused", 0, nullptr, qap::test::credential_salt, false},
        {"salt not Base64", 1024, nullptr, "not base64", true},
        {"PBE2 set without a cipher", 1024, "512", qap::test::credential_salt, true},
    };
    for (const auto& c : cases) {
        qap::StringPtr bad_salt = qap::make_string(c.salt_text);
        qap_String* p10 = nullptr;
        qap_String* p8 = nullptr;
        int rc = -1;
        qap_Pk* pk_for = key(c.mode);
        EXPECT_EQ(guarded(ctx.get(),
                          [&] {
                              rc = qap_crypto_generateP10new(ctx.get(), c.keylen, "D", "1", "Desk",
                                                             "", "", pk_for, bad_salt.get(), &p10,
                                                             &p8);
                          }),
                  0);
        qap::StringPtr request(p10), protected_key(p8);
        EXPECT_EQ(rc, 0) << c.why;
        EXPECT_EQ(request != nullptr, c.request_made) << c.why;
        EXPECT_EQ(protected_key, nullptr) << c.why;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

class Renewal : public Request {
  protected:
    // Current material, decoded by a password check as the callers do.
    qap::CryptoPtr current(const Credential& cred, const char* mode) {
        qap::CryptoPtr m;
        qap_crypto_create(ctx.get(), qap::out(m), cred.p7.c_str(), cred.p8.c_str(),
                          cred.salt.c_str());
        int flag = 0;
        // key() also sets the pk member that renew() passes on, so current() has to run before
        // renew().
        qap_Pk* pk_for = key(mode);
        guarded(ctx.get(), [&] { qap_crypto_iscorrectpwd(ctx.get(), m.get(), &flag, pk_for); });
        EXPECT_EQ(flag, 1);
        return m;
    }

    int renew(qap_Crypto* m, qap::StringPtr& request, qap::StringPtr& protected_key) {
        qap_String* p10 = nullptr;
        qap_String* p8 = nullptr;
        int rc = -1;
        EXPECT_EQ(guarded(ctx.get(),
                          [&] {
                              rc = qap_crypto_generateP10(ctx.get(), 1024, m, pk.get(), salt.get(),
                                                          &p10, &p8);
                          }),
                  0);
        request.reset(p10);
        protected_key.reset(p8);
        return rc;
    }
};

TEST_F(Renewal, RequestIsSignedWithTheCurrentCredential) {
    // The cast gives both pairs the type std::pair<Scheme, const char*>; a bare nullptr would
    // deduce another type and the list would not compile.
    for (auto [scheme, mode] : {std::pair{Scheme::legacy, static_cast<const char*>(nullptr)},
                                std::pair{Scheme::pbes2, "256/256"}}) {
        Credential cred = qap::test::make_credential(scheme, password);
        qap::CryptoPtr m = current(cred, mode);
        qap::StringPtr request, protected_key;
        ASSERT_EQ(renew(m.get(), request, protected_key), 1);

        const std::optional<qap::test::VerifiedCms> verified =
            qap::test::verify_cms(qap::view(request.get()));
        ASSERT_TRUE(verified.has_value());
        EXPECT_EQ(X509_cmp(verified->signer.get(), cred.cert.get()), 0);
        EXPECT_EQ(verified->certificates, 3);

        qap::X509ReqPtr req = parse_request(verified->content);
        ASSERT_NE(req, nullptr);
        EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
        // A renewal's inner request is signed with SHA-1, unlike a new request, which the test
        // above expects to use SHA-256.
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha1WithRSAEncryption);
        EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(req.get()),
                                X509_get_subject_name(cred.cert.get())),
                  0);
        // The prefix has a literal of its own because a hex escape takes in the hex digits after
        // it: "\x0b1" would be read as one escape.
        EXPECT_EQ(cuv_extension(req.get()),
                  std::make_pair(std::string("\x16\x0b") + "12345678901", 0));
        EXPECT_EQ(EVP_PKEY_eq(pub, cred.key), 0);  // a new key pair

        qap::EvpPkeyPtr opened =
            qap::test::open_protected(qap::view(protected_key.get()), protecting_password(mode));
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(opened.get(), pub), 1);
    }
}

TEST_F(Renewal, PasswordThatDoesNotOpenTheCurrentKeyFails) {
    Credential cred = qap::test::make_credential(Scheme::legacy, password);
    qap::CryptoPtr m = current(cred, nullptr);
    std::string wrong = "not the password";
    // The material was decoded with the right password first; swapping the password only now makes
    // the renewal fail at opening the current key.
    qap_pk_rpwd_set(pk.get(), wrong.c_str());
    qap::StringPtr request, protected_key;
    EXPECT_EQ(renew(m.get(), request, protected_key), 0);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(protected_key, nullptr);
    // A wrong password is an ordinary outcome, told by the 0 and the null outputs, and not
    // recorded as an error on the context.
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);
}

// A certificate issued for another key than the request's must be told apart, for a plain request
// and for one wrapped in a renewal signature, so that such a certificate is never stored beside a
// key it does not belong to.
TEST_F(Renewal, IssuedCertificateMatchesOnlyTheRequestedKey) {
    Credential cred = qap::test::make_credential(Scheme::legacy, password);
    qap::CryptoPtr m = current(cred, nullptr);
    // Name and number are the same in each request, so only the key can make the answers below
    // differ. The returned string lives to the end of the full expression, long enough for the
    // .get() in the calls.
    auto request_for = [](EVP_PKEY* key) {
        return qap::make_string(
            qap::test::b64(qap::test::make_request(key, "Jane Citizen", "12345678901")));
    };
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), m.get(), request_for(cred.key).get()),
              1);
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), m.get(),
                                                  request_for(qap::test::cached_key(1)).get()),
              0);
    auto garbage = qap::make_string("bm90IGEgcmVxdWVzdA==");
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), m.get(), garbage.get()), 0);
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), nullptr, garbage.get()), 0);

    qap::StringPtr wrapped, protected_key;
    ASSERT_EQ(renew(m.get(), wrapped, protected_key), 1);
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), m.get(), wrapped.get()),
              0);  // new key

    std::string der = qap::test::unb64(qap::view(wrapped.get()));
    // The memory BIO reads der in place, so der must stay alive and unchanged while bio is in use.
    auto bio = qap::owned<BIO_free_all>(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    qap::CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
    ASSERT_NE(cms, nullptr);
    ASN1_OCTET_STRING* inner = *CMS_get0_content(cms.get());
    std::string p10(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner)),
                    static_cast<std::size_t>(ASN1_STRING_length(inner)));
    // Issues a certificate for the inner request, and so for the new key. Joined with the new
    // protected key, it forms the material that a finished renewal would have, under the same salt
    // that renew() used.
    std::string chain = qap::test::TestPki::get().issue(p10);
    qap::CryptoPtr renewed;
    qap_crypto_create(ctx.get(), qap::out(renewed), chain.c_str(),
                      std::string(qap::view(protected_key.get())).c_str(),
                      qap::test::credential_salt);
    EXPECT_EQ(qap_crypto_usercert_matches_request(ctx.get(), renewed.get(), wrapped.get()), 1);
    EXPECT_EQ(
        qap_crypto_usercert_matches_request(ctx.get(), renewed.get(), request_for(cred.key).get()),
        0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
