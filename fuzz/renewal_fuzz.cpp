// Fuzz target: processing a renewal response for a generated request.
//
// A request for a new device credential is generated (a new 1024-bit key pair, salt and PKCS#10
// request) and each input is processed as the service's response to it. Generating takes far longer
// than processing, so the request is generated again only when an input changed what processing
// reads from it: the protected key and salt, which a response may replace or the material built on
// success takes over. Any other state a failed processing leaves (the creation date, the response's
// fingerprint and legal name) is written again before it is read. A response that is processed
// yields material whose certificate and names are read as the credential module reads them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/err/errh.h"
#include "fuzz/sandbox.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"
#include "keystore/ksprop_internal.h"
#include "keystore/renew.h"

namespace {

const qap::LogModule mod("fuzz", "renewal", 0);
constexpr std::size_t name_room = 235;

std::optional<std::string> text_of(const qap_String* s) {
    if (s == nullptr) return std::nullopt;
    return std::string(qap::view(s));
}

class Exchange {
  public:
    explicit Exchange(qap_Ctx* ctx) : ctx_(ctx) {
        if (qap_ks_create(ctx, qap::out(ks_), nullptr, nullptr) != 0)
            qap::fuzz::fail("new keystore");
        props_ = qap_ks_properties(ks_.get());
        qap_ksprop_RenewalOverrideUri_Set(props_, "https://renew.example/renew");
        qap__crr_createnew(ctx, qap::out(crr_), props_, qap::fuzz::request_id, "D",
                           qap::fuzz::credential_cuv, qap::fuzz::credential_name, "", "");
    }

    // Processes one response to a request in the state its generation left.
    void respond(const std::string& response) {
        if (!fresh()) generate();
        const int code = qap::guard(ctx_, mod, "respond", [&] {
            qap__crr_renew_process(ctx_, crr_.get(), response.c_str());
        });
        if (code != 0) {
            qap_ctx_err_clear(ctx_);
            return;
        }
        if (qap__crr_fingerprint(crr_.get()) == nullptr ||
            qap__crr_legalName(crr_.get()) == nullptr) {
            qap::fuzz::fail("a processed response left its fingerprint or legal name unset");
        }
        read_material(qap::CryptoPtr(qap__crr_crypto_asowner(crr_.get())));
    }

  private:
    bool fresh() const {
        return p8_ && text_of(qap__crr_p8(crr_.get())) == p8_ &&
               text_of(qap__crr_salt(crr_.get())) == salt_;
    }

    void generate() {
        const int code = qap::guard(ctx_, mod, "generate", [&] {
            qap_Pk* pk = qap__ksprop_pk(ctx_, props_, qap::fuzz::keystore_password);
            qap__crr_renew_generate(ctx_, crr_.get(), pk);
        });
        if (code != 0) qap::fuzz::fail("request generation failed: %d", code);
        p8_ = text_of(qap__crr_p8(crr_.get()));
        salt_ = text_of(qap__crr_salt(crr_.get()));
    }

    // Each raising reader under a guard of its own: material that does not decode raises.
    template <class Body>
    void attempt(Body&& body) {
        qap::guard(ctx_, mod, "read", static_cast<Body&&>(body));
    }

    void read_material(qap::CryptoPtr material) {
        qap_Crypto* c = material.get();
        // The name readers do not raise; a decoding failure stays recorded on the context, which a
        // guard around them would take for a broken reporting contract.
        qap_crypto_usercert_name(ctx_, c, name_room);
        qap_crypto_usercert_cuv(ctx_, c, name_room);
        qap_crypto_rootcert_name(ctx_, c, name_room);
        qap_ctx_err_clear(ctx_);
        attempt([&] { qap_crypto_serialnr(ctx_, c); });
        attempt([&] { qap_crypto_notbefore(ctx_, c); });
        attempt([&] { qap_crypto_notafter(ctx_, c); });
        attempt([&] {
            qap::StringPtr cert;
            qap_crypto_certificate(ctx_, c, qap::out(cert));
        });
        attempt([&] {
            qap::StringPtr chain;
            qap_crypto_chain(ctx_, c, qap::out(chain));
        });
        attempt([&] {
            int flag = 0;
            qap_crypto_iscorrectpwd(ctx_, c, &flag,
                                    qap__ksprop_pk(ctx_, props_, qap::fuzz::keystore_password));
        });
        qap_ctx_err_clear(ctx_);
    }

    qap_Ctx* ctx_;
    qap::KeystorePtr ks_;
    qap_KsProperties* props_ = nullptr;
    qap::RenewalRequestPtr crr_;
    std::optional<std::string> p8_;
    std::optional<std::string> salt_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qap::fuzz::enter_sandbox(argc, argv);
    qap::fuzz::start_libraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Exchange exchange(qap::fuzz::start_libraries());
    // The response reaches the library as a zero-terminated text.
    exchange.respond(std::string(reinterpret_cast<const char*>(data), size).c_str());
    return 0;
}
