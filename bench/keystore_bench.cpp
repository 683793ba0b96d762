// Loading and saving keystores of 1 to 1000 credentials, set against the integrity HMAC that every
// loaded credential costs, and the peak memory of a process that loads and saves the largest one.
//
// Goals: at 1000 credentials a load costs at most 1.5 times 1000 integrity HMACs, and the peak
// resident memory of a process that reads, loads and saves the keystore stays within 4 times the
// document's size plus 16 MiB. The peak is measured in a fresh copy of this program
// (`keystore_bench --peak FILE`), so that nothing of the measuring process is counted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/core/str.h"
#include "base/core/util.h"
#include "base/crypto/bcrypto.h"
#include "base/err/ctx.h"
#include "base/err/errh.h"
#include "bench/keystore_inputs.h"
#include "keystore/keystore.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* password = "Keystore-Pass1";
constexpr int sizes[] = {1, 10, 100, 1000};
constexpr double load_goal = 1.5;
constexpr long mib = 1024L * 1024;

double seconds(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The integrity HMAC of one credential, over the message and with the key a load computes.
class IntegrityHmac {
  public:
    IntegrityHmac(qap_Ctx* ctx, const qap::test::DocCredential& cr) : ctx_(ctx) {
        value_ = qap::make_string(cr.type + cr.id + cr.name1 + cr.name2 + cr.cuv + cr.legalName +
                                  cr.personId + cr.serialNumber + qap::test::unb64(cr.fingerprint) +
                                  qap::test::unb64(cr.p7) + qap::test::unb64(cr.p8));
        salt_ = qap::make_string(qap::test::unb64(cr.salt));
    }
    void operator()() const {
        qap::StringPtr mac;
        if (qap_generatehmac(ctx_, qap::out(mac), value_.get(), salt_.get()) != 0) std::abort();
    }

  private:
    qap_Ctx* ctx_;
    qap::StringPtr value_;
    qap::StringPtr salt_;
};

qap::KeystorePtr load(qap_Ctx* ctx, const qap_String* text) {
    qap::KeystorePtr ks;
    if (qap_ks_create(ctx, qap::out(ks), text, nullptr) != 0) {
        std::fprintf(stderr, "load failed\n");
        std::abort();
    }
    return ks;
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

// The child does what the host does when it completes a credential: reads the keystore file,
// loads it (releasing the text, as the host does), saves it and writes the file. It prints the
// peak and the starting resident size in KiB.
int peak_child(const char* path) {
    qap::test::start_keystore_library();
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    const long start_kib = status_kib("VmRSS:");
    qap::KeystorePtr ks;
    {
        qap::StringPtr text;
        if (qap_fileload(qap::out(text), path) != 0) return 1;
        ks = load(ctx.get(), text.get());
    }
    qap::StringPtr saved;
    if (qap_ks_save(ctx.get(), ks.get(), qap::out(saved)) != 0) return 1;
    if (qap_filewrite(saved.get(), path) != 0) return 1;
    std::printf("%ld %ld\n", status_kib("VmHWM:"), start_kib);
    return 0;
}

// Runs the child on `text`; peak and starting resident size in KiB, or -1.
std::pair<long, long> peak_of(const std::string& text) {
    qap::test::TempDir dir;
    const std::string path = dir.file("keystore.xml");
    qap::test::write_file(path, text);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, -1};
    const std::string command = std::string("'") + self + "' --peak '" + path + "'";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return {-1, -1};
    long peak = -1;
    long start = -1;
    // The child writes two numbers; a count short of two is the only failure that matters here.
    if (std::fscanf(child, "%ld %ld", &peak, &start) != 2)  // NOLINT(cert-err34-c)
        peak = start = -1;
    if (pclose(child) != 0) return {-1, -1};
    return {peak, start};
}

}  // namespace

int run_bench(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak_child(argv[2]);

    qap::test::start_keystore_library();
    qap::CtxPtr ctx;
    qap_ctx_create(qap::out(ctx));
    const qap::test::DocCredential issued =
        qap::test::issue_credential(qap::test::Scheme::legacy, password);

    const IntegrityHmac hmac(ctx.get(), issued);
    // The machine may be shared: loads and HMAC batches alternate, and the fastest of each counts.
    double hmac_min = 1e9;
    std::printf("%12s %12s %16s %16s %16s\n", "credentials", "bytes", "load us/cred", "HMAC us",
                "save us/cred");
    double load_ratio = 0;
    std::string largest;
    for (int n : sizes) {
        const std::string text = qap::bench::keystore_of(n, issued);
        qap::StringPtr buffer = qap::make_string(text);
        const int runs = std::max(5, 2000 / n);
        double load_min = 1e9;
        double batch_min = 1e9;
        for (int run = 0; run < runs; ++run) {
            load_min = std::min(load_min, seconds([&] { load(ctx.get(), buffer.get()); }));
            batch_min = std::min(batch_min, seconds([&] {
                                     for (int i = 0; i < n; ++i) hmac();
                                 }));
        }
        qap::KeystorePtr ks = load(ctx.get(), buffer.get());
        double save_min = 1e9;
        for (int run = 0; run < runs; ++run) {
            save_min = std::min(save_min, seconds([&] {
                                    qap::StringPtr saved;
                                    if (qap_ks_save(ctx.get(), ks.get(), qap::out(saved)) != 0)
                                        std::abort();
                                }));
        }
        hmac_min = std::min(hmac_min, batch_min / n);
        load_ratio = load_min / batch_min;
        std::printf("%12d %12zu %16.1f %16.1f %16.1f   load = %.2f HMACs per credential\n", n,
                    text.size(), load_min / n * 1e6, batch_min / n * 1e6, save_min / n * 1e6,
                    load_ratio);
        largest = text;
    }
    std::printf("integrity HMAC of one credential: %.1f us\n", hmac_min * 1e6);

    const auto [peak_kib, start_kib] = peak_of(largest);
    const long allowed_kib = (4 * static_cast<long>(largest.size()) + 16 * mib) / 1024;
    std::printf(
        "peak resident memory loading and saving %d credentials: %ld KiB "
        "(%ld KiB at start; document %zu KiB; allowed %ld KiB)\n",
        sizes[std::size(sizes) - 1], peak_kib, start_kib, largest.size() / 1024, allowed_kib);
    std::printf("goal, load of 1000 within %.1f HMACs per credential: %s (%.2f)\n", load_goal,
                load_ratio <= load_goal ? "met" : "MISSED", load_ratio);
    std::printf("goal, peak memory within 4 x document + 16 MiB: %s\n",
                peak_kib > 0 && peak_kib <= allowed_kib ? "met" : "MISSED");
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keystore_bench: %s\n", e.what());
        return 1;
    }
}
