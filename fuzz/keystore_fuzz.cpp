// Fuzz target: loading a keystore document, and for one that loads, saving it and loading the
// saved text again, as it is and with a credential added.
//
// Each input is loaded twice: once as the host loads it (every credential's integrity value
// checked) and once with the check switched off, which lets mutated credentials through to the
// rest of the model. Checked: a keystore that loaded saves, and its saved text loads again (with
// the same template) and lists the same aliases in the same order; the same holds after the
// sandbox keystore's credential was added to it (replacing one of its alias), whenever the
// keystore's password lets it in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/str.h"
#include "base/core/util.h"
#include "base/err/err.h"
#include "fuzz/sandbox.h"
#include "keystore/credential.h"
#include "keystore/keystore.h"
#include "keystore/ksprop.h"

namespace {

std::vector<std::string> aliases(qap_Keystore* ks) {
    std::vector<qap_Credential*> list;
    qap_ks_credentials(ks, &list, QAP_CR_FILTER_ALL);
    std::vector<std::string> names;
    for (const qap_Credential* cr : list) names.emplace_back(qap_cr_alias(cr));
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += "[" + n + "]";
    return out;
}

const char* head_message(qap_Ctx* ctx) {
    const qap_Err* err = qap_ctx_err(ctx);
    return err != nullptr && qap_err_msg(err) != nullptr ? qap_err_msg(err) : "";
}

// The credential of the sandbox keystore, under the password of the keystore seeds.
qap_Credential* foreign_credential(qap_Ctx* ctx) {
    static const qap::KeystorePtr source = [ctx] {
        qap::StringPtr text;
        qap::KeystorePtr ks;
        // Each output handle holds its object only once its own statement has ended.
        const int read = qap_fileload(qap::out(text), QAP_FUZZ_KEYSTORE);
        const int loaded = read == 0 ? qap_ks_create(ctx, qap::out(ks), text.get(), nullptr) : read;
        if (loaded != 0 || qap_ks_count(ks.get(), QAP_CR_FILTER_ALL) != 1) {
            qap::fuzz::fail("the sandbox keystore does not load with one credential");
        }
        return ks;
    }();
    std::vector<qap_Credential*> list;
    qap_ks_credentials(source.get(), &list, QAP_CR_FILTER_ALL);
    return list.front();
}

// A keystore that loaded and was changed saves, and its saved text lists what it lists.
void check_saves(qap_Ctx* ctx, qap_Keystore* ks, const std::vector<std::string>& loaded,
                 const qap_KsProperties* templ) {
    qap::StringPtr saved;
    if (const int code = qap_ks_save(ctx, ks, qap::out(saved)); code != 0) {
        qap::fuzz::fail("a loaded keystore does not save: %d %s", code, head_message(ctx));
    }
    qap::KeystorePtr again;
    if (const int code = qap_ks_create(ctx, qap::out(again), saved.get(), templ); code != 0) {
        qap::fuzz::fail("a saved keystore does not load: %d %s\n%s", code, head_message(ctx),
                        std::string(qap::view(saved.get())).c_str());
    }
    const std::vector<std::string> reloaded = aliases(again.get());
    if (reloaded != loaded) {
        qap::fuzz::fail("aliases %s became %s", joined(loaded).c_str(), joined(reloaded).c_str());
    }
}

void round_trip(qap_Ctx* ctx, const qap_String* text, const qap_KsProperties* templ) {
    qap::KeystorePtr ks;
    if (qap_ks_create(ctx, qap::out(ks), text, templ) != 0) return;
    check_saves(ctx, ks.get(), aliases(ks.get()), templ);

    qap::KeystorePtr changed;
    if (qap_ks_create(ctx, qap::out(changed), text, templ) != 0) {
        qap::fuzz::fail("a keystore that loaded once does not load again: %s", head_message(ctx));
    }
    // Refused when the keystore's password is another one; nothing to check then.
    if (qap_ks_addcredential(ctx, changed.get(), qap::fuzz::keystore_password,
                             foreign_credential(ctx), nullptr, 1) != 0) {
        return;
    }
    check_saves(ctx, changed.get(), aliases(changed.get()), templ);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qap::fuzz::enter_sandbox(argc, argv);
    qap::fuzz::start_libraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qap_Ctx* ctx = qap::fuzz::start_libraries();
    static const qap::KsPropertiesPtr unchecked = [] {
        qap::KsPropertiesPtr templ(qap_ksprop_create());
        qap_ksprop_var_set(templ.get(), qap_ksprop_varn_checkIntegrityValue(), "0");
        return templ;
    }();
    const qap::StringPtr text =
        qap::make_string(std::string_view(reinterpret_cast<const char*>(data), size));
    round_trip(ctx, text.get(), nullptr);
    round_trip(ctx, text.get(), unchecked.get());
    return 0;
}
