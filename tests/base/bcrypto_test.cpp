// Base64, MD5, the integrity HMAC, the passphrase derivation and the random helpers, judged against
// published vectors and OpenSSL's own primitives.
#include "base/crypto/bcrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <string>

#include "base/core/random.h"
#include "base/err/errdef.h"
#include "tests/support/error_model.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::guarded;
using qap::test::head_error;
using qap::test::RecordedError;

// Gives two lower-case digits for each byte, high half first: 0xAB becomes "ab". The loop variable
// is unsigned because a negative char would index outside the digit table.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Copies the view with its length, so zero bytes inside survive. A temporary result lives until
// the end of the full expression, which is long enough for the calls that take its pointer.
qap::StringPtr bytes(std::string_view b) {
    qap::StringPtr s;
    qap_str_create(qap::out(s), std::string(b), 0);
    return s;
}

// Each test gets a context of its own, so an error recorded in one test is not seen by another.
// The crypto set-up runs before each test body.
class Crypto : public ::testing::Test {
  protected:
    void SetUp() override { qap::test::start_crypto(); }
    qap::test::LoggedCtx ctx;
};

// --- Base64 ---

TEST_F(Crypto, Base64RoundTripsTheRfc4648Vectors) {
    // The lengths cover the three endings of a Base64 text: one byte left over gives two "=", two
    // bytes give one, and a whole group gives none.
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    };
    for (const auto& [plain, text] : vectors) {
        qap::StringPtr encoded, decoded;
        EXPECT_EQ(qap_base64encode(ctx.get(), qap::out(encoded), bytes(plain).get()), 0);
        EXPECT_EQ(qap::view(encoded.get()), text);
        EXPECT_EQ(qap_base64decode(ctx.get(), qap::out(decoded), bytes(text).get()), 0);
        EXPECT_EQ(qap::view(decoded.get()), plain);
    }
}

TEST_F(Crypto, Base64OfLongAndBinaryInputIsOneLineAndExact) {
    std::string data;
    // Since 131 is odd, any 256 consecutive steps produce every byte value once. The length is
    // 24583, one more than a multiple of 3, so the long text also ends in padding.
    for (int i = 0; i < 3 * 8192 + 7; ++i) data += static_cast<char>((i * 131) & 0xFF);
    // Sixty bytes already give 80 characters, more than the 64 after which common encoders break
    // the line, so even the short case would show a line break.
    for (std::size_t len : {std::size_t{60}, data.size()}) {
        std::string_view in(data.data(), len);
        qap::StringPtr encoded, decoded;
        ASSERT_EQ(qap_base64encode_array(ctx.get(), qap::out(encoded), in.data(), in.size()), 0);
        EXPECT_EQ(qap::view(encoded.get()), qap::test::b64(in));
        EXPECT_EQ(qap::view(encoded.get()).find('\n'), std::string_view::npos);
        ASSERT_EQ(qap_base64decode(ctx.get(), qap::out(decoded), encoded.get()), 0);
        EXPECT_EQ(qap::view(decoded.get()), in);
    }
    qap::StringPtr sixty;
    qap_base64encode_array(ctx.get(), qap::out(sixty), data.data(), 60);
    // 60 bytes are 20 groups of 3, and each group becomes 4 characters.
    EXPECT_EQ(qap_str_len(sixty.get()), 80u);
}

TEST_F(Crypto, Base64DecoderRefusesTruncatedAndCorruptedText) {
    // The text is a std::string because the last case holds a zero byte and needs its length of 9
    // given; as a plain literal it would end after "Zm9v" and be valid.
    const struct {
        std::string text;
        const char* why;
    } bad[] = {
        {"", "empty"},
        {" \r\n\t", "only white space"},
        {"Zm9", "last group truncated"},
        {"Zm9vY", "one character after a whole group"},
        {"Zm9v!A==", "character outside the alphabet"},
        {"Zm9-", "URL-safe alphabet"},
        {"Z===", "padding where data must be"},
        {"====", "padding only"},
        {"Zg=", "padding cut short"},
        {"Zm=v", "data after padding in a group"},
        {"Zg==Zg==", "a group after a padded group"},
        {std::string("Zm9v\0YmFy", 9), "zero byte inside"},
    };
    for (const auto& c : bad) {
        qap::StringPtr out;
        EXPECT_EQ(qap_base64decode_array(ctx.get(), qap::out(out), c.text.data(), c.text.size()),
                  QAP_ERR_UNKNOWN)
            << c.why;
        // A refused text must leave the output empty, with no partly decoded bytes, even where the
        // first group was good.
        EXPECT_EQ(out, nullptr) << c.why;
    }
    EXPECT_EQ(qap_ctx_err(ctx.get()), nullptr);  // reported by code, never raised
}

TEST_F(Crypto, Base64DecoderSkipsWhiteSpaceBetweenGroups) {
    // Covers white space between groups, after the last one and before the first.
    for (const char* text : {"Zm9v\nYmFy", "Zm9vYmFy\r\n", " Zm9v YmFy "}) {
        qap::StringPtr out;
        ASSERT_EQ(qap_base64decode(ctx.get(), qap::out(out), bytes(text).get()), 0) << text;
        EXPECT_EQ(qap::view(out.get()), "foobar");
    }
}

TEST_F(Crypto, Base64ArrayFormsReadOnlyTheSpanAndEncoderFlagsText) {
    const char text[] = "YWJjZGVm";
    qap::StringPtr decoded;
    // The first 4 characters decode to "abc". Reading past the given length would bring in the
    // second group and add "def".
    ASSERT_EQ(qap_base64decode_array(ctx.get(), qap::out(decoded), text, 4), 0);
    EXPECT_EQ(qap::view(decoded.get()), "abc");

    qap::StringPtr plain, flagged, nothing;
    // The explicit length keeps the zero byte: the bytes 61 00 62 must encode to "YQBi", which
    // shows that the encoder does not stop at the zero.
    auto input = bytes(std::string("a\0b", 3));
    ASSERT_EQ(qap_base64encode2(ctx.get(), qap::out(plain), input.get(), 0), 0);
    // The last argument decides whether the result is marked as a C string, which the two checks
    // on qap_str_iscstr compare.
    ASSERT_EQ(qap_base64encode2(ctx.get(), qap::out(flagged), input.get(), 1), 0);
    EXPECT_EQ(qap::view(flagged.get()), "YQBi");
    EXPECT_EQ(qap_str_iscstr(plain.get()), 0);
    EXPECT_EQ(qap_str_iscstr(flagged.get()), 1);
    // Empty input is an error for the encoder too, not an empty text.
    EXPECT_EQ(qap_base64encode_array(ctx.get(), qap::out(nothing), "", 0), QAP_ERR_UNKNOWN);
    EXPECT_EQ(nothing, nullptr);
}

// --- MD5 ---

TEST_F(Crypto, Md5MatchesRfc1321) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (const auto& [data, digest] : vectors) {
        // With 1 as the last argument the digest comes as upper-case hexadecimal text, with 0 as
        // its raw bytes.
        EXPECT_EQ(qap_md5(ctx.get(), data, std::strlen(data), 1), digest);
        std::string raw = qap_md5(ctx.get(), data, std::strlen(data), 0);
        std::string lower = digest;
        // The cast matters because tolower is defined only for unsigned char values and EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex(raw), lower);
    }
}

// --- Integrity HMAC ---

// The HMAC as the keystore format defines it, computed here from OpenSSL's primitives.
std::string reference_hmac(std::string_view value, std::string_view salt) {
    // The salt goes into the key derivation and the value is the message of the HMAC. The
    // derivation runs 1024 rounds and gives 20 bytes, the size of a SHA-1 digest.
    unsigned char key[20];
    EXPECT_EQ(PKCS12_key_gen_utf8(
                  "Q", 1, reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())),
                  static_cast<int>(salt.size()), PKCS12_MAC_ID, 1024, 20, key, EVP_sha1()),
              1);
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key, 20, reinterpret_cast<const unsigned char*>(value.data()), value.size(),
         mac, &len);
    // Built with the length, because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char*>(mac), len);
}

TEST_F(Crypto, IntegrityHmacIsPkcs12KeyedHmacSha1) {
    // The second case has zero bytes in both value and salt, so code that measured either as a C
    // string would give another result. The third shows that an empty value is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"UT-1JaneCitizen12345678901Jane Citizen Pty Ltd77500", "keystore-salt-20byte"},
        {std::string("\0value\0", 7), std::string("s\0lt", 4)},
        {"", "x"},
    };
    for (const auto& [value, salt] : cases) {
        qap::StringPtr mac;
        ASSERT_EQ(qap_generatehmac(ctx.get(), qap::out(mac), bytes(value).get(), bytes(salt).get()),
                  0);
        EXPECT_EQ(qap_str_len(mac.get()), 20u);
        EXPECT_EQ(qap::view(mac.get()), reference_hmac(value, salt));
    }
    // The value is the same for both, so the difference can come only from the salt.
    qap::StringPtr a, b;
    qap_generatehmac(ctx.get(), qap::out(a), bytes("v").get(), bytes("salt-one").get());
    qap_generatehmac(ctx.get(), qap::out(b), bytes("v").get(), bytes("salt-two").get());
    EXPECT_NE(qap::view(a.get()), qap::view(b.get()));
}

// --- Passphrase derivation ---

std::string kdf_hex(qap_Ctx* ctx, const char* password, std::string_view salt, int iter, int len,
                    int prf) {
    // Runs the derivation with raised errors caught and returns its bytes as hexadecimal. If it
    // raises, the text stays empty, so the caller's comparison fails as well as the check on the
    // code.
    std::string b64;
    EXPECT_EQ(
        guarded(
            ctx,
            [&] { b64 = qap_crypto_kdf(ctx, password, bytes(salt).get(), iter, len, prf).view(); }),
        0);
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    return hex(qap::test::unb64(b64));
}

TEST_F(Crypto, KdfMatchesPublishedPbkdf2Vectors) {
    // The length counts bytes, so 20 stands for 40 hexadecimal digits in the expected text. The
    // vectors of 40 and 64 bytes need more than one 32-byte SHA-256 block, which tests how blocks
    // are joined.
    const struct {
        const char* password;
        const char* salt;
        int iter;
        int len;
        int prf;
        const char* expected;
    } vectors[] = {
        // RFC 6070 (HMAC-SHA-1)
        {"password", "salt", 1, 20, 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        // RFC 7914, section 11 (HMAC-SHA-256)
        {"passwd", "salt", 1, 64, 256,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39"
         "d77ef317c71b845b1e30bd509112041d3a19783"},
        // widely published PBKDF2-HMAC-SHA-256 vectors
        {"password", "salt", 2, 32, 256,
         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 32, 256,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40, 256,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        // an empty password is accepted here
        {"", "salt", 1, 32, 256,
         "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(kdf_hex(ctx.get(), v.password, v.salt, v.iter, v.len, v.prf), v.expected)
            << v.password << " " << v.iter;
    }
}

TEST_F(Crypto, KdfPrfIdentifiersSelectTheirDigests) {
    // The identifier is the digest's size in bits, except that 1 selects SHA-1.
    const std::pair<int, const EVP_MD*> prfs[] = {
        {1, EVP_sha1()},     {224, EVP_sha224()}, {256, EVP_sha256()},
        {384, EVP_sha384()}, {512, EVP_sha512()},
    };
    for (const auto& [prf, md] : prfs) {
        // 50 bytes are more than one block for all of these digests but SHA-512, whose 64-byte
        // block is cut short instead, so both joining and truncation are compared.
        unsigned char expected[50];
        PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const unsigned char*>("NaCl"), 4, 7, md, 50,
                          expected);
        EXPECT_EQ(kdf_hex(ctx.get(), "pw", "NaCl", 7, 50, prf),
                  hex(std::string_view(reinterpret_cast<char*>(expected), 50)))
            << prf;
    }
}

TEST_F(Crypto, KdfTextLengthFollowsOutputLength) {
    // 50 bytes are 16 groups and 2 bytes over, giving 17 * 4 = 68 characters with a single "=" at
    // index 67. 48 bytes are exactly 16 groups, giving 64 characters without padding.
    std::string fifty, fortyeight;
    guarded(ctx.get(), [&] {
        fifty = qap_crypto_kdf(ctx.get(), "pw", bytes("salt").get(), 10, 50, 256).view();
        fortyeight = qap_crypto_kdf(ctx.get(), "pw", bytes("salt").get(), 10, 48, 256).view();
    });
    EXPECT_EQ(fifty.size(), 68u);
    EXPECT_EQ(fifty.find('='), 67u);
    EXPECT_EQ(fortyeight.size(), 64u);
    EXPECT_EQ(fortyeight.find('='), std::string::npos);
}

TEST_F(Crypto, KdfFailuresAreRaisedWithTheirMessages) {
    // The first two cases have a valid count and a bad identifier, the third a valid identifier
    // and a count of 0, so each message has one possible cause.
    const struct {
        int iter;
        int prf;
        const char* msg;
    } cases[] = {
        {1, 2, "Invalid prfid."},
        {1, 0, "Invalid prfid."},
        {0, 256, "Failed to generate derived passphrase."},
    };
    for (const auto& c : cases) {
        // The error leaves the lambda before the assignment takes place, so the marker text must
        // survive.
        std::string result = "untouched";
        int rc = guarded(ctx.get(), [&] {
            result = qap_crypto_kdf(ctx.get(), "pw", bytes("salt").get(), c.iter, 50, c.prf).view();
        });
        EXPECT_EQ(rc, QAP_ERR_CRYPTO);
        EXPECT_EQ(result, "untouched");
        EXPECT_EQ(head_error(ctx.get()),
                  (RecordedError{QAP_ERR_CRYPTO, "qapbase.crypto.qap_crypto_kdf", c.msg, 2}));
    }
}

// --- Random helpers ---

TEST_F(Crypto, GuidsAndSaltsHaveTheirShapes) {
    // Fixes the 8-4-4-4-12 grouping in lower case but not the version digits, so it judges the
    // shape alone.
    const std::regex guid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    std::optional<std::string> g1 = qap_new_pseudo_guid(nullptr), g2 = qap_new_pseudo_guid(nullptr);
    ASSERT_TRUE(g1 && g2);
    EXPECT_TRUE(std::regex_match(*g1, guid)) << *g1;
    EXPECT_NE(*g1, *g2);

    std::optional<std::string> s1 = qap_new_salt(nullptr), s2 = qap_new_salt(nullptr);
    ASSERT_TRUE(s1 && s2);
    // 20 bytes are 6 groups and 2 bytes over, so the text has 7 * 4 = 28 characters and its only
    // "=" is the last one, at index 27.
    EXPECT_EQ(s1->size(), 28u);
    EXPECT_EQ(s1->find('='), 27u);
    EXPECT_EQ(qap::test::unb64(*s1).size(), 20u);
    EXPECT_NE(*s1, *s2);
}

}  // namespace
