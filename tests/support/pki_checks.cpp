// Certificates for the host's requests and their fingerprints, by OpenSSL and the test PKI.
#include "tests/support/pki_checks.h"

#include <openssl/evp.h>

#include "base/crypto/ossl.h"
#include "tests/support/test_pki.h"

namespace qap::test {

std::string fingerprint_hex(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

Issued issue_for(const std::string& p10_b64) {
    const TestPki& pki = TestPki::get();
    X509Ptr cert = pki.issue_cert(p10_b64);
    return {b64(pkcs7_der({cert.get(), pki.intermediate(), pki.root()})),
            fingerprint_hex(cert.get())};
}

}  // namespace qap::test
