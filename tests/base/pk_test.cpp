// Password keys: which password protects a key under which set, and the derived passphrase.
#include "base/crypto/pk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/core/str.h"
#include "base/crypto/pbe.h"
#include "base/err/errdef.h"
#include "tests/support/error_model.h"
#include "tests/support/raised.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::guarded;
using qap::test::head_error;
using qap::test::RecordedError;

// Gives each test a fresh context and wraps key calls in guarded, which returns the raised error
// code, or 0 when nothing was raised.
class Pk : public ::testing::Test {
  protected:
    void SetUp() override { qap::test::start_crypto(); }

    // The set is released on return, which the key survives because it copies the set. The
    // password is only lent, so the caller's text must live as long as the key may read it.
    qap::PkPtr make(const char* password, const char* mode) {
        qap::PbePtr pbe;
        qap_pbe_create(ctx.get(), qap::out(pbe), mode);
        qap::PkPtr pk;
        EXPECT_EQ(guarded(ctx.get(),
                          [&] {
                              qap_pk_create(ctx.get(), qap::out(pk), password,
                                            qap::test::keystore_salt, pbe.get());
                          }),
                  0);
        return pk;
    }

    // The passphrase belongs to the key, so callers must not free it. It is null if the call
    // raised an error.
    const char* dpwd(qap_Pk* pk) {
        const char* result = nullptr;
        EXPECT_EQ(guarded(ctx.get(), [&] { result = qap_pk_dpwd(ctx.get(), pk); }), 0);
        return result;
    }

    qap::test::LoggedCtx ctx;
};

TEST_F(Pk, LegacyKeyLendsTheTypedPassword) {
    const char password[] = "correct horse";
    qap::PkPtr pk = make(password, nullptr);
    EXPECT_EQ(qap_pk_isPbe2(pk.get()), 0);
    const char* pwd = nullptr;
    // qap_pk_pwd picks by set: the typed password for a legacy key, the derived passphrase for a
    // PBE2 key, as the next test shows.
    guarded(ctx.get(), [&] { pwd = qap_pk_pwd(ctx.get(), pk.get()); });
    EXPECT_EQ(pwd, password);  // the very text, not a copy
    EXPECT_EQ(qap::view(qap_pk_salt(pk.get())), qap::test::unb64(qap::test::keystore_salt));
}

TEST_F(Pk, Pbe2KeyDerivesThePassphraseOnceAndLendsIt) {
    qap::PkPtr pk = make("correct horse", "sha256/aes256");
    EXPECT_EQ(qap_pk_isPbe2(pk.get()), 1);
    const char* first = dpwd(pk.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), qap::test::derived_passphrase("correct horse"));
    EXPECT_EQ(std::strlen(first), 68u);
    // Compares addresses, not text: the second call must lend the same buffer.
    EXPECT_EQ(dpwd(pk.get()), first);  // cached
    const char* pwd = nullptr;
    guarded(ctx.get(), [&] { pwd = qap_pk_pwd(ctx.get(), pk.get()); });
    EXPECT_EQ(pwd, first);
}

// The host lends a new password to the same key for every operation: the passphrase must follow
// the password, never stand in for a different one.
TEST_F(Pk, PassphraseFollowsTheCurrentPassword) {
    std::string original = "first password";
    qap::PkPtr pk = make(original.c_str(), "256/256");
    // Derives once up front, so that a cached passphrase exists which could wrongly outlive the
    // password change below.
    dpwd(pk.get());
    std::string other = "second password";
    qap_pk_rpwd_set(pk.get(), other.c_str());
    EXPECT_EQ(std::string(dpwd(pk.get())), qap::test::derived_passphrase(other));
    qap_pk_rpwd_set(pk.get(), nullptr);
    EXPECT_EQ(qap_pk_rpwd(pk.get()), nullptr);
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): same text, another buffer
    std::string again = original;
    // Going back to the first text from another address must give the first passphrase again: the
    // text counts, not the pointer.
    qap_pk_rpwd_set(pk.get(), again.c_str());
    EXPECT_EQ(std::string(dpwd(pk.get())), qap::test::derived_passphrase(original));
}

TEST_F(Pk, KeepsItsOwnCopyOfTheSet) {
    qap::PbePtr pbe;
    qap_pbe_create(ctx.get(), qap::out(pbe), "sha1/3des");
    qap::PkPtr pk;
    guarded(ctx.get(), [&] {
        qap_pk_create(ctx.get(), qap::out(pk), "pw", qap::test::keystore_salt, pbe.get());
    });
    // Turns the caller's set into a legacy one; the key must still report "1/3" from its own copy.
    qap_pbe_set(pbe.get(), "");
    EXPECT_NE(qap_pk_pbe(pk.get()), pbe.get());
    EXPECT_STREQ(qap_pbe_str(qap_pk_pbe(pk.get())), "1/3");
    qap_pk_pbe_set(ctx.get(), pk.get(), pbe.get());
    EXPECT_EQ(qap_pk_isPbe2(pk.get()), 0);
    // The setter copies too: making the caller's set PBE2 again leaves the key legacy.
    qap_pbe_set(pbe.get(), "512/128");
    EXPECT_EQ(qap_pk_isPbe2(pk.get()), 0);
}

TEST_F(Pk, SaltThatIsNotBase64IsRaisedAndLeavesTheHandleEmpty) {
    qap::PbePtr pbe;
    qap_pbe_create(ctx.get(), qap::out(pbe), "256/256");
    // Covers an empty text, characters outside the alphabet, a text of 27 characters that lacks
    // its padding, and null. The cast is needed because a bare nullptr would keep the list from
    // having one element type.
    for (const char* salt :
         {"", "not base64!", "a2V5c3RvcmUtc2FsdC0yMGJ5dGU", static_cast<const char*>(nullptr)}) {
        qap_Pk* pk = nullptr;
        EXPECT_EQ(guarded(ctx.get(), [&] { qap_pk_create(ctx.get(), &pk, "pw", salt, pbe.get()); }),
                  QAP_ERR_CRYPTO);
        EXPECT_EQ(pk, nullptr);
        // The context is shared by all four rounds, so each failure must leave its own record at
        // the head.
        EXPECT_EQ(head_error(ctx.get()), (RecordedError{QAP_ERR_CRYPTO, "qapbase.pk.qap_pk_create",
                                                        "Cannot decode salt.", 2}));
    }
}

TEST_F(Pk, EmptyPasswordIsAContractViolation) {
    qap::PbePtr pbe;
    qap_pbe_create(ctx.get(), qap::out(pbe), nullptr);
    qap_Pk* pk = nullptr;
    // Unlike a bad salt, which is raised as an error, an empty password aborts. This holds for a
    // legacy set too, where nothing is derived. The four backslashes match the single one in the
    // assertion's '\0'.
    EXPECT_DEATH(qap_pk_create(ctx.get(), &pk, "", qap::test::keystore_salt, pbe.get()),
                 "rpwd != NULL && \\*rpwd != '\\\\0'");
    EXPECT_EQ(qap_pk_free(nullptr), nullptr);
}

}  // namespace
