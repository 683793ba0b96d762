// The host on large keystores: counting, listing one page, and obtaining a new credential
// (createRequest, then insertCredential with its export files) on keystores of thousands of
// credentials, each operation in a fresh host process started as a browser starts it. For each it
// prints the time from request to reply, the process's peak resident memory, the ratio of that
// peak to the keystore file's size and the largest reply frame.
//
// Goals, for every operation: a peak of at most 4 times the keystore file plus 64 MiB, and no
// reply frame over the browsers' limit of 1,048,576 bytes.
//
// Usage: large_keystore_bench [--rows 1000,5000,20000,1000+50000000] [--host PATH]
// A row is a number of credentials, with "+N" an element the host does not know holding a text of
// N characters besides. `make bench` runs the default rows, 1,000 and 5,000 credentials and 1,000
// with a text of 50,000,000 characters; a row of 20,000 credentials takes a minute more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/keystore_inputs.h"
#include "tests/support/host_driver.h"
#include "tests/support/keystore_docs.h"
#include "tests/support/pki_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
using qap::test::HostProcess;
using qap::test::TempDir;

constexpr const char* password = "Keystore-Pass1";
constexpr double mib = 1024.0 * 1024.0;
constexpr std::size_t frame_limit = 1048576;
constexpr int page = 1000;

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
    std::size_t largest_frame = 0;
};

// The string member `key` of a reply, enough for the members read here (no escapes in them).
std::string member(const std::string& reply, const std::string& key) {
    const std::string start = "\"" + key + "\":\"";
    const std::size_t at = reply.find(start);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + ": " + reply.substr(0, 200));
    const std::size_t from = at + start.size();
    return reply.substr(from, reply.find('"', from) - from);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One host process with a folder of its own holding the keystore file: "init" first, as an
// extension sends it, then the operation's requests, of which only the time is counted.
class Session {
  public:
    Session(const std::string& host, const TempDir& dir, const std::string& keystore_text)
        : keystore_(dir.file("keystore.xml")), process_(start(host, dir, keystore_text)) {
        process_.request(R"({"operation":{"name":"init","id":"0"},"params":{}})");
    }

    const std::string& keystore() const { return keystore_; }

    // The reply to one request whose params are `params` besides the keystore's path; a reply
    // that is an error ends the benchmark.
    std::string call(const std::string& name, int id, const std::string& params) {
        const std::string text = R"({"operation":{"name":")" + name + R"(","id":")" +
                                 std::to_string(id) + R"("},"params":{"keystoreFilePath":")" +
                                 keystore_ + "\"" + params + "}}";
        const auto start = Clock::now();
        std::string reply = process_.request(text);
        measured_.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        measured_.largest_frame = std::max(measured_.largest_frame, reply.size());
        if (reply.find("\"errorCode\"") != std::string::npos) {
            throw std::runtime_error(name + " failed: " + reply.substr(0, 300));
        }
        return reply;
    }

    Measured finish() {
        const HostProcess::End end = process_.finish();
        if (end.exit_status != 0) throw std::runtime_error("the host did not end cleanly");
        measured_.peak_kib = end.peak_kib;
        return measured_;
    }

  private:
    static HostProcess start(const std::string& host, const TempDir& dir,
                             const std::string& keystore_text) {
        std::filesystem::create_directories(dir.path() / "app");
        std::filesystem::create_directories(dir.path() / "work");
        qap::test::write_file(dir.file("keystore.xml"), keystore_text);
        return HostProcess(host, {.args = {},
                                  .cwd = dir.path() / "work",
                                  .env = {{"APPDATA", dir.file("app")}, {"HOME", dir.text()}}});
    }

    std::string keystore_;
    HostProcess process_;
    Measured measured_;
};

void count(Session& s, int n) {
    const std::string reply = s.call("getCredentialCount", 5, "");
    if (member(reply, "count") != std::to_string(n)) throw std::runtime_error("count: " + reply);
}

void list(Session& s, int n) {
    const std::string reply =
        s.call("getCredentials", 9, R"(,"offset":0,"limit":)" + std::to_string(page));
    if (occurrences(reply, "\"alias\":") < static_cast<std::size_t>(std::min(n, page))) {
        throw std::runtime_error("the listing is short");
    }
}

void insert(Session& s, int) {
    const std::string created = s.call(
        "createRequest", 7,
        std::string(R"(,"name1":"bench-new","cuv":"51824753556","password":")") + password + "\"");
    const qap::test::Issued issued = qap::test::issue_for(member(created, "p10base64"));
    const std::string inserted =
        s.call("insertCredential", 8,
               R"(,"requestId":")" + member(created, "requestId") + R"(","p7cbase64":")" +
                   issued.p7_b64 + R"(","legalName":"Bench Traders Pty Ltd","sha1FingerPrint":")" +
                   issued.fingerprint_hex + R"(","password":")" + password + "\"");
    if (member(inserted, "Crypto_P12").empty()) throw std::runtime_error("no export");
}

struct Operation {
    const char* name;
    void (*run)(Session&, int);
};
constexpr Operation operations[] = {{"count", count}, {"list", list}, {"insert", insert}};

struct Row {
    int credentials;
    std::size_t unknown_text = 0;  // characters of an unknown element; 0: none
};

std::vector<Row> parse_rows(const char* text) {
    std::vector<Row> rows;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t plus = item.find('+');
        rows.push_back({std::stoi(item.substr(0, plus)),
                        plus == std::string::npos ? 0 : std::stoul(item.substr(plus + 1))});
    }
    return rows;
}

std::string keystore_text(const Row& row, const qap::test::DocCredential& issued) {
    qap::test::KeystoreDoc doc = qap::bench::keystore_doc(row.credentials, issued);
    if (row.unknown_text > 0) doc.extra = "<note>" + std::string(row.unknown_text, 'n') + "</note>";
    return qap::test::keystore_text(doc);
}

int run_bench(int argc, char** argv) {
    std::vector<Row> rows{{1000}, {5000}, {1000, 50'000'000}};
    std::string host = QAP_HOST_BINARY;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0) {
            rows = parse_rows(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--rows N,N,...] [--host PATH]\n", argv[0]);
            return 2;
        }
    }
    const qap::test::DocCredential issued =
        qap::test::issue_credential(qap::test::Scheme::legacy, password);
    std::printf(
        "host %s; list = getCredentials of the first %d; insert = createRequest + "
        "insertCredential with its exports\n",
        host.c_str(), page);
    std::printf("%13s %10s %-7s %9s %10s %10s %12s %14s\n", "credentials", "file MiB", "op",
                "seconds", "peak MiB", "peak/file", "allowed MiB", "largest frame");
    std::vector<std::string> verdicts;
    std::size_t largest = 0;
    for (const Row& row : rows) {
        const int n = row.credentials;
        const std::string name = std::to_string(n) + (row.unknown_text > 0 ? "+text" : "");
        const std::string text = keystore_text(row, issued);
        const double file = static_cast<double>(text.size());
        const double allowed = 4 * file + 64 * mib;
        for (const Operation& op : operations) {
            const TempDir dir;
            Session session(host, dir, text);
            op.run(session, n);
            const Measured m = session.finish();
            const double peak = static_cast<double>(m.peak_kib) * 1024;
            std::printf("%13s %10.1f %-7s %9.3f %10.1f %10.2f %12.1f %14zu\n", name.c_str(),
                        file / mib, op.name, m.seconds, peak / mib, peak / file, allowed / mib,
                        m.largest_frame);
            std::fflush(stdout);
            largest = std::max(largest, m.largest_frame);
            char verdict[160];
            std::snprintf(verdict, sizeof verdict,
                          "goal, %s credentials, %s: peak within 4 x file + 64 MiB: %s",
                          name.c_str(), op.name, peak <= allowed ? "met" : "MISSED");
            verdicts.emplace_back(verdict);
        }
    }
    for (const std::string& verdict : verdicts) std::printf("%s\n", verdict.c_str());
    std::printf("goal, every reply frame within %zu bytes (largest %zu): %s\n", frame_limit,
                largest, largest <= frame_limit ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "large_keystore_bench: %s\n", e.what());
        return 1;
    }
}
