// Checks that the static Windows builds of OpenSSL, libxml2 and jansson do what the host needs of
// them, and that a GoogleTest program runs under Wine. scripts/build-windows-deps.sh builds and
// runs it before it records the libraries as built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using LibCtx = Owned<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

std::vector<unsigned char> rc2_40(EVP_CIPHER* cipher, bool encrypt,
                                  const std::vector<unsigned char>& in) {
    const unsigned char key[5] = {0x51, 0x02, 0x1a, 0x0a, 0xff};
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(in.size() + 16);
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// PKCS#12 files protect certificates with 40-bit RC2, which OpenSSL 3 keeps in its legacy
// provider; built without modules, that provider is part of libcrypto and needs no file.
TEST(OpenSsl, Rc2ComesFromTheBuiltInLegacyProvider) {
    LibCtx lib(OSSL_LIB_CTX_new());
    ASSERT_TRUE(lib);
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(lib.get(), "default");
    ASSERT_NE(base, nullptr);
    Cipher without(EVP_CIPHER_fetch(lib.get(), "RC2-40-CBC", nullptr));
    EXPECT_FALSE(without)
        << "RC2 came from the default provider: the check below would prove nothing";
    ERR_clear_error();

    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib.get(), "legacy");
    ASSERT_NE(legacy, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
    Cipher cipher(EVP_CIPHER_fetch(lib.get(), "RC2-40-CBC", nullptr));
    ASSERT_TRUE(cipher);
    const std::vector<unsigned char> plain = {'r', 'c', '2', '\n', 0x1a, 0, 0xff, 'x', 'y'};
    const auto sealed = rc2_40(cipher.get(), true, plain);
    ASSERT_EQ(sealed.size(), 16U);
    EXPECT_NE(std::vector<unsigned char>(sealed.begin(), sealed.begin() + 9), plain);
    EXPECT_THAT(rc2_40(cipher.get(), false, sealed), ElementsAreArray(plain));
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
}

// OpenSSL reads openssl.cnf from its configuration folder at start-up; that folder, and those it
// would load modules and engines from, must be the administrators-only folder the build chose.
TEST(OpenSsl, ReadsItsFilesOnlyFromTheChosenFolder) {
    EXPECT_STREQ(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR), QAP_OPENSSLDIR);
    EXPECT_THAT(OPENSSL_info(OPENSSL_INFO_MODULES_DIR), StartsWith(QAP_OPENSSLDIR "/"));
    EXPECT_THAT(OpenSSL_version(OPENSSL_ENGINES_DIR),
                StartsWith("ENGINESDIR: \"" QAP_OPENSSLDIR "/"));
}

struct Document {
    const char* name;
    std::string bytes;
    const char* text;  // the root element's text, in UTF-8
};

void PrintTo(const Document& d, std::ostream* out) {
    *out << d.name;
}

std::string utf16le(const std::u16string& s) {
    std::string bytes = "\xff\xfe";
    for (char16_t c : s) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

class LibXml2 : public ::testing::TestWithParam<Document> {};

// Without iconv, libxml2 decodes these encodings with its own converters.
TEST_P(LibXml2, DecodesTheDocumentEncoding) {
    const Document& d = GetParam();
    Owned<xmlDoc, xmlFreeDoc> doc(
        xmlReadMemory(d.bytes.data(), static_cast<int>(d.bytes.size()), "doc.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    ASSERT_TRUE(doc);
    xmlChar* text = xmlNodeGetContent(xmlDocGetRootElement(doc.get()));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), d.text);
    xmlFree(text);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, LibXml2,
    ::testing::Values(
        Document{"utf8",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>Gr\xc3\xbc\xc3\x9f"
                 "e \xe2\x82\xac</t>",
                 "Gr\xc3\xbc\xc3\x9f"
                 "e \xe2\x82\xac"},
        Document{
            "utf16",
            utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><t>Gr\u00fc\u00dfe \u20ac</t>"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac"},
        Document{"ascii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><t>caf&#xe9;</t>",
                 "caf\xc3\xa9"},
        Document{"latin1",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>Gr\xfc\xdf"
                 "e</t>",
                 "Gr\xc3\xbc\xc3\x9f"
                 "e"},
        Document{"latin2",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><t>\xa3\xf3"
                 "d\xbc</t>",
                 "\xc5\x81\xc3\xb3"
                 "d\xc5\xba"}),
    [](const ::testing::TestParamInfo<Document>& info) { return std::string(info.param.name); });

// Replies are compact, ASCII-escaped and keep the members' order.
TEST(Jansson, WritesCompactAsciiInInsertionOrder) {
    const char* text = R"({"b":"\u00E9\uD83D\uDE00","a":[1,true,null]})";
    json_error_t error;
    Owned<json_t, json_decref> value(json_loads(text, 0, &error));
    ASSERT_TRUE(value) << error.text;
    EXPECT_STREQ(json_string_value(json_object_get(value.get(), "b")), "\xc3\xa9\xf0\x9f\x98\x80");
    Owned<char, free> dumped(
        json_dumps(value.get(), JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER));
    ASSERT_TRUE(dumped);
    EXPECT_STREQ(dumped.get(), text);
}

// The -posix compilers: the win32-thread variant has no std::thread or std::mutex.
TEST(Toolchain, ThreadsShareAMutex) {
    int count = 0;
    std::mutex lock;
    auto add = [&] {
        for (int i = 0; i < 10000; ++i) {
            std::lock_guard<std::mutex> hold(lock);
            ++count;
        }
    };
    std::thread first(add);
    std::thread second(add);
    first.join();
    second.join();
    EXPECT_EQ(count, 20000);
}

}  // namespace
