// Independent checks of what the host produces, made with OpenSSL and the test PKI only: a
// certificate issued for the host's request, fingerprints, and signatures verified against the
// test root. Shared by the protocol tests and the demo client.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>

#include "base/crypto/ossl.h"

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

// The signed content of a Base64 CMS signed-data text whose signature and chain verify against the
// test root; absent when they do not. `signer_fingerprint`, when given, receives the signer's.
std::optional<std::string> verified_content(const std::string& b64_cms,
                                            std::string* signer_fingerprint = nullptr);

// What a DER PKCS#12 file holds when it opens with `password` (absent when it does not). Loads
// OpenSSL's legacy provider for the process on first use.
struct P12Contents {
    EvpPkeyPtr key;
    X509Ptr cert;
    X509StackPtr ca;
};
std::optional<P12Contents> open_p12(const std::string& der, const std::string& password);

}  // namespace qap::test
