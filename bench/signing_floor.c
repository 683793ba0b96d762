/* The floor of a cold signing session: exactly the cryptography the host does for "init" and one
 * "signData" on a keystore of one credential, in a program that links nothing but the
 * cryptographic library and the C library (it is written in C so that no C++ runtime loads). It
 * checks the credential's integrity value (PKCS#12 key derivation and HMAC-SHA-1), opens its
 * 3DES-protected PKCS#8 key with the password, signs the data as CMS with the chain the keystore
 * stores, and writes the signature in Base64 to its standard output, as the host's reply carries
 * it. What the host takes beyond this program is the host's own work and the loading of its other
 * libraries.
 *
 *   signing_floor FOLDER PASSWORD
 *
 * FOLDER holds what bench_inputs writes for it: salt.bin (the credential salt), message.bin (what
 * the integrity value covers), integrity.bin (the value stored), key.p8 (the protected key, DER),
 * chain.p7 (the stored chain, DER) and data.txt (the text to sign). */
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct bytes {
    unsigned char* data;
    long size;
};

static void fail(const char* what) {
    fprintf(stderr, "signing_floor: %s\n", what);
    exit(1);
}

/* The whole file FOLDER/name; the program ends on failure. */
static struct bytes read_file(const char* folder, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE* f = fopen(path, "rb");
    if (f == NULL || fseek(f, 0, SEEK_END) != 0) fail(path);
    struct bytes b = {NULL, ftell(f)};
    if (b.size < 0 || fseek(f, 0, SEEK_SET) != 0) fail(path);
    b.data = malloc((size_t)b.size + 1);
    if (b.data == NULL || fread(b.data, 1, (size_t)b.size, f) != (size_t)b.size) fail(path);
    fclose(f);
    return b;
}

static void check_integrity(const char* folder) {
    struct bytes salt = read_file(folder, "salt.bin");
    struct bytes message = read_file(folder, "message.bin");
    struct bytes stored = read_file(folder, "integrity.bin");
    const char password[] = {'Q'};
    unsigned char key[20];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (PKCS12_key_gen_utf8(password, 1, salt.data, (int)salt.size, PKCS12_MAC_ID, 1024, sizeof key,
                            key, EVP_sha1()) != 1 ||
        HMAC(EVP_sha1(), key, sizeof key, message.data, (size_t)message.size, mac, &length) ==
            NULL ||
        length != (unsigned int)stored.size || memcmp(mac, stored.data, length) != 0) {
        fail("integrity value");
    }
    OPENSSL_cleanse(key, sizeof key);
    free(salt.data);
    free(message.data);
    free(stored.data);
}

static EVP_PKEY* open_key(const char* folder, const char* password) {
    struct bytes der = read_file(folder, "key.p8");
    const unsigned char* p = der.data;
    X509_SIG* sig = d2i_X509_SIG(NULL, &p, der.size);
    PKCS8_PRIV_KEY_INFO* info =
        sig != NULL ? PKCS8_decrypt(sig, password, (int)strlen(password)) : NULL;
    EVP_PKEY* key = info != NULL ? EVP_PKCS82PKEY(info) : NULL;
    if (key == NULL) fail("the key does not open");
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_SIG_free(sig);
    free(der.data);
    return key;
}

static void sign(const char* folder, EVP_PKEY* key) {
    struct bytes chain_der = read_file(folder, "chain.p7");
    const unsigned char* p = chain_der.data;
    PKCS7* chain = d2i_PKCS7(NULL, &p, chain_der.size);
    if (chain == NULL || !PKCS7_type_is_signed(chain)) fail("chain");
    STACK_OF(X509)* certs = chain->d.sign->cert;
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (int i = 1; i < sk_X509_num(certs); ++i) sk_X509_push(extra, sk_X509_value(certs, i));

    struct bytes data = read_file(folder, "data.txt");
    const unsigned flags = CMS_STREAM | CMS_NOSMIMECAP | CMS_BINARY;
    BIO* in = BIO_new_mem_buf(data.data, (int)data.size);
    BIO* out = BIO_new(BIO_s_mem());
    CMS_ContentInfo* cms = CMS_sign(sk_X509_value(certs, 0), key, extra, in, flags);
    if (cms == NULL || i2d_CMS_bio_stream(out, cms, in, flags) != 1) fail("signing");
    char* der = NULL;
    const long n = BIO_get_mem_data(out, &der);
    unsigned char* b64 = malloc(4 * (((size_t)n + 2) / 3) + 1);
    if (b64 == NULL) fail("memory");
    const int written = EVP_EncodeBlock(b64, (const unsigned char*)der, (int)n);
    fwrite(b64, 1, (size_t)written, stdout);

    free(b64);
    CMS_ContentInfo_free(cms);
    BIO_free_all(out);
    BIO_free_all(in);
    free(data.data);
    sk_X509_free(extra);
    PKCS7_free(chain);
    free(chain_der.data);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FOLDER PASSWORD\n", argv[0]);
        return 2;
    }
    check_integrity(argv[1]);
    EVP_PKEY* key = open_key(argv[1], argv[2]);
    sign(argv[1], key);
    EVP_PKEY_free(key);
    return 0;
}
