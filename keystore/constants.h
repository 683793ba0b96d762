// Build constants of the keystore library that are part of its file formats and messages: the
// keystore namespaces, the AutoRenew namespace of request documents and the renewal service
// addresses. They live here and nowhere else.
#pragma once

namespace qap::lyx {

// Keystore document namespaces; the namespace alone tells the schema version of a document.
inline constexpr const char* ns_0100 =
    "http://ns1.qapdun.example/credential/xsd/TVRCredentialStore";
inline constexpr const char* ns_0200 =
    "http://ns2.qapdun.example/credential/xsd/TVRCredentialStore";

// Namespace of the request documents sent to the registration service.
inline constexpr const char* autorenew_namespace = "http://autorenew.qapdun.example/AutoRenew";

// Renewal addresses for credentials issued under the production and the test root.
inline constexpr const char* renewal_url =
    "https://renew.qapdun.example/services/renew.aspx?pid=71";
inline constexpr const char* renewal_test_url =
    "https://renew-test.qapdun.example/services/renew.aspx?pid=71";

// The service that issues new credentials that are not renewals.
inline constexpr const char* norenew_address =
    "https://register.qapdun.example/services/v1/norenew";

}  // namespace qap::lyx
