// Keystores gaining credentials: copying a credential in from another keystore, and the empty
// credential made for a certificate request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/err/errdef.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "tests/keystore/keystore_support.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/test_pki.h"

namespace qap::test {
namespace {

// ---- copying credentials between keystores -----------------------------------------------------

class AddCredential : public Keystore {
  protected:
    // The two credentials differ in both scheme and password: the target's is issued under the
    // default scheme with pass, the source's with other_pass, and only the target keystore is
    // written as a PBES2 document. A copy therefore has to open the key with one password and
    // encrypt it again with the other.
    void SetUp() override {
        target_cr = device("Front Desk");
        source_cr = device("Back Office", Scheme::legacy, other_pass);
        target = load(text_of({target_cr}, Scheme::pbes2));
        source = load(text_of({source_cr}));
        ASSERT_TRUE(target && source);
    }

    // Looks the credential up in whatever source holds at the time of the call. The pointer
    // belongs to that keystore, so it must not be kept once source is reassigned.
    qap_Credential* source_credential() const {
        return qap_ks_credential(source.get(), source_cr.id.c_str());
    }

    DocCredential target_cr, source_cr;
    qap::KeystorePtr target, source;
};

TEST_F(AddCredential, ACopiedCredentialOpensWithTheTargetPassword) {
    // The passwords go in the order target keystore, then incoming credential. The final 0 forbids
    // replacing an alias that is already listed.
    ASSERT_EQ(qap_ks_addcredential(ctx(), target.get(), pass, source_credential(), other_pass, 0),
              0)
        << head_error(ctx());
    qap_Credential* added = qap_ks_credential(target.get(), source_cr.id.c_str());
    ASSERT_NE(added, nullptr);
    // The target must own a separate object; sharing the source's would tie the two keystores
    // together.
    EXPECT_NE(added, source_credential());
    EXPECT_EQ(qap_cr_ismodified(added), 1);
    // Re-encryption changes the private key, which the integrity value covers, so the source's
    // value cannot be carried over. The copy has none until a save computes it.
    EXPECT_EQ(qap_cr_integrityvalue(added), nullptr);
    EXPECT_EQ(qap_cr_checkcorrectpwd(ctx(), added, pass), 0);
    EXPECT_EQ(qap_cr_ispbe2(ctx(), added), 1);  // re-encrypted under the target's mode
    EXPECT_EQ(qap_ks_ismodified(source.get()), 0);
    EXPECT_EQ(qap_cr_checkcorrectpwd(ctx(), source_credential(), other_pass), 0);

    // This load runs with the integrity check on, so it succeeds only if the save wrote a matching
    // value for the copy. The added credential is listed after the one already there.
    qap::KeystorePtr again = load(save(target.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(aliases(again.get(), QAP_CR_FILTER_ALL),
              (std::vector<std::string>{target_cr.id, source_cr.id}));
    EXPECT_EQ(
        qap_cr_checkcorrectpwd(ctx(), qap_ks_credential(again.get(), source_cr.id.c_str()), pass),
        0);
}

TEST_F(AddCredential, AListedAliasIsReplacedOnlyWhenAsked) {
    // The source holds a credential under the alias the target already lists.
    DocCredential same = device("Front Desk", Scheme::legacy, other_pass);
    // Reassigning source releases the keystore made in SetUp, so incoming is fetched only
    // afterwards.
    source = load(text_of({same}));
    ASSERT_TRUE(source);
    qap_Credential* incoming = qap_ks_credential(source.get(), same.id.c_str());

    EXPECT_EQ(qap_ks_addcredential(ctx(), target.get(), pass, incoming, other_pass, 0),
              QAP_LYX_ERR_ALIASEXISTS);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_ALIASEXISTS, ("alias=" + same.id).c_str()));
    // A refusal must leave the target unmodified, still holding the chain of its own credential.
    EXPECT_EQ(qap_ks_ismodified(target.get()), 0);
    EXPECT_EQ(qap_cr_b64p7(qap_ks_credential(target.get(), same.id.c_str())), target_cr.p7);

    ASSERT_EQ(qap_ks_addcredential(ctx(), target.get(), pass, incoming, other_pass, 1), 0);
    // Replacing keeps the count at 1: the old credential goes and the new one is not listed beside
    // it.
    EXPECT_EQ(qap_ks_count(target.get(), QAP_CR_FILTER_ALL), 1);
    qap_Credential* replaced = qap_ks_credential(target.get(), same.id.c_str());
    EXPECT_EQ(qap_cr_b64p7(replaced), same.p7);
    EXPECT_EQ(qap_cr_checkcorrectpwd(ctx(), replaced, pass), 0);
    // The serial number is read from the saved text, which shows that the element was replaced as
    // well as the object in memory.
    EXPECT_EQ(qap::test::saved_element(save(target.get()), same.id)["serialNumber"],
              same.serialNumber);
}

TEST_F(AddCredential, ARefusedAddLeavesTheTargetAsItWas) {
    // A source loaded without the integrity check holds a credential the target refuses.
    DocCredential tampered = device("Side Door", Scheme::legacy, other_pass);
    // The value is fixed before the name is edited, so it no longer matches the fields it covers.
    tampered.integrity = qap::test::integrity_value(tampered);
    tampered.legalName += " (edited)";
    qap::KsPropertiesPtr templ = unchecked();
    // Only this keystore is loaded with the check off. The target keeps its own setting, so the
    // refusal has to come from the add.
    qap::KeystorePtr lax = load(text_of({tampered}), templ.get());
    ASSERT_TRUE(lax);

    // code is what the call returns; cause is a further error expected in the chain, with 0
    // meaning that none is looked for.
    struct Case {
        const char* name;
        qap_Credential* cr;
        const char* kspwd;
        const char* crpwd;
        int code;
        int cause;
        std::string cause_msg;
    };
    const std::string src = source_cr.id;
    // Each row has one thing wrong: the first swaps only the keystore password, the second only
    // the credential password, and the third has both right but a stale integrity value.
    const Case cases[] = {
        {"wrong target password", source_credential(), other_pass, other_pass, QAP_LYX_ERR_PWDDEST,
         0, ""},
        {"wrong credential password", source_credential(), pass, pass, QAP_LYX_ERR_BADPWD,
         QAP_LYX_ERR_BADPWD, "Credential " + src},
        {"credential refused by the target's integrity check",
         qap_ks_credential(lax.get(), tampered.id.c_str()), pass, other_pass,
         QAP_LYX_ERR_INTEGRITYVALUE, QAP_LYX_ERR_INTEGRITYVALUE,
         "Integrity value failed to validate."},
    };
    // All cases run against the same target, so comparing the full saved text after each one also
    // shows that no case disturbs the next.
    const std::string before = save(target.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qap_ks_addcredential(ctx(), target.get(), c.kspwd, c.cr, c.crpwd, 0), c.code);
        EXPECT_TRUE(chain_has(c.code, ("alias=" + std::string(qap_cr_alias(c.cr))).c_str()));
        if (c.cause != 0) {
            EXPECT_TRUE(chain_has(c.cause, c.cause_msg.c_str()));
        }
        EXPECT_EQ(aliases(target.get(), QAP_CR_FILTER_ALL),
                  (std::vector<std::string>{target_cr.id}));
        EXPECT_EQ(save(target.get()), before);
    }
}

// ---- empty credentials for requests ------------------------------------------------------------

TEST_F(Keystore, AnEmptyCredentialNeedsARenewalAddressAndAFreeAlias) {
    qap::KeystorePtr ks = load(text_of({device("Front Desk")}));
    ASSERT_TRUE(ks);
    qap_Credential* cr = nullptr;
    // The password and alias are both acceptable here, so the absent renewal address is the only
    // reason to refuse.
    EXPECT_EQ(qap_ks_newcredential(ctx(), ks.get(), &cr, pass, "999", "New Desk", "", ""),
              QAP_LYX_ERR_RENEW_NOTAVAILABLE);
    EXPECT_TRUE(chain_has(QAP_LYX_ERR_RENEW_NOTAVAILABLE, "Url not set"));
    EXPECT_EQ(cr, nullptr);

    qap_ksprop_RenewalOverrideUri_Set(qap_ks_properties(ks.get()), "https://issuer.example/new");
    EXPECT_EQ(qap_ks_newcredential(ctx(), ks.get(), &cr, other_pass, "999", "New Desk", "", ""),
              QAP_LYX_ERR_BADPWD);
    // Null for the last two arguments works like the empty strings used elsewhere. With no person
    // id the result is a device, type 2, whose alias joins 999 and the name.
    ASSERT_EQ(qap_ks_newcredential(ctx(), ks.get(), &cr, pass, "999", "New Desk", nullptr, nullptr),
              0);
    EXPECT_STREQ(qap_cr_alias(cr), "KRND:999_New Desk");
    EXPECT_EQ(qap_cr_type(cr), 2);
    // The same names give the same alias, which is now taken, and the output pointer stays null.
    qap_Credential* again = nullptr;
    EXPECT_EQ(qap_ks_newcredential(ctx(), ks.get(), &again, pass, "999", "New Desk", "", ""),
              QAP_LYX_ERR_ALIASEXISTS);
    EXPECT_EQ(again, nullptr);

    qap_Credential* person = nullptr;
    ASSERT_EQ(qap_ks_newcredential(ctx(), ks.get(), &person, pass, "999", "Jane", "Citizen", "P-5"),
              0);
    // A person id makes it a user, type 1, and the alias is built from that id: 999 and P-5,
    // without Jane or Citizen.
    EXPECT_STREQ(qap_cr_alias(person), "KRNP:999_P-5");
    EXPECT_EQ(qap_cr_type(person), 1);

    // Until their requests complete, the new credentials have nothing to store.
    const std::string text = save(ks.get());
    EXPECT_TRUE(qap::test::saved_element(text, "KRND:999_New Desk").empty());
    // In memory there are three, the loaded one and two awaiting requests; a reload of the saved
    // text finds only the loaded one.
    EXPECT_EQ(qap_ks_count(ks.get(), QAP_CR_FILTER_ALL), 3);
    EXPECT_EQ(qap_ks_count(load(text).get(), QAP_CR_FILTER_ALL), 1);

    qap::KeystorePtr empty = load("");
    ASSERT_TRUE(empty);
    qap_ksprop_RenewalOverrideUri_Set(qap_ks_properties(empty.get()), "https://issuer.example/n");
    qap_Credential* weak = nullptr;
    // An empty keystore has no key to try the password on, so the password policy decides. This
    // one has no uppercase letter and neither digit nor punctuation.
    EXPECT_EQ(qap_ks_newcredential(ctx(), empty.get(), &weak, "weakpassword", "1", "A", "", ""),
              QAP_LYX_ERR_PWDPOLICY);
}

}  // namespace
}  // namespace qap::test
