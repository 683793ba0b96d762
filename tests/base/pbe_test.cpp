// PBE parameter sets: how a mode text becomes a set and its canonical text.
#include "base/crypto/pbe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: the mode text and what the set must report after parsing it. The digest alone decides
// between PBE2 and legacy, so enc can be non-zero while str is absent, as with "md5/aes128".
struct ModeCase {
    const char* mode;
    int hmac;
    int enc;
    const char* str;  // nullptr: absent
    const char* why;
};

const ModeCase modes[] = {
    {"sha256/aes256", 256, 256, "256/256", "names"},
    {"SHA1/3DES", 1, 3, "1/3", "case-insensitive"},
    {"sha512", 512, 0, "512", "PBE2 without a cipher"},
    {"md5/aes128", 0, 128, nullptr, "unknown digest: legacy, cipher kept but unused"},
    {"256/256", 256, 256, "256/256", "canonical form reads back as itself"},
    {"512/128", 512, 128, "512/128", "digits"},
    {"SHA256-foo/AES256-bar", 256, 256, "256/256", "trailing text ignored"},
    {"sha384/aes192", 384, 192, "384/192", "names"},
    {"224/rc4", 224, 0, "224", "unknown cipher"},
    {"1/3", 1, 3, "1/3", "digits"},
    {"/256", 0, 256, nullptr, "no digest"},
    {"", 0, 0, nullptr, "empty: legacy"},
};

TEST(Pbe, ModeTextsParseToSets) {
    for (const ModeCase& c : modes) {
        qap::PbePtr pbe;
        qap_pbe_create(nullptr, qap::out(pbe), c.mode);
        EXPECT_EQ(qap_pbe_hmac(pbe.get()), c.hmac) << c.mode << ": " << c.why;
        EXPECT_EQ(qap_pbe_enc(pbe.get()), c.enc) << c.mode << ": " << c.why;
        // The iteration count does not depend on the mode; legacy sets report 1024 as well.
        EXPECT_EQ(qap_pbe_iter(pbe.get()), 1024) << c.mode;
        if (c.str == nullptr) {
            EXPECT_EQ(qap_pbe_str(pbe.get()), nullptr) << c.mode;
            EXPECT_EQ(qap_pbe_isPbe2(pbe.get()), 0) << c.mode;
        } else {
            EXPECT_STREQ(qap_pbe_str(pbe.get()), c.str) << c.mode;
            EXPECT_EQ(qap_pbe_isPbe2(pbe.get()), 1) << c.mode;
        }
    }
}

TEST(Pbe, SetReportsWhetherAnythingChanged) {
    qap::PbePtr pbe;
    qap_pbe_create(nullptr, qap::out(pbe), nullptr);
    EXPECT_EQ(qap_pbe_set(pbe.get(), nullptr), 0);  // absent equals absent
    // A result of 1 means that the text differed from the canonical one, not that a parameter
    // changed: the set is legacy before and after this call.
    EXPECT_EQ(qap_pbe_set(pbe.get(), ""), 1);       // empty is not absent: reset
    EXPECT_EQ(qap_pbe_set(pbe.get(), "sha256/aes128"), 1);
    EXPECT_EQ(qap_pbe_set(pbe.get(), "256/128"), 0);  // equal to the canonical text
    // The trailing space makes the text differ from "256/128", so it is parsed again, and the
    // space is then ignored.
    EXPECT_EQ(qap_pbe_set(pbe.get(), "256/128 "), 1);
    EXPECT_STREQ(qap_pbe_str(pbe.get()), "256/128");
}

TEST(Pbe, SlashWithNothingAfterItKeepsTheCipher) {
    qap::PbePtr pbe;
    // The set needs a cipher to begin with: on a fresh one, a kept cipher and a cleared one would
    // both read 0.
    qap_pbe_create(nullptr, qap::out(pbe), "1/aes192");
    EXPECT_EQ(qap_pbe_set(pbe.get(), "512/"), 1);
    EXPECT_EQ(qap_pbe_enc(pbe.get()), 192);
    EXPECT_STREQ(qap_pbe_str(pbe.get()), "512/192");
    qap_pbe_set(pbe.get(), "224");  // no slash at all: cipher kept too
    EXPECT_STREQ(qap_pbe_str(pbe.get()), "224/192");
    // Only the empty text clears the cipher here; "512/" and "224" replaced the digest and left
    // 192 in place.
    qap_pbe_set(pbe.get(), "");
    EXPECT_EQ(qap_pbe_enc(pbe.get()), 0);
    EXPECT_EQ(qap_pbe_iter(pbe.get()), 1024);
}

TEST(Pbe, CreateNeedsAnEmptyHandle) {
    qap::PbePtr pbe;
    qap_pbe_create(nullptr, qap::out(pbe), "1");
    // A second pointer to the set that pbe still owns, used only to offer create a handle that is
    // not null.
    qap_Pbe* raw = pbe.get();
    EXPECT_DEATH(qap_pbe_create(nullptr, &raw, "1"), "\\*\\(out\\) == NULL");
    EXPECT_EQ(qap_pbe_free(nullptr), nullptr);
}

}  // namespace
