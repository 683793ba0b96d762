// Judges of what the code under test produces, reached by an independent path: OpenSSL's own CMS
// verifier and PKCS#12 parser, trusting nothing but the test root. Shared by the base, keystore and
// host tests, so that every layer is judged the same way:
//
//   std::optional<VerifiedCms> signed_data = qap::test::verify_cms(signature_b64);
//   std::optional<P12Contents> file = qap::test::open_p12(der, "password");
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/ossl.h"

namespace qap::test {

// A CMS SignedData whose signature and certificate chain verify against the test root and that
// has exactly one signer.
struct VerifiedCms {
    std::string content;  // the signed content, as embedded
    X509Ptr signer;
    int certificates = 0;  // how many certificates the structure carries
};

// Judges the Base64 (DER) CMS text `cms_b64`; absent when it is not Base64 or CMS, when the
// signature or the chain does not verify, or when it has other than one signer. OpenSSL's reasons
// for a refusal go to stderr.
std::optional<VerifiedCms> verify_cms(std::string_view cms_b64);

// The signed content of `cms_b64` when verify_cms accepts it, else absent.
std::optional<std::string> verified_content(std::string_view cms_b64);

// What a DER PKCS#12 file holds when it opens with `password`; absent when it does not. Loads
// OpenSSL's legacy provider (the RC2 certificate bags need it) for the process on first use.
struct P12Contents {
    EvpPkeyPtr key;
    X509Ptr cert;
    X509StackPtr ca;
};
std::optional<P12Contents> open_p12(std::string_view der, const std::string& password);

}  // namespace qap::test
