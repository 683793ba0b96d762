// Keystore documents for tests, built from the test PKI with raw OpenSSL calls only.
#include "tests/support/keystore_docs.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include <ctime>
#include <stdexcept>

namespace qap::test {

namespace {

void fail(const char* what) {
    throw std::runtime_error(std::string("keystore docs: ") + what);
}

// The date-time form of the keystore: the certificate's UTC digits with a fixed zone suffix.
std::string keystore_time(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) fail("certificate time");
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+10:00", &tm);
    return text;
}

std::string serial_of(const X509* cert) {
    auto bn = owned<BN_free>(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
    if (dec == nullptr) fail("serial number");
    std::string text(dec);
    OPENSSL_free(dec);
    return text;
}

std::string sha1_of(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string escape(const std::string& text, bool attribute) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            // A reader normalises white space in attribute values unless it is a reference.
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void element(std::string& out, const char* name, const std::string& value) {
    out += "<";
    out += name;
    out += ">";
    out += escape(value, false);
    out += "</";
    out += name;
    out += ">";
}

void attribute(std::string& out, const char* name, const std::string& value) {
    out += " ";
    out += name;
    out += "=\"";
    out += escape(value, true);
    out += "\"";
}

std::string credential_text(const DocCredential& cr, const std::string& keystore_salt_b64) {
    std::string out = "<credential";
    attribute(out, "integrityValue",
              cr.integrity ? *cr.integrity : integrity_value(cr, keystore_salt_b64));
    attribute(out, "credentialType", cr.type);
    attribute(out, "id", cr.id);
    if (cr.salt_attr != DocCredential::SaltAttr::absent) {
        attribute(out, "credentialSalt",
                  cr.salt_attr == DocCredential::SaltAttr::present ? cr.salt : "");
    }
    out += ">";
    element(out, "name1", cr.name1);
    element(out, "name2", cr.name2);
    element(out, "cuv", cr.cuv);
    element(out, "legalName", cr.legalName);
    element(out, "personId", cr.personId);
    element(out, "serialNumber", cr.serialNumber);
    element(out, "creationDate", cr.creationDate);
    element(out, "notBefore", cr.notBefore);
    element(out, "notAfter", cr.notAfter);
    element(out, "sha1fingerprint", cr.fingerprint);
    element(out, "publicCertificate", cr.p7);
    element(out, "protectedPrivateKey", cr.p8);
    out += cr.extra;
    out += "</credential>";
    return out;
}

}  // namespace

DocCredential issue_credential(Scheme scheme, const std::string& password, const Holder& holder,
                               CredentialOptions options) {
    const bool user = holder.type.starts_with('U');
    options.cn = user ? holder.name1 + " " + holder.name2 : holder.name1;
    options.cuv = holder.cuv;
    Credential issued = make_credential(scheme, password, options);

    DocCredential cr;
    cr.id = (user ? "KRNP:" : "KRND:") + holder.cuv + "_" + (user ? holder.personId : holder.name1);
    cr.type = holder.type;
    cr.name1 = holder.name1;
    cr.name2 = holder.name2;
    cr.cuv = holder.cuv;
    cr.legalName = holder.legalName;
    cr.personId = holder.personId;
    cr.serialNumber = serial_of(issued.cert.get());
    cr.notBefore = keystore_time(X509_get0_notBefore(issued.cert.get()));
    cr.notAfter = keystore_time(X509_get0_notAfter(issued.cert.get()));
    cr.fingerprint = b64(sha1_of(der(issued.cert.get(), i2d_X509)));
    cr.p7 = issued.p7;
    cr.p8 = issued.p8;
    cr.salt = issued.salt;
    return cr;
}

std::string integrity_value(const DocCredential& cr, const std::string& keystore_salt_b64) {
    const bool own_salt = cr.salt_attr == DocCredential::SaltAttr::present && !cr.salt.empty();
    const std::string salt = unb64(own_salt ? cr.salt : keystore_salt_b64);
    // The key derivation's password is one fixed byte, the same for every keystore.
    const char password[] = {'Q'};
    unsigned char key[20];
    if (PKCS12_key_gen_utf8(
            password, 1, reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())),
            static_cast<int>(salt.size()), PKCS12_MAC_ID, 1024, sizeof key, key, EVP_sha1()) != 1) {
        fail("key derivation");
    }
    const std::string message = cr.type + cr.id + cr.name1 + cr.name2 + cr.cuv + cr.legalName +
                                cr.personId + cr.serialNumber + unb64(cr.fingerprint) +
                                unb64(cr.p7) + unb64(cr.p8);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac, &mac_len) == nullptr) {
        fail("HMAC");
    }
    OPENSSL_cleanse(key, sizeof key);
    return b64(std::string(reinterpret_cast<const char*>(mac), mac_len));
}

std::string keystore_text(const KeystoreDoc& doc) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    out += "<credentialStore xmlns=\"";
    out += doc.v2 ? keystore_ns_0200 : keystore_ns_0100;
    out += "\">\n  ";
    element(out, "salt", doc.salt);
    out += "\n  <credentials>";
    for (const DocCredential& cr : doc.credentials) {
        out += "\n    ";
        out += credential_text(cr, doc.salt);
    }
    out += "\n  </credentials>\n";
    if (!doc.pbe.empty()) {
        out += "  ";
        element(out, "pbe", doc.pbe);
        out += "\n";
    }
    out += doc.extra;
    out += "</credentialStore>\n";
    return out;
}

}  // namespace qap::test
