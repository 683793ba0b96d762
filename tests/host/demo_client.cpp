// The demo: one whole session against the real host binary over its stdio framing, as a browser
// extension would run it, in a throw-away application-data folder. A local test CA issues the
// certificate the host asked for, and the signature the host makes is verified against that CA's
// root. Prints a readable transcript and a verdict; exits with 0 only when everything checked out.
//
//   demo_client <path of qaplyxbe>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/json.h"
#include "tests/support/host_driver.h"
#include "tests/support/pki_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using qap::test::HostProcess;

using Json = qap::JsonPtr;

constexpr const char* password = "Demo-Passw0rd!";
constexpr const char* cuv = "51824753556";
constexpr const char* device = "demo-till-01";
constexpr const char* legal_name = "Fennwick Trading Pty Ltd";
constexpr std::size_t long_text = 72;

// Compact JSON text, with non-ASCII characters escaped as the host writes them.
std::string dump(const json_t* value) {
    const qap::JsonTextPtr text(json_dumps(
        value, JSON_COMPACT | JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY));
    return text ? text.get() : "";
}

// A copy fit for the transcript: passwords masked, long texts (Base64) shortened.
Json readable(const json_t* value) {
    if (json_is_object(value)) {
        Json copy(json_object());
        const char* key = nullptr;
        json_t* member = nullptr;
        json_object_foreach(const_cast<json_t*>(value), key, member) {
            json_object_set_new(copy.get(), key,
                                std::string(key) == "password" ? json_string("********")
                                                               : readable(member).release());
        }
        return copy;
    }
    if (json_is_array(value)) {
        Json copy(json_array());
        for (std::size_t i = 0; i < json_array_size(value); ++i) {
            json_array_append_new(copy.get(), readable(json_array_get(value, i)).release());
        }
        return copy;
    }
    if (json_is_string(value) && json_string_length(value) > long_text) {
        const std::string text = json_string_value(value);
        return Json(json_string((text.substr(0, 40) + "...(" + std::to_string(text.size()) +
                                 " characters)..." + text.substr(text.size() - 12))
                                    .c_str()));
    }
    return Json(json_deep_copy(value));
}

std::string readable_text(const std::string& json) {
    json_error_t error;
    Json value(json_loads(json.c_str(), 0, &error));
    return value ? dump(readable(value.get()).get()) : json;
}

class Failed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Demo {
  public:
    Demo(const std::string& host_binary) {
        std::filesystem::create_directories(dir_.path() / "appdata");
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "work");
        qap::test::HostOptions options;
        options.cwd = dir_.path() / "work";
        options.env = {{"APPDATA", qap::test::path_text(dir_.path() / "appdata")},
                       {"HOME", qap::test::path_text(dir_.path() / "home")}};
        host_ = std::make_unique<HostProcess>(host_binary, options);
        std::printf("Host:             %s\nApplication data: %s (removed afterwards)\n\n",
                    host_binary.c_str(), qap::test::path_text(dir_.path() / "appdata").c_str());
    }

    // Sends one request and returns the reply object; a reply with an error code fails the demo.
    Json call(const std::string& name, const std::string& id, Json params, const char* purpose) {
        Json request(json_object());
        Json operation(json_object());
        json_object_set_new(operation.get(), "name", json_string(name.c_str()));
        json_object_set_new(operation.get(), "id", json_string(id.c_str()));
        json_object_set_new(request.get(), "operation", operation.release());
        json_object_set_new(request.get(), "params", params.release());
        const std::string body = dump(request.get());

        std::printf("== %s (%s)\n-> %s\n", name.c_str(), purpose, readable_text(body).c_str());
        const std::string reply = host_->request(body);
        std::printf("<- %s\n\n", readable_text(reply).c_str());
        json_error_t error;
        Json value(json_loads(reply.c_str(), 0, &error));
        if (!json_is_object(value.get())) throw Failed(name + " did not answer with a JSON object");
        if (json_object_get(value.get(), "errorCode") != nullptr) {
            throw Failed(name + " failed: " + reply);
        }
        return value;
    }

    void finish() {
        const HostProcess::End end = host_->finish();
        if (end.exit_status != 0) throw Failed("the host did not exit cleanly");
        if (!end.trailing.empty()) throw Failed("the host wrote bytes outside its reply frames");
    }

  private:
    qap::test::TempDir dir_;
    std::unique_ptr<HostProcess> host_;
};

Json params() {
    return Json(json_object());
}

Json& with(Json& object, const char* key, const std::string& value) {
    json_object_set_new(object.get(), key, json_string(value.c_str()));
    return object;
}

std::string text_of(const Json& reply, const char* key) {
    const char* text = json_string_value(json_object_get(reply.get(), key));
    if (text == nullptr) throw Failed(std::string("the reply has no \"") + key + "\"");
    return text;
}

// The PKCS#12 export opens with the password and holds the issued certificate and its key.
void check_p12(const std::string& path, const std::string& fingerprint) {
    const std::optional<qap::test::P12Contents> p12 =
        qap::test::open_p12(qap::test::read_file(path), password);
    if (!p12) throw Failed("the PKCS#12 export does not open with the password");
    if (qap::test::fingerprint_hex(p12->cert.get()) != fingerprint ||
        X509_check_private_key(p12->cert.get(), p12->key.get()) != 1) {
        throw Failed("the PKCS#12 export holds another certificate or key");
    }
    std::printf(
        "   PKCS#12 export opened with the password: key and issued certificate inside\n\n");
}

std::string subject_of(X509* cert) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return name;
}

void run(const std::string& host_binary) {
    Demo demo(host_binary);
    Json init = demo.call(
        "init", "0",
        [] {
            Json p = params();
            with(p, "client", "demo-client");
            with(p, "echo", "hello from the demo");
            return p;
        }(),
        "start the host's libraries");
    std::printf("   host %s, keystore library %s, base library %s\n\n",
                text_of(init, "version").c_str(), text_of(init, "versionLYX").c_str(),
                text_of(init, "versionBASE").c_str());

    const std::string keystore =
        text_of(demo.call("chooseFile", "15", params(), "name a new keystore"), "result");

    Json create_params = params();
    with(create_params, "keystoreFilePath", keystore);
    with(create_params, "name1", device);
    with(create_params, "cuv", cuv);
    with(create_params, "password", password);
    Json create = demo.call("createRequest", "7", std::move(create_params),
                            "new RSA key and PKCS#10 request for a device credential");

    const qap::test::Issued issued = qap::test::issue_for(text_of(create, "p10base64"));
    std::printf(
        "   test CA \"%s\" issued a certificate for the request\n   SHA-1 fingerprint %s\n\n",
        subject_of(qap::test::TestPki::get().intermediate()).c_str(),
        issued.fingerprint_hex.c_str());

    Json insert_params = params();
    with(insert_params, "keystoreFilePath", keystore);
    with(insert_params, "requestId", text_of(create, "requestId"));
    with(insert_params, "p7cbase64", issued.p7_b64);
    with(insert_params, "legalName", legal_name);
    with(insert_params, "sha1FingerPrint", issued.fingerprint_hex);
    with(insert_params, "password", password);
    Json insert = demo.call("insertCredential", "8", std::move(insert_params),
                            "store the issued chain and export the credential");
    const std::string alias = text_of(insert, "Crypto_Alias");
    check_p12(text_of(insert, "Crypto_P12"), issued.fingerprint_hex);

    Json list_params = params();
    with(list_params, "keystoreFilePath", keystore);
    Json listing = demo.call("getCredentials", "9", std::move(list_params), "list the keystore");
    const json_t* listed = json_object_get(listing.get(), "credentials");
    const char* listed_alias =
        json_string_value(json_object_get(json_array_get(listed, 0), "alias"));
    if (json_array_size(listed) != 1 || listed_alias == nullptr || listed_alias != alias) {
        throw Failed("the keystore does not list exactly the new credential");
    }

    const std::string data = "Purchase order 1001: 12 units, AUD 1,234.50";
    Json sign_params = params();
    with(sign_params, "keystoreFilePath", keystore);
    with(sign_params, "data", data);
    with(sign_params, "alias", alias);
    with(sign_params, "password", password);
    Json sign = demo.call("signData", "10", std::move(sign_params), "sign with the new credential");

    // An S/MIME part: its headers, an empty line, the Base64 CMS.
    const std::string part = text_of(sign, "result");
    const std::size_t body = part.find("\r\n\r\n");
    if (part.rfind("\r\nContent-Type: application/pkcs7-mime;", 0) != 0 ||
        body == std::string::npos) {
        throw Failed("the signature is not an S/MIME part");
    }
    const std::optional<qap::test::VerifiedCms> verified =
        qap::test::verify_cms(part.substr(body + 4));
    if (!verified) throw Failed("the signature does not verify against the test root");
    const std::string& content = verified->content;
    if (content != data) throw Failed("the signature covers other data");
    if (qap::test::fingerprint_hex(verified->signer.get()) != issued.fingerprint_hex)
        throw Failed("the signature was made by another certificate");
    std::printf(
        "   CMS signature verified by OpenSSL against the root \"%s\"\n   signer: the issued "
        "certificate; content: \"%s\"\n\n",
        subject_of(qap::test::TestPki::get().root()).c_str(), content.c_str());

    demo.call("destroy", "1", params(), "stop the libraries");
    demo.finish();
    std::printf(
        "DEMO PASSED: %s signed \"%s\"; the signature verifies against the test CA's root.\n",
        alias.c_str(), data.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <path of qaplyxbe>\n", argv[0]);
        return 2;
    }
    try {
        run(argv[1]);
        if (HostProcess::largest_frame() > HostProcess::browser_frame_limit) {
            std::printf("\nDEMO FAILED: a reply frame was too large for a browser\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::printf("\nDEMO FAILED: %s\n", e.what());
        return 1;
    }
}
