// Independent checks of what the host produces, made with OpenSSL and the test PKI only: a
// certificate issued for the host's request and fingerprints, beside the shared judges of
// signatures and PKCS#12 files. Shared by the protocol tests, the demo client and the benchmarks.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "base/crypto/ossl.h"
#include "tests/support/judges.h"

namespace qap::test {

// SHA-1 fingerprint of a certificate: 40 uppercase hexadecimal digits.
std::string fingerprint_hex(X509* cert);

// A certificate issued by the test PKI for the Base64 PKCS#10 request `p10_b64`: the Base64
// certs-only PKCS#7 of it and its chain, and its fingerprint.
struct Issued {
    std::string p7_b64;
    std::string fingerprint_hex;
};
Issued issue_for(const std::string& p10_b64);

}  // namespace qap::test
