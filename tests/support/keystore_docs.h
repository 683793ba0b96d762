// Keystore documents for tests, written here as text and never by the keystore library, with
// integrity values computed independently from raw OpenSSL calls:
//
//   auto cr = qap::test::issue_credential(qap::test::Scheme::legacy, "Secret-Pass1");
//   qap::test::KeystoreDoc doc;
//   doc.credentials.push_back(cr);
//   std::string text = qap::test::keystore_text(doc);   // a valid 01.00 keystore
//
// Every field of a DocCredential is written as it stands, so a test shapes a broken document by
// changing fields after issuing: a stored integrity value set explicitly and a field changed
// afterwards is a tampered credential. Helpers that fail throw std::runtime_error.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/cfg/si.h"
#include "base/err/ctx.h"
#include "base/lib/lib.h"
#include "keystore/lib.h"
#include "tests/support/test_pki.h"

namespace qap::test {

// The two keystore namespaces; the namespace alone tells a reader the schema version.
inline constexpr const char* keystore_ns_0100 =
    "http://ns1.qapdun.example/credential/xsd/TVRCredentialStore";
inline constexpr const char* keystore_ns_0200 =
    "http://ns2.qapdun.example/credential/xsd/TVRCredentialStore";

// One `credential` element.
struct DocCredential {
    std::string id;  // the alias
    std::string type = "D";
    std::string name1;
    std::string name2;
    std::string cuv;
    std::string legalName;
    std::string personId;
    std::string serialNumber;
    std::string creationDate = "2024-01-02T03:04:05";
    std::string notBefore;
    std::string notAfter;
    std::string fingerprint;  // Base64 of the certificate's SHA-1
    std::string p7;           // Base64 chain
    std::string p8;           // Base64 protected private key
    std::string salt;         // the credentialSalt attribute

    enum class SaltAttr { present, absent, empty };
    SaltAttr salt_attr = SaltAttr::present;
    // The stored integrity value; absent: computed by integrity_value when the text is written.
    std::optional<std::string> integrity;
    // Markup written inside the element after the known children (unknown elements, comments).
    std::string extra;
};

// Who a credential is issued to: a device (type "D", name1 only) or a user (type "U" with
// personId).
struct Holder {
    std::string type = "D";
    std::string name1 = "Front Desk";
    std::string name2;
    std::string personId;
    std::string cuv = "12345678901";
    std::string legalName = "Example Traders Pty Ltd";
};

// A credential issued by the test PKI to `holder` (certificate CN = name1 for a device, "name1
// name2" for a user; O = cuv), its key protected as make_credential does. Alias, serial number,
// validity dates (with the keystore's "+10:00" suffix) and fingerprint come from the certificate.
DocCredential issue_credential(Scheme scheme, const std::string& password,
                               const Holder& holder = {}, CredentialOptions options = {});

// The integrity value of the element as written: HMAC-SHA-1 over the fields, keyed by PKCS#12
// key derivation from the credential salt (the keystore salt when the attribute is absent or
// empty).
std::string integrity_value(const DocCredential& cr,
                            const std::string& keystore_salt_b64 = keystore_salt);

struct KeystoreDoc {
    std::string salt = keystore_salt;
    bool v2 = false;  // the 02.00 namespace
    std::string pbe;  // text of a `pbe` element; empty: no element
    std::vector<DocCredential> credentials;
    // Markup written at the end of the root element (unknown elements, comments).
    std::string extra;
};

std::string keystore_text(const KeystoreDoc& doc);

// Starts the base and keystore libraries once per process, as the host does (the keystore library
// needs the base library's start-up, which in turn needs the software information). Programs that
// use it link qaplyx.
inline void start_keystore_library() {
    static bool started = false;
    if (started) return;
    started = true;
    qap_si_set("qaplyxbe", "QAPDUN qaplyxbe.", "3.1.2", "test build",
               "0123456789abcdef0123456789abcdef01234567");
    static qap::CtxPtr start_ctx;
    qap_ctx_create(qap::out(start_ctx));
    if (qap_base_init(start_ctx.get(), 65535) != 0) std::abort();
    if (qap_lyx_init_ex(start_ctx.get(), 65535, "/nonexistent-data-root") != 0) std::abort();
}

}  // namespace qap::test
