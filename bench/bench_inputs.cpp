// Writes the inputs of the whole-process benchmarks (bench/process_bench.py) into a folder:
//
//   ks-1.xml ks-10.xml ks-100.xml ks-1000.xml   keystores of that many device credentials, each
//                                               with its own alias and credential salt, the keys
//                                               protected under the legacy scheme
//   key.pem                                     the credentials' private key, unencrypted PKCS#8
//   cert.pem, chain.pem                         its certificate, and the intermediate and root
//   data.txt                                    the text that is signed
//   floor/                                      the first credential of ks-1.xml as the signing
//                                               floor reads it (see signing_floor.cpp)
//
// and prints the first credential's alias and the keystore password on one line each.
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/crypto/ossl.h"
#include "bench/keystore_inputs.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

constexpr const char* password = "Keystore-Pass1";
constexpr int sizes[] = {1, 10, 100, 1000};
constexpr const char* data_text = "Invoice 2024-0042: 12 items, AUD 1,234.50, due in 30 days.";

// Writes one PEM file through OpenSSL's writer for the item.
template <class Write>
void write_pem(const std::filesystem::path& path, Write&& write) {
    qap::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write " + path.string());
}

// What the signing floor needs of one stored credential, decoded as the host decodes it.
void write_floor_inputs(const std::filesystem::path& dir, const qap::test::DocCredential& cr) {
    using qap::test::unb64;
    std::filesystem::create_directories(dir);
    const auto put = [&](const char* name, const std::string& bytes) {
        qap::test::write_file((dir / name).string(), bytes);
    };
    put("salt.bin", unb64(cr.salt));
    put("message.bin", cr.type + cr.id + cr.name1 + cr.name2 + cr.cuv + cr.legalName + cr.personId +
                           cr.serialNumber + unb64(cr.fingerprint) + unb64(cr.p7) + unb64(cr.p8));
    put("integrity.bin", unb64(qap::test::integrity_value(cr)));
    put("key.p8", unb64(cr.p8));
    put("chain.p7", unb64(cr.p7));
    put("data.txt", data_text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        qap::test::DocCredential issued =
            qap::test::issue_credential(qap::test::Scheme::legacy, password);
        for (int n : sizes) {
            const qap::test::KeystoreDoc doc = qap::bench::keystore_doc(n, issued);
            qap::test::write_file((dir / ("ks-" + std::to_string(n) + ".xml")).string(),
                                  qap::test::keystore_text(doc));
            if (n == 1) write_floor_inputs(dir / "floor", doc.credentials.front());
        }

        // The key issue_credential used, and the certificates of the stored chain.
        EVP_PKEY* key = qap::test::cached_key(0);
        write_pem(dir / "key.pem", [&](BIO* bio) {
            return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
        const std::string der = qap::test::unb64(issued.p7);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        const qap::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
        if (!p7 || !PKCS7_type_is_signed(p7.get())) throw std::runtime_error("no chain");
        STACK_OF(X509)* certs = p7->d.sign->cert;
        write_pem(dir / "cert.pem",
                  [&](BIO* bio) { return PEM_write_bio_X509(bio, sk_X509_value(certs, 0)); });
        write_pem(dir / "chain.pem", [&](BIO* bio) {
            for (int i = 1; i < sk_X509_num(certs); ++i) {
                if (PEM_write_bio_X509(bio, sk_X509_value(certs, i)) != 1) return 0;
            }
            return 1;
        });
        qap::test::write_file((dir / "data.txt").string(), data_text);
        std::printf("KRND:%s_Desk 0\n%s\n", issued.cuv.c_str(), password);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_inputs: %s\n", e.what());
        return 1;
    }
}
