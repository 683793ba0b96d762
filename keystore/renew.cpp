// Credential request exchange (module "crr"): generating the request document for the
// registration service (a new key pair, salt and PKCS#10 request) and reading its response, by
// plain substring search, into new credential material.
#include "keystore/renew.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cfg/si.h"
#include "base/core/assert.h"
#include "base/core/util.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "keystore/constants.h"
#include "keystore/lib.h"
#include "ksprop_internal.h"

// Holds the state of one exchange with the registration service. The two create functions store
// the inputs, generate drops earlier results and then makes the salt, the address, the key with
// its PKCS#10 request and the request document, and process reads the response into the result
// fields and builds the material. Process must follow generate, because the private key and salt
// left by generate go into the material unless the response brings its own. The plain pointers are
// borrowed and must stay valid while the object is used, while the smart pointers and strings are
// owned. A failing step raises, so later steps rely on the earlier ones having succeeded.
struct qap_RenewalRequest {
    qap_KsProperties* ksprop = nullptr;
    std::string id;
    // A copy: the address may come from a configuration item that a later attachment releases.
    std::optional<std::string> url;
    std::optional<std::string> pbemode;
    std::optional<std::string> fingerprint;
    std::optional<std::string> legalName;
    std::optional<std::string> creationDate;
    // The material built from the response, owned here until the caller takes it over.
    qap::CryptoPtr crypto;
    // These four describe a new credential and stay null for a renewal, where generate_p10 works
    // from the current material instead.
    const char* cuv = nullptr;
    const char* name1 = nullptr;
    const char* name2 = nullptr;
    const char* personId = nullptr;
    qap::StringPtr b64p10;
    qap::StringPtr p7;
    // First the key made with the request, then the response's key if it has one. Processing
    // finally hands it over to the material, which leaves this field empty.
    qap::StringPtr p8;
    bool key_from_response = false;
    qap::StringPtr salt;
    qap::StringPtr requestdata;
    std::optional<std::string> response;
    const char* credentialType = nullptr;
    // Null marks a request for a new credential. choose_url, generate_p10 and test_data each take
    // their branch by it.
    qap_Crypto* current = nullptr;
    const char* testFingerprint = nullptr;
    const char* testLegalName = nullptr;
};

namespace {

qap::LogModule mod("qaplyx", "crr", 8);

constexpr std::size_t rootname_size = 235;
constexpr const char* xsi_namespace = "http://www.w3.org/2001/XMLSchema-instance";

// Drops what an earlier generation or response left behind, including material that nobody took
// over, so that the object can go through a new generation. The inputs and the test data stay. The
// address stays too, because choose_url replaces it.
void clear_data(qap_RenewalRequest* crr) {
    crr->fingerprint.reset();
    crr->legalName.reset();
    crr->creationDate.reset();
    crr->crypto.reset();
    crr->b64p10.reset();
    crr->p7.reset();
    crr->p8.reset();
    crr->key_from_response = false;
    crr->salt.reset();
    crr->requestdata.reset();
    crr->response.reset();
    crr->pbemode.reset();
}

int key_length(const qap_KsProperties* props) {
    // The first character alone decides: "2048" gives 2048, while a value such as "4096" gives
    // 1024.
    return qap_strstartswith(qap_ksprop_var(props, "keylen"), "2") ? 2048 : 1024;
}

// The values are written as character data, so that free text (a legal name with "&" in it) still
// gives a well-formed document; texts without markup characters are written unchanged.
void append_escaped(std::string& doc, std::string_view value, bool attribute) {
    // Working one character at a time keeps the "&" of an inserted entity from being escaped
    // again: "A&B" becomes "A&amp;B".
    for (char c : value) {
        switch (c) {
            case '&':
                doc += "&amp;";
                break;
            case '<':
                doc += "&lt;";
                break;
            case '>':
                doc += "&gt;";
                break;
            case '"':
                // A double quote would end an attribute value, but it is ordinary text inside an
                // element, where it falls through and is copied as it is.
                if (attribute) {
                    doc += "&quot;";
                    break;
                }
                [[fallthrough]];
            default:
                doc += c;
                break;
        }
    }
}

std::string_view text_of(const char* value) {
    // A string_view must not be built from a null pointer, so an absent value is written as empty
    // text.
    return value != nullptr ? value : "";
}

void element(std::string& doc, const char* name, std::string_view value) {
    // The name goes out unescaped, so it must already be a valid XML name; the callers here pass
    // literals.
    doc.append("<").append(name).append(">");
    append_escaped(doc, value, false);
    doc.append("</").append(name).append(">");
}

void attribute(std::string& doc, const char* name, std::string_view value) {
    doc.append(" ").append(name).append("=\"");
    append_escaped(doc, value, true);
    doc.append("\"");
}

void software_info(std::string& doc) {
    doc += "<softwareinfo><application>";
    element(doc, "organisation", text_of(qap_si_organisation()));
    element(doc, "product", text_of(qap_si_product()));
    element(doc, "version", text_of(qap_si_version()));
    element(doc, "timestamp", text_of(qap_si_timestamp()));
    doc += "</application><sdk>";
    // Both version elements carry the library's own version, whereas the application block above
    // describes the program that uses it.
    element(doc, "abiVersion", qap_lyx_version());
    element(doc, "fileVersion", qap_lyx_version());
    element(doc, "name", "qaplyx");
    doc += "</sdk></softwareinfo>";
}

bool wants_test_data(const qap_RenewalRequest* crr) {
    // Needs a test fingerprint as well as an address that contains the test postfix, so choose_url
    // must have run before this is asked.
    return !qap_isnullorempty(crr->testFingerprint) && crr->url &&
           crr->url->find(qap_ksprop_RenewalTestUriPostfix()) != std::string::npos;
}

void test_data(std::string& doc, const qap_RenewalRequest* crr) {
    doc += "<notlegal>";
    element(doc, "notlegal-id", crr->id);
    // A new credential has no current material, so its element is written empty rather than left
    // out.
    element(doc, "notlegal-p7cB64",
            crr->current != nullptr ? qap::view(qap_crypto_b64p7(crr->current)) : "");
    // The postfix is put into the name: a test name "X" with a postfix "P" gives "X (renewal by
    // P)".
    element(
        doc, "notlegal-legalName",
        qap_strcat(crr->testLegalName, " (renewal by ", qap_ksprop_RenewalTestUriPostfix()) + ")");
    element(doc, "notlegal-fingerprint", crr->testFingerprint);
    doc += "</notlegal>";
}

std::string request_document(const qap_RenewalRequest* crr) {
    // The namespace is used twice, to bind the prefix p and as the first half of the
    // schemaLocation pair. Only the root element bears the prefix, so the elements inside it
    // belong to no namespace.
    const std::string ns = qap::lyx::autorenew_namespace;
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    doc += "<p:requests xmlns:p=\"" + ns + "\" xmlns:xsi=\"" + xsi_namespace +
           "\" xsi:schemaLocation=\"" + ns + " autorenew.xsd\">";
    if (qap_ksprop_RenewalIncludeSoftwareInfo(crr->ksprop) != 0) software_info(doc);
    doc += "<request";
    attribute(doc, "credentialType", text_of(crr->credentialType));
    attribute(doc, "id", crr->id);
    doc += ">";
    // In spite of its name, the element carries the Base64 PKCS#10 request, so generate_p10 must
    // have filled it before the document is written.
    element(doc, "cmsB64", qap::view(crr->b64p10.get()));
    if (wants_test_data(crr)) test_data(doc, crr);
    doc += "</request></p:requests>";
    return doc;
}

// The renewal address for the root of the current material (none for a new credential).
void choose_url(qap_Ctx* ctx, qap_RenewalRequest* crr) {
    // Stays empty for a new credential and also when the root certificate yields no name; the
    // lookup is then made with an empty CA name.
    std::string rootname;
    if (crr->current != nullptr) {
        rootname = qap_crypto_rootcert_name(ctx, crr->current, rootname_size).value_or("");
    }
    const char* url = qap_ksprop_RenewalUriCfg(ctx, crr->ksprop, rootname.c_str());
    // Emptied before the check, so that a failed lookup does not leave the address of an earlier
    // generation in place.
    crr->url.reset();
    if (qap_isnullorempty(url)) {
        // The room is never 0, which would leave the format unfilled for an empty name.
        qap::raisef(ctx, mod, "qap__crr_renew_generate", __LINE__, QAP_LYX_ERR_RENEW_NOTAVAILABLE,
                    rootname.size() + 1,
                    "Url not set or request not currently supported for CA '%s'", rootname.c_str());
    }
    crr->url = url;
}

// Fills in both the Base64 request and the private key that belongs to it. The salt must exist
// already, since it is passed along with the password key in either branch.
void generate_p10(qap_Ctx* ctx, qap_RenewalRequest* crr, qap_Pk* pk, int keylen) {
    int ok = 0;
    if (crr->current != nullptr) {
        ok = qap_crypto_generateP10(ctx, keylen, crr->current, pk, crr->salt.get(),
                                    qap::out(crr->b64p10), qap::out(crr->p8));
    } else {
        ok = qap_crypto_generateP10new(ctx, keylen, crr->credentialType, crr->cuv, crr->name1,
                                       crr->name2, crr->personId, pk, crr->salt.get(),
                                       qap::out(crr->b64p10), qap::out(crr->p8));
    }
    // These two calls report failure with 0, the opposite of the Base64 functions, where 0 means
    // success.
    if (ok == 0) {
        qap::raise(ctx, mod, "qap__crr_renew_generate", __LINE__, QAP_LYX_ERR_RENEW,
                   "Failed to generate P10");
    }
}

// A service error wins over anything else the response carries.
void check_for_errors(qap_Ctx* ctx, const char* text) {
    // The presence of an errorId is what makes a response an error. A missing message is reported
    // as empty text, and a message without an id is ignored here.
    std::optional<std::string> errorid = qap_substrmatch(text, "<errorId>", "</errorId>");
    if (!errorid) return;
    std::string message = qap_substrmatch(text, "<errorMessage>", "</errorMessage>").value_or("");
    // Room for both values, never 0 (which would leave the format unfilled).
    qap::raisef(ctx, mod, "_check_for_errors", __LINE__, QAP_LYX_ERR_RENEW,
                errorid->size() + message.size() + 1,
                "Credential Renewal error. ID = %s, message = %s", errorid->c_str(),
                message.c_str());
}

// The caller passes its own line, so that the record points at the check that failed and not at
// this helper. Because it does not return, process may use an optional value straight after
// testing it.
[[noreturn]] void malformed(qap_Ctx* ctx, int line, const char* msg) {
    qap::raise(ctx, mod, "_process", line, QAP_LYX_ERR_RENEW, msg);
}

// The value of a hexadecimal digit; absent for any other character.
std::optional<int> hex_digit(char c) {
    // The letters continue after 9 in either case, so "b" and "B" both give 1 + 10 = 11.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// 40 hexadecimal digits become the Base64 of their 20 bytes; any other length stays as it is.
std::string fingerprint_text(qap_Ctx* ctx, std::string fingerprint) {
    constexpr std::size_t hex_len = 40;
    // A 20-byte digest in Base64 has 28 characters, so a fingerprint that arrives in that form
    // passes through unchanged.
    if (fingerprint.size() != hex_len) return fingerprint;
    std::string bytes;
    for (std::size_t i = 0; i < hex_len; i += 2) {
        const std::optional<int> high = hex_digit(fingerprint[i]);
        const std::optional<int> low = hex_digit(fingerprint[i + 1]);
        if (!high || !low) malformed(ctx, __LINE__, "Failed to convert hex fingerprint to base64");
        // Two digits make one byte, the first being the high half: "4f" gives 4 * 16 + 15 = 79.
        // The 40 digits thus become 20 bytes.
        bytes += static_cast<char>(*high * 16 + *low);
    }
    qap::StringPtr b64;
    if (qap_base64encode_array(ctx, qap::out(b64), bytes.data(), bytes.size()) != 0) {
        malformed(ctx, __LINE__, "Failed to convert hex fingerprint to base64");
    }
    return std::string(qap::view(b64.get()));
}

// The time of processing, by the keystore's clock.
std::string creation_time(const qap_KsProperties* props) {
    // Zero-filled, so the result is a terminated string even if nothing is written into it.
    char buf[32] = {};
    qap_strftime_utc(buf, sizeof buf, qap__ksprop_now(props), 0);
    return buf;
}

// Reads the response in a fixed order; the first missing part names the error.
void process(qap_Ctx* ctx, qap_RenewalRequest* crr, const char* text) {
    // Set before any check, so the date is present even when the response is then refused.
    crr->creationDate = creation_time(crr->ksprop);
    // The space after the name keeps a longer element name such as "responses" from matching. The
    // text up to the next ">" holds the attributes, and the id and pbe searches below are limited
    // to it.
    std::optional<std::string> tag = qap_substrmatch(text, "<response ", ">");
    if (!tag) malformed(ctx, __LINE__, "Cannot find response node");
    std::optional<std::string> responseid = qap_substrmatch(tag->c_str(), "id=\"", "\"");
    if (!responseid) malformed(ctx, __LINE__, "Cannot find response id");
    // The private key and salt kept here belong to this request alone, so a certificate answering
    // another request must not be joined with them.
    if (*responseid != crr->id) {
        qap::raise_because(ctx, mod, "_process", __LINE__, QAP_LYX_ERR_RENEW,
                           "Response id does not match request id",
                           "The requestId is not the one createRequest returned for this request; "
                           "send that one.");
    }
    // Optional: without the attribute the mode stays absent and no error is raised.
    crr->pbemode = qap_substrmatch(tag->c_str(), "pbe=\"", "\"");

    std::optional<std::string> fingerprint =
        qap_substrmatch(text, "<fingerprint>", "</fingerprint>");
    if (!fingerprint) malformed(ctx, __LINE__, "Cannot find <fingerprint>");
    crr->fingerprint = fingerprint_text(ctx, std::move(*fingerprint));

    crr->legalName = qap_substrmatch(text, "<legalName>", "</legalName>");
    if (!crr->legalName) malformed(ctx, __LINE__, "Cannot find <legalName>");

    std::optional<std::string> p7 = qap_substrmatch(text, "<p7cB64>", "</p7cB64>");
    if (!p7) malformed(ctx, __LINE__, "Cannot find <p7cB64>");
    // White space around the Base64 text, such as line breaks inside the element, is dropped
    // before the text is stored.
    qap_trim(*p7);
    crr->p7 = qap::make_string(*p7);

    // A key in the response replaces the one made with the request; otherwise that one stays for
    // the material. The flag lets the caller tell the two cases apart.
    if (auto p8 = qap_substrmatch(text, "<p8>", "</p8>")) {
        crr->p8 = qap::make_string(*p8);
        crr->key_from_response = true;
    }
    // Without a salt in the response, the salt from the generation stays, the one its private key
    // was made with.
    if (auto salt = qap_substrmatch(text, "<salt>", "</salt>")) {
        crr->salt = qap::make_string(*salt);
    }
}

// The common part of both creation functions. The caller owns the object through `out`, which must
// be empty beforehand so that nothing is overwritten, and the returned pointer is the same object
// and not a second owner.
qap_RenewalRequest* create(qap_RenewalRequest** out, qap_KsProperties* props, const char* id,
                           const char* credentialType) {
    QAP_ASSERT(out != NULL && *out == NULL);
    QAP_ASSERT(props != NULL);
    QAP_ASSERT(id != NULL);
    QAP_ASSERT(credentialType != NULL);
    auto crr = std::make_unique<qap_RenewalRequest>();
    crr->ksprop = props;
    crr->id = id;
    crr->credentialType = credentialType;
    *out = crr.release();
    return *out;
}

}  // namespace

int qap__crr_init() {
    mod.enroll();
    return 0;
}

void qap__crr_deinit() {}

qap_RenewalRequest* qap__crr_create(qap_Ctx* ctx, qap_RenewalRequest** out, qap_KsProperties* props,
                                    const char* id, const char* credentialType,
                                    qap_Crypto* current) {
    (void)ctx;
    // A null value would turn the renewal into a request for a new credential whose own fields
    // were not filled in.
    QAP_ASSERT(current != NULL);
    qap_RenewalRequest* crr = create(out, props, id, credentialType);
    crr->current = current;
    return crr;
}

qap_RenewalRequest* qap__crr_createnew(qap_Ctx* ctx, qap_RenewalRequest** out,
                                       qap_KsProperties* props, const char* id,
                                       const char* credentialType, const char* cuv,
                                       const char* name1, const char* name2, const char* personId) {
    (void)ctx;
    // The second name and the person id are not checked, so they may be null, unlike these two.
    QAP_ASSERT(cuv != NULL);
    QAP_ASSERT(name1 != NULL);
    qap_RenewalRequest* crr = create(out, props, id, credentialType);
    crr->cuv = cuv;
    crr->name1 = name1;
    crr->name2 = name2;
    crr->personId = personId;
    return crr;
}

qap_RenewalRequest* qap__crr_free(qap_RenewalRequest* crr) {
    // Deleting null does nothing, so an empty pointer is accepted. Material not yet taken over
    // goes with the object, but borrowed inputs do not. Returning null lets a caller clear its
    // pointer in the same statement.
    delete crr;
    return nullptr;
}

void qap__crr_settestdata(qap_Ctx* ctx, qap_RenewalRequest* crr, const char* fingerprint,
                          const char* legalName) {
    (void)ctx;
    if (crr == nullptr) return;
    // Both texts are borrowed and are read when the request document is written, so they must be
    // set before generation and live through it. A null or empty fingerprint turns the test data
    // off.
    crr->testFingerprint = fingerprint;
    crr->testLegalName = legalName;
}

namespace {

// The pointer leads into the object, so it is valid until the field is replaced or cleared, or the
// object is freed.
const char* text_or_absent(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

const char* qap__crr_name1(const qap_RenewalRequest* crr) {
    return crr ? crr->name1 : nullptr;
}
const char* qap__crr_name2(const qap_RenewalRequest* crr) {
    return crr ? crr->name2 : nullptr;
}
const char* qap__crr_cuv(const qap_RenewalRequest* crr) {
    return crr ? crr->cuv : nullptr;
}

const char* qap__crr_fingerprint(const qap_RenewalRequest* crr) {
    return crr ? text_or_absent(crr->fingerprint) : nullptr;
}
const char* qap__crr_legalName(const qap_RenewalRequest* crr) {
    return crr ? text_or_absent(crr->legalName) : nullptr;
}
const char* qap__crr_creationDate(const qap_RenewalRequest* crr) {
    return crr ? text_or_absent(crr->creationDate) : nullptr;
}
const char* qap__crr_url(const qap_RenewalRequest* crr) {
    return crr ? text_or_absent(crr->url) : nullptr;
}
const char* qap__crr_pbemode(const qap_RenewalRequest* crr) {
    return crr ? text_or_absent(crr->pbemode) : nullptr;
}

const qap_String* qap__crr_requestdata(const qap_RenewalRequest* crr) {
    return crr ? crr->requestdata.get() : nullptr;
}
const qap_String* qap__crr_b64p10(const qap_RenewalRequest* crr) {
    return crr ? crr->b64p10.get() : nullptr;
}
// Returns null after a successful processing, because the salt has then moved into the material.
const qap_String* qap__crr_salt(const qap_RenewalRequest* crr) {
    return crr ? crr->salt.get() : nullptr;
}
bool qap__crr_key_from_response(const qap_RenewalRequest* crr) {
    return crr != nullptr && crr->key_from_response;
}

// As with the salt, the key must be read before the response is processed; afterwards this returns
// null.
const qap_String* qap__crr_p8(const qap_RenewalRequest* crr) {
    return crr ? crr->p8.get() : nullptr;
}
const char* qap__crr_requestid(const qap_RenewalRequest* crr) {
    return crr ? crr->id.c_str() : nullptr;
}

qap_Crypto* qap__crr_crypto_asowner(qap_RenewalRequest* crr) {
    return crr ? crr->crypto.release() : nullptr;
}

void qap__crr_renew_generate(qap_Ctx* ctx, qap_RenewalRequest* crr, qap_Pk* pk) {
    QAP_PRESENT(crr);
    const int keylen = key_length(crr->ksprop);
    // Done before anything that can fail, so that a generation that raises halfway does not leave
    // results of the previous one to be mistaken for its own.
    clear_data(crr);
    std::optional<std::string> salt = qap_new_salt(ctx);
    if (!salt) {
        qap::raise(ctx, mod, "qap__crr_renew_generate", __LINE__, QAP_LYX_ERR_CRYPTO,
                   "Failed to make a new salt");
    }
    crr->salt = qap::make_string(*salt);
    // Comes before the key is made, so a CA without an address is refused without the cost of a
    // key pair. It also has to precede the document, whose test data depends on the address.
    choose_url(ctx, crr);
    generate_p10(ctx, crr, pk, keylen);
    crr->requestdata = qap::make_string(request_document(crr));
}

void qap__crr_renew_process(qap_Ctx* ctx, qap_RenewalRequest* crr, const char* response) {
    QAP_PRESENT(crr);
    // Material is built once per generation; a second response needs a new request.
    QAP_ASSERT(crr->crypto == NULL);
    // With neither an argument nor a stored response the text is empty, and processing ends with
    // the error about the missing response node.
    const char* text = response != nullptr ? response : text_or_absent(crr->response);
    if (text == nullptr) text = "";
    check_for_errors(ctx, text);
    process(ctx, crr, text);
    // The three fields give up their strings here, so they are empty afterwards and the object
    // does not free them a second time.
    qap_crypto_createstr_ref(ctx, qap::out(crr->crypto), crr->p7.release(), crr->p8.release(),
                             crr->salt.release());
}
