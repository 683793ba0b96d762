// What the credential and keystore tests share: the library stack started once per process, a
// fresh context per test, loading and saving keystore texts, and reading a saved document back
// with libxml2 directly.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/platform/platform.h"
#include "base/xml/xml_own.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/lib.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/raised.h"

namespace qap::test {

class ModelTest : public ::testing::Test {
  protected:
    ModelTest() {
        start_keystore_library();
        qap_ctx_create(qap::out(ctx_));
    }

    qap_Ctx* ctx() const { return ctx_.get(); }

    // Loads a keystore text; fails the test when the load does not succeed.
    qap::KeystorePtr load(const std::string& text, const qap_KsProperties* templ = nullptr) {
        qap::StringPtr buffer = qap::make_string(text);
        qap::KeystorePtr ks;
        int code = qap_ks_create(ctx(), qap::out(ks), buffer.get(), templ);
        EXPECT_EQ(code, 0) << head_error(ctx());
        return ks;
    }

    // The code of a load that is expected to fail; the output handle must stay empty.
    int load_code(const std::string& text, const qap_KsProperties* templ = nullptr) {
        qap::StringPtr buffer = qap::make_string(text);
        qap::KeystorePtr ks;
        int code = qap_ks_create(ctx(), qap::out(ks), buffer.get(), templ);
        EXPECT_EQ(ks, nullptr);
        return code;
    }

    std::string save(qap_Keystore* ks) {
        qap::StringPtr text;
        EXPECT_EQ(qap_ks_save(ctx(), ks, qap::out(text)), 0) << head_error(ctx());
        return std::string(qap::view(text.get()));
    }

    // A template that switches the integrity check off.
    static qap::KsPropertiesPtr unchecked() {
        qap::KsPropertiesPtr templ(qap_ksprop_create());
        qap_ksprop_var_set(templ.get(), qap_ksprop_varn_checkIntegrityValue(), "false");
        return templ;
    }

    // Whether some error of the context's chain has `code` and, when given, `msg`.
    bool chain_has(int code, const char* msg = nullptr) const {
        for (qap_Err* err = qap_ctx_err(ctx_.get()); err != nullptr; err = qap_err_inner(err)) {
            if (qap_err_code(err) == code &&
                (msg == nullptr || std::string(qap_err_msg(err)) == msg))
                return true;
        }
        return false;
    }

  private:
    qap::CtxPtr ctx_;
};

// A document whose version matches the scheme of its keys: legacy keys in 01.00, PBES2 keys in a
// 02.00 document with the matching mode.
inline std::string text_of(const std::vector<DocCredential>& crs, Scheme scheme = Scheme::legacy) {
    KeystoreDoc doc;
    doc.credentials = crs;
    if (scheme == Scheme::pbes2) {
        doc.v2 = true;
        doc.pbe = "256/256";
    }
    return keystore_text(doc);
}

// A moment in the keystore's date-time form (UTC digits, fixed "+10:00" suffix).
inline std::string keystore_time(std::time_t t) {
    std::tm tm{};
    qap::platform::utc_time(t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+10:00", &tm);
    return text;
}

// The attributes ("@name") and child texts of the credential `alias` in a saved keystore text,
// read with libxml2 alone; empty when there is no such credential.
inline std::map<std::string, std::string> saved_element(const std::string& text,
                                                        const std::string& alias) {
    std::map<std::string, std::string> values;
    auto doc = qap::owned<xmlFreeDoc>(xmlReadMemory(text.data(), static_cast<int>(text.size()),
                                                    nullptr, nullptr, XML_PARSE_NONET));
    if (!doc) return values;
    auto xpath = qap::owned<xmlXPathFreeContext>(xmlXPathNewContext(doc.get()));
    for (const char* uri : {keystore_ns_0100, keystore_ns_0200}) {
        const char* prefix = uri == keystore_ns_0100 ? "a" : "b";
        xmlXPathRegisterNs(xpath.get(), BAD_CAST prefix, BAD_CAST uri);
    }
    auto found = qap::owned<xmlXPathFreeObject>(
        xmlXPathEvalExpression(BAD_CAST "//*[local-name()='credential']", xpath.get()));
    if (!found || found->nodesetval == nullptr) return values;
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        xmlNodePtr node = found->nodesetval->nodeTab[i];
        auto id = qap::owned<qap::xml_free>(xmlGetProp(node, BAD_CAST "id"));
        if (!id || alias != reinterpret_cast<const char*>(id.get())) continue;
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            auto value =
                qap::owned<qap::xml_free>(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
            values["@" + std::string(reinterpret_cast<const char*>(a->name))] =
                reinterpret_cast<const char*>(value.get());
        }
        for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            auto value = qap::owned<qap::xml_free>(xmlNodeGetContent(c));
            values[reinterpret_cast<const char*>(c->name)] =
                reinterpret_cast<const char*>(value.get());
        }
    }
    return values;
}

// The saved element as a DocCredential, so that its integrity value can be computed
// independently.
inline DocCredential as_doc_credential(std::map<std::string, std::string> v) {
    DocCredential cr;
    cr.id = v["@id"];
    cr.type = v["@credentialType"];
    cr.salt = v["@credentialSalt"];
    cr.integrity = v["@integrityValue"];
    cr.name1 = v["name1"];
    cr.name2 = v["name2"];
    cr.cuv = v["cuv"];
    cr.legalName = v["legalName"];
    cr.personId = v["personId"];
    cr.serialNumber = v["serialNumber"];
    cr.creationDate = v["creationDate"];
    cr.notBefore = v["notBefore"];
    cr.notAfter = v["notAfter"];
    cr.fingerprint = v["sha1fingerprint"];
    cr.p7 = v["publicCertificate"];
    cr.p8 = v["protectedPrivateKey"];
    return cr;
}

}  // namespace qap::test
