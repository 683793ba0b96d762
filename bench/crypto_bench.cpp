// Micro-benchmarks of the cryptography: the integrity HMAC, the passphrase derivation, opening
// protected keys, CMS signing against the raw RSA operation it is built on, and request
// generation. After the runs it prints what a CMS signature costs relative to the raw RSA-2048
// private-key operation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/core/str.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/ossl.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/err/errh.h"
#include "tests/support/error_model.h"
#include "tests/support/test_pki.h"

namespace {

const qap::LogModule bench_module("bench", "bench", 0);

// Runs the timing loop under one guard, as library code that may raise needs one.
template <class Body>
void guarded_loop(benchmark::State& state, qap_Ctx* ctx, Body&& body) {
    int rc = qap::guard(ctx, bench_module, "bench", [&] {
        for (auto _ : state) body();
    });
    if (rc != 0) state.SkipWithError("raised");
}

struct Fixture {
    qap::test::LoggedCtx ctx;
    std::string password = "benchmark password";

    Fixture() { qap::test::start_crypto(); }

    qap::PkPtr key(const char* mode) {
        qap::PbePtr pbe;
        qap_pbe_create(ctx.get(), qap::out(pbe), mode);
        qap::PkPtr pk;
        qap::guard(ctx.get(), bench_module, "bench", [&] {
            qap_pk_create(ctx.get(), qap::out(pk), password.c_str(), qap::test::keystore_salt,
                          pbe.get());
        });
        return pk;
    }
    qap::CryptoPtr material(const qap::test::Credential& cred) {
        qap::CryptoPtr m;
        qap_crypto_create(ctx.get(), qap::out(m), cred.p7.c_str(), cred.p8.c_str(),
                          cred.salt.c_str());
        return m;
    }
};

void BM_IntegrityHmac(benchmark::State& state) {
    Fixture f;
    auto cred = qap::test::make_credential(qap::test::Scheme::legacy, f.password);
    // The message of one credential: its texts, the decoded chain and the decoded key.
    std::string message =
        "D"
        "cr-0001"
        "Front Desk"
        ""
        "12345678901"
        "Front Desk Pty Ltd"
        ""
        "500" +
        std::string(20, 'f') + qap::test::unb64(cred.p7) + qap::test::unb64(cred.p8);
    qap::StringPtr value = qap::make_string(message);
    qap::StringPtr salt = qap::make_string(qap::test::unb64(cred.salt));
    for (auto _ : state) {
        qap::StringPtr mac;
        qap_generatehmac(f.ctx.get(), qap::out(mac), value.get(), salt.get());
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_IntegrityHmac)->Unit(benchmark::kMicrosecond);

void BM_PassphraseDerivation(benchmark::State& state) {
    Fixture f;
    qap::StringPtr salt = qap::make_string(qap::test::unb64(qap::test::keystore_salt));
    guarded_loop(state, f.ctx.get(), [&] {
        qap::Secret dpwd =
            qap_crypto_kdf(f.ctx.get(), f.password.c_str(), salt.get(), 10000, 50, 256);
        benchmark::DoNotOptimize(dpwd);
    });
}
BENCHMARK(BM_PassphraseDerivation)->Unit(benchmark::kMillisecond);

// Opening with a password key whose derived passphrase is already cached, as every operation
// after the first password check does.
void open_key(benchmark::State& state, qap::test::Scheme scheme, const char* mode) {
    Fixture f;
    auto cred = qap::test::make_credential(scheme, f.password);
    qap::CryptoPtr m = f.material(cred);
    qap::PkPtr pk = f.key(mode);
    guarded_loop(state, f.ctx.get(), [&] {
        int flag = 0;
        qap_crypto_iscorrectpwd(f.ctx.get(), m.get(), &flag, pk.get());
        if (flag != 1) state.SkipWithError("key did not open");
    });
}

void BM_OpenLegacyKey(benchmark::State& state) {
    open_key(state, qap::test::Scheme::legacy, nullptr);
}
BENCHMARK(BM_OpenLegacyKey)->Unit(benchmark::kMicrosecond);

void BM_OpenPbes2Key(benchmark::State& state) {
    open_key(state, qap::test::Scheme::pbes2, "256/256");
}
BENCHMARK(BM_OpenPbes2Key)->Unit(benchmark::kMicrosecond);

void BM_CmsSign2KB(benchmark::State& state) {
    Fixture f;
    auto cred = qap::test::make_credential(qap::test::Scheme::legacy, f.password);
    // The certificates as the material holds them: decoded from the stored PKCS#7.
    std::string der = qap::test::unb64(cred.p7);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    qap::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    STACK_OF(X509)* chain = p7->d.sign->cert;
    qap::X509BorrowedStackPtr extra(sk_X509_new_null());
    for (int i = 1; i < sk_X509_num(chain); ++i) sk_X509_push(extra.get(), sk_X509_value(chain, i));
    std::string data(2048, 'x');
    for (auto _ : state) {
        qap::StringPtr sig =
            qap::cms_sign(f.ctx.get(), cred.key, sk_X509_value(chain, 0), extra.get(), data);
        if (!sig) state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_CmsSign2KB)->Unit(benchmark::kMicrosecond);

void BM_RawRsa2048Sign(benchmark::State& state) {
    Fixture f;
    EVP_PKEY* key = qap::test::cached_key(0);
    unsigned char digest[32];
    EVP_Digest("x", 1, digest, nullptr, EVP_sha256(), nullptr);
    unsigned char sig[256];
    for (auto _ : state) {
        auto kctx = qap::owned<EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new(key, nullptr));
        std::size_t len = sizeof sig;
        if (!kctx || EVP_PKEY_sign_init(kctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(kctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(kctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(kctx.get(), sig, &len, digest, sizeof digest) != 1) {
            state.SkipWithError("RSA sign failed");
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_RawRsa2048Sign)->Unit(benchmark::kMicrosecond);

void BM_RequestGeneration2048(benchmark::State& state) {
    Fixture f;
    qap::PkPtr pk = f.key(nullptr);
    qap::StringPtr salt = qap::make_string(qap::test::credential_salt);
    guarded_loop(state, f.ctx.get(), [&] {
        qap_String* p10 = nullptr;
        qap_String* p8 = nullptr;
        int rc = qap_crypto_generateP10new(f.ctx.get(), 2048, "D", "12345678901", "Front Desk", "",
                                           "", pk.get(), salt.get(), &p10, &p8);
        qap::StringPtr request(p10), key(p8);
        if (rc != 1) state.SkipWithError("request failed");
    });
}
BENCHMARK(BM_RequestGeneration2048)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The console output (coloured on a terminal), plus the time per iteration of every run for the
// closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                double n = static_cast<double>(run.iterations);
                times_[run.run_name.function_name] = {run.real_accumulated_time / n,
                                                      run.cpu_accumulated_time / n};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio() const {
        auto cms = times_.find("BM_CmsSign2KB");
        auto raw = times_.find("BM_RawRsa2048Sign");
        if (cms == times_.end() || raw == times_.end()) return;
        if (raw->second.real <= 0 || raw->second.cpu <= 0) return;
        std::printf(
            "CMS signature over 2 KB with an opened key / raw RSA-2048 private-key operation: "
            "%.3f (CPU time), %.3f (real time); goal: at most 1.3\n",
            cms->second.cpu / raw->second.cpu, cms->second.real / raw->second.real);
        std::fflush(stdout);
    }

  private:
    struct Seconds {
        double real;
        double cpu;
    };
    std::map<std::string, Seconds> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
