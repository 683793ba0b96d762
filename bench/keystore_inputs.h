// Keystores for the benchmarks: many device credentials made from one issued credential, each with
// its own alias and credential salt, so that each needs its own integrity key.
#pragma once

#include <openssl/rand.h>

#include <cstdlib>
#include <string>

#include "tests/support/keystore_docs.h"
#include "tests/support/test_pki.h"

namespace qap::bench {

// 20 random bytes, Base64.
inline std::string random_salt() {
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return qap::test::b64(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// A keystore of `n` device credentials sharing the chain and key of `issued`.
inline qap::test::KeystoreDoc keystore_doc(int n, const qap::test::DocCredential& issued) {
    qap::test::KeystoreDoc doc;
    for (int i = 0; i < n; ++i) {
        qap::test::DocCredential cr = issued;
        cr.name1 = "Desk " + std::to_string(i);
        cr.id = "KRND:" + cr.cuv + "_" + cr.name1;
        cr.salt = random_salt();
        doc.credentials.push_back(std::move(cr));
    }
    return doc;
}

inline std::string keystore_of(int n, const qap::test::DocCredential& issued) {
    return qap::test::keystore_text(keystore_doc(n, issued));
}

}  // namespace qap::bench
