// What the keystore tests share: the passwords of their keystores, credentials issued to a device
// or a user, the aliases a keystore lists, and the fixture of a fresh context.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "tests/keystore/model_support.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/test_pki.h"

namespace qap::test {

inline constexpr const char* pass = "Keystore-Pass1";
inline constexpr const char* other_pass = "Another-Pass2";
inline constexpr std::size_t npos = std::string::npos;

inline DocCredential device(const std::string& name1, Scheme scheme = Scheme::legacy,
                            const std::string& password = pass) {
    Holder holder;
    holder.name1 = name1;
    return qap::test::issue_credential(scheme, password, holder);
}

inline DocCredential user(const std::string& personId, Scheme scheme = Scheme::legacy) {
    Holder holder;
    holder.type = "U";
    holder.name1 = "Jane";
    holder.name2 = "Citizen";
    holder.personId = personId;
    return qap::test::issue_credential(scheme, pass, holder);
}

inline std::vector<std::string> aliases(qap_Keystore* ks, int filter) {
    std::vector<qap_Credential*> list;
    const int n = qap_ks_credentials(ks, &list, filter);
    EXPECT_EQ(n, static_cast<int>(list.size()));
    EXPECT_EQ(n, qap_ks_count(ks, filter));
    std::vector<std::string> names;
    names.reserve(list.size());
    for (qap_Credential* cr : list) names.push_back(qap_cr_alias(cr));
    return names;
}

class Keystore : public ModelTest {};

}  // namespace qap::test
