// Cryptography of the base library (module "crypto"): start-up, Base64, digests, the integrity
// HMAC, the passphrase derivation and the salts. The credential material, signing and requests
// live in the bcrypto_*.cpp files beside this one.
#include "base/crypto/bcrypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/core/assert.h"
#include "base/core/constants.h"
#include "base/core/random.h"
#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/platform/platform.h"
#include "bcrypto_internal.h"
#include "bcrypto_shim.h"

namespace qap::crypto {

LogModule mod("qapbase", "crypto", 0x400);

void drain_errors(qap_Ctx* ctx, const char* function) {
    qap_Log* log = ctx != nullptr ? qap_ctx_log(ctx) : nullptr;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        bool extra = data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0';
        mod.msg(log, QAP_LOG_DEBUG, function, "OpenSSL: %s%s%s", text, extra ? ": " : "",
                extra ? data : "");
    }
}

namespace {

std::size_t base64_size(std::size_t n) {
    return 4 * ((n + 2) / 3);
}

// Writes the Base64 text of `bytes` and a terminating zero to `text`, which has room for
// base64_size + 1 characters; returns the text's length.
std::size_t encode_base64(char* text, std::string_view bytes) {
    // EVP_EncodeBlock takes an int length; whole groups of three keep the pieces joinable.
    constexpr std::size_t piece = std::size_t{3} * 1024 * 1024;
    std::size_t written = 0;
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t n = std::min(piece, bytes.size() - done);
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text + written),
                                reinterpret_cast<const unsigned char*>(bytes.data() + done),
                                static_cast<int>(n));
        written += static_cast<std::size_t>(w);
        done += n;
    }
    return written;
}

}  // namespace

std::string base64(std::string_view bytes) {
    std::string text(base64_size(bytes.size()) + 1, '\0');
    text.resize(encode_base64(text.data(), bytes));
    return text;
}

Secret base64_secret(std::string_view bytes) {
    Secret text(base64_size(bytes.size()));
    text.resize(encode_base64(text.data(), bytes));
    return text;
}

namespace {

// The value of each Base64 character; `space` for the white space a reader skips, `pad` for "=",
// `bad` for anything else.
constexpr unsigned char space = 0xFD;
constexpr unsigned char pad = 0xFE;
constexpr unsigned char bad = 0xFF;

constexpr std::array<unsigned char, 256> make_sextets() {
    std::array<unsigned char, 256> table{};
    table.fill(bad);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char v = 0; v < 64; ++v) table[static_cast<unsigned char>(alphabet[v])] = v;
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = space;
    table['='] = pad;
    return table;
}
constexpr auto sextets = make_sextets();

}  // namespace

std::optional<std::string> unbase64(std::string_view text) {
    // Written in place into a buffer of the largest possible size: keystores hold thousands of
    // Base64 texts, and every load decodes them for the integrity values.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    char* out = bytes.data();
    std::uint32_t group = 0;
    int filled = 0;   // characters of the current group of four
    int padding = 0;  // "=" seen in the current group
    bool finished = false;
    auto refuse = [&bytes]() -> std::optional<std::string> {
        qap::platform::wipe(bytes.data(), bytes.size());
        return std::nullopt;
    };
    for (unsigned char c : text) {
        const unsigned char v = sextets[c];
        if (v == space) continue;
        if (finished) return refuse();  // nothing may follow a padded group
        if (v == pad) {
            if (filled < 2) return refuse();
            ++padding;
            group <<= 6;
        } else {
            if (v == bad || padding > 0) return refuse();
            group = (group << 6) | v;
        }
        if (++filled < 4) continue;
        *out++ = static_cast<char>(group >> 16);
        if (padding < 2) *out++ = static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) *out++ = static_cast<char>(group & 0xFF);
        finished = padding > 0;
        group = 0;
        filled = 0;
    }
    if (filled != 0 || out == bytes.data()) return refuse();
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return bytes;
}

}  // namespace qap::crypto

namespace {

using qap::crypto::mod;

const EVP_MD* prf_digest(int prfid) {
    switch (prfid) {
        case 1:
            return EVP_sha1();
        case 224:
            return EVP_sha224();
        case 256:
            return EVP_sha256();
        case 384:
            return EVP_sha384();
        case 512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Places the bytes in `out`; false (and `out` left empty) for none.
bool store(qap_String** out, std::optional<std::string> bytes, int iscstr) {
    if (!bytes || bytes->empty()) return false;
    qap_str_create(out, std::move(*bytes), iscstr);
    return true;
}

}  // namespace

int qap__crypto_init() {
    mod.enroll();
    // The providers are loaded once; every later start answers as the first did.
    static const int result = bcshim_init() ? 0 : QAP_ERR_CRYPTO;
    return result;
}

void qap__crypto_deinit() {
    [[maybe_unused]] static const bool stopped = [] {
        bcshim_deinit();
        return true;
    }();
}

int qap_base64decode(qap_Ctx* ctx, qap_String** out, const qap_String* b64) {
    (void)ctx;
    QAP_ASSERT_EMPTY_OUT(out);
    return store(out, qap::crypto::unbase64(qap::view(b64)), 0) ? 0 : QAP_ERR_UNKNOWN;
}

int qap_base64encode(qap_Ctx* ctx, qap_String** out, const qap_String* bytes) {
    return qap_base64encode2(ctx, out, bytes, 0);
}

int qap_base64encode2(qap_Ctx* ctx, qap_String** out, const qap_String* bytes, int iscstr) {
    (void)ctx;
    QAP_ASSERT_EMPTY_OUT(out);
    return store(out, qap::crypto::base64(qap::view(bytes)), iscstr == 1 ? 1 : 0) ? 0
                                                                                  : QAP_ERR_UNKNOWN;
}

int qap_base64decode_array(qap_Ctx* ctx, qap_String** out, const char* text, std::size_t len) {
    if (len > UINT32_MAX) return QAP_ERR_UNKNOWN;
    qap::StringPtr span;
    qap_str_createconst(qap::out(span), text, static_cast<std::uint32_t>(len), 0);
    return qap_base64decode(ctx, out, span.get());
}

int qap_base64encode_array(qap_Ctx* ctx, qap_String** out, const void* bytes, std::size_t len) {
    if (len > UINT32_MAX) return QAP_ERR_UNKNOWN;
    qap::StringPtr span;
    qap_str_createconst(qap::out(span), static_cast<const char*>(bytes),
                        static_cast<std::uint32_t>(len), 0);
    return qap_base64encode(ctx, out, span.get());
}

std::string qap_md5(qap_Ctx* ctx, const void* data, std::size_t len, int hex) {
    const EVP_MD* md5 = EVP_get_digestbyname("md5");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md5 == nullptr || EVP_Digest(data, len, digest, &n, md5, nullptr) != 1) {
        qap::crypto::drain_errors(ctx, "qap_md5");
        qap::raise(ctx, mod, "qap_md5", __LINE__, QAP_ERR_HASH, "Failed to generate MD5 hash");
    }
    if (hex == 0) return std::string(reinterpret_cast<const char*>(digest), n);
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        text += pair;
    }
    return text;
}

int qap_generatehmac(qap_Ctx* ctx, qap_String** out, const qap_String* value,
                     const qap_String* salt) {
    QAP_ASSERT(value != NULL);
    return qap_generatehmac_parts(ctx, out, {qap::view(value)}, salt);
}

int qap_generatehmac_parts(qap_Ctx* ctx, qap_String** out,
                           std::initializer_list<std::string_view> parts, const qap_String* salt) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(salt != NULL);
    constexpr int key_len = 20;
    constexpr int key_iterations = 1024;
    qap::Secret key(key_len);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    std::string_view s = qap::view(salt);
    bool ok = PKCS12_key_gen_utf8(reinterpret_cast<const char*>(qap::constants::integrity_password),
                                  qap::constants::integrity_password_len,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                                  static_cast<int>(s.size()), PKCS12_MAC_ID, key_iterations,
                                  key_len, key.bytes(), EVP_sha1()) == 1;
    if (ok) {
        auto hmac = qap::owned<EVP_MAC_free>(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        auto mctx = qap::owned<EVP_MAC_CTX_free>(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        ok = mctx && EVP_MAC_init(mctx.get(), key.bytes(), key.size(), params) == 1;
        for (std::string_view part : parts) {
            ok = ok &&
                 EVP_MAC_update(mctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                                part.size()) == 1;
        }
        ok = ok && EVP_MAC_final(mctx.get(), mac, &mac_len, sizeof mac) == 1;
    }
    if (!ok) {
        qap::crypto::drain_errors(ctx, "qap_generatehmac");
        return QAP_ERR_UNKNOWN;
    }
    return store(out, std::string(reinterpret_cast<const char*>(mac), mac_len), 0)
               ? 0
               : QAP_ERR_UNKNOWN;
}

qap::Secret qap_crypto_kdf(qap_Ctx* ctx, const char* password, const qap_String* salt, int iter,
                           int outlen, int prfid) {
    QAP_ASSERT(password != NULL && salt != NULL);
    const char* fn = "qap_crypto_kdf";
    const EVP_MD* md = prf_digest(prfid);
    if (md == nullptr) qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_CRYPTO, "Invalid prfid.");
    qap::Secret derived(outlen > 0 ? static_cast<std::size_t>(outlen) : 0);
    std::string_view s = qap::view(salt);
    bool ok = outlen >= 0 &&
              PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                                reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()), iter, md, outlen, derived.bytes()) == 1;
    if (!ok) {
        qap::crypto::drain_errors(ctx, fn);
        qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_CRYPTO,
                   "Failed to generate derived passphrase.");
    }
    // No bytes give no text, which the Base64 encoder refuses.
    if (derived.empty()) {
        qap::raise(ctx, mod, fn, __LINE__, QAP_ERR_CRYPTO, "Failed to base64 derived passphrase.");
    }
    return qap::crypto::base64_secret(derived.view());
}

std::optional<std::string> qap_new_salt(qap_Ctx* ctx) {
    (void)ctx;
    std::optional<qap::Secret> bytes = qap::random_bytes(20);
    if (!bytes) return std::nullopt;
    std::string text = qap::crypto::base64(bytes->view());
    if (text.empty()) return std::nullopt;
    return text;
}
