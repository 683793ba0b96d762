// Slowing password guesses on a keystore for every host process (password_guesses.h; module
// "supporting").
#include "host/password_guesses.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/err/errh.h"
#include "base/platform/platform.h"
#include "keystore/lib.h"
#include "modules.h"
#include "sformat.h"

namespace qap::host {

namespace {

const qap::LogModule& mod = supporting_module;

using std::chrono::milliseconds;

constexpr milliseconds first_delay{1000};
constexpr milliseconds longest_delay{30000};
// How far ahead of now the queue of reserved verdicts may reach: a page that keeps reserving turns
// and abandoning them cannot put a keystore out of reach for longer.
constexpr milliseconds longest_queue{300000};
// How long a change of the state file waits for another process changing it (it holds the lock
// for a read and a write only).
constexpr milliseconds state_lock_wait{2000};
constexpr std::size_t largest_state = std::size_t{64} * 1024;
constexpr std::size_t most_series = 1000;

std::int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The key of a keystore's series: a digest of the one path every spelling of it leads to, so that
// the state file holds a short token of one form and no path.
std::optional<std::string> series_key(const std::string& file) {
    const std::optional<std::string> identity = qap::platform::file_identity(file.c_str());
    if (!identity) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(identity->data(), identity->size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned int i = 0; i < size; ++i) {
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 15];
    }
    return key;
}

std::string state_file() {
    return std::string(qap_lyx_default_dir()) + "/password-guesses";
}

// One line per series: "<identity> <attempts> <next>". False for anything else.
bool parse(std::string_view text, std::map<std::string, GuessSeries>& out) {
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string identity;
        GuessSeries series;
        std::string extra;
        if (!(fields >> identity >> series.attempts >> series.next) || (fields >> extra) ||
            series.attempts == 0) {
            return false;
        }
        out[identity] = series;
    }
    return in.eof();
}

std::string format(const std::map<std::string, GuessSeries>& all) {
    std::string text;
    for (const auto& [identity, series] : all) {
        text += identity + " " + std::to_string(series.attempts) + " " +
                std::to_string(series.next) + "\n";
    }
    return text;
}

// The series that were active last stay when there are too many (keystores long gone).
void prune(std::map<std::string, GuessSeries>& all) {
    while (all.size() > most_series) {
        auto oldest = std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a.second.next < b.second.next;
        });
        all.erase(oldest);
    }
}

// The series after one more attempt at `now`, with the turn it reserves when it is past the free
// ones.
GuessSeries counted(GuessSeries series, std::int64_t now) {
    ++series.attempts;
    if (series.attempts > GuessLimiter::free_attempts) {
        const std::int64_t after = std::clamp(series.next, now, now + longest_queue.count());
        series.next = after + guess_delay(series.attempts).count();
    }
    return series;
}

}  // namespace

milliseconds guess_delay(unsigned attempt) {
    if (attempt <= GuessLimiter::free_attempts) return milliseconds{0};
    const unsigned doublings = std::min(attempt - GuessLimiter::free_attempts - 1, 5U);
    return std::min(first_delay * (1 << doublings), longest_delay);
}

bool GuessLimiter::update_shared(
    qap_Log* log, const std::string& identity,
    const std::function<void(std::optional<GuessSeries>&, bool)>& change) {
    const std::string file = state_file();
    auto unusable = [&](const char* why) {
        mod.msg(log, QAP_LOG_WARN, "password_guesses",
                "the password guess state %s %s; password guesses are slowed within this "
                "process only",
                file.c_str(), why);
        return false;
    };
    qap::platform::make_dir(qap_lyx_default_dir());
    qap::platform::FileLock lock;
    switch (qap::platform::lock_file(file.c_str(), state_lock_wait, lock)) {
        case qap::platform::LockResult::ok:
            break;
        case qap::platform::LockResult::busy:
            return unusable("stays locked by another process");
        case qap::platform::LockResult::cannot_open:
            return unusable("cannot be opened as a regular file");
    }
    const std::optional<std::string> text = lock.read(largest_state);
    if (!text) return unusable("cannot be read");
    std::map<std::string, GuessSeries> all;
    const bool damaged = !parse(*text, all);
    if (damaged) {
        mod.msg(log, QAP_LOG_WARN, "password_guesses",
                "the password guess state %s is damaged; it is started afresh from this "
                "process's own count",
                file.c_str());
        all.clear();
    }
    std::optional<GuessSeries> entry;
    if (auto it = all.find(identity); it != all.end()) entry = it->second;
    change(entry, damaged);
    if (entry) {
        all[identity] = *entry;
    } else {
        all.erase(identity);
    }
    prune(all);
    if (!lock.rewrite(format(all))) return unusable("cannot be written");
    return true;
}

GuessLimiter::Ticket GuessLimiter::begin(qap_Log* log, const std::string& identity) {
    const std::int64_t now = now_ms();
    GuessSeries series;
    const bool shared =
        update_shared(log, identity, [&](std::optional<GuessSeries>& entry, bool damaged) {
            series = counted(damaged ? local_[identity] : entry.value_or(GuessSeries{}), now);
            entry = series;
        });
    if (!shared) series = counted(local_[identity], now);
    local_[identity] = series;
    Ticket ticket{identity, series.attempts, milliseconds{0}};
    if (series.attempts > free_attempts) {
        ticket.wait = milliseconds{std::max<std::int64_t>(series.next - now, 0)};
    }
    return ticket;
}

void GuessLimiter::end(qap_Log* log, const std::string& identity) {
    local_.erase(identity);
    update_shared(log, identity, [](std::optional<GuessSeries>& entry, bool) { entry.reset(); });
}

void GuessLimiter::judge(qap_Ctx* ctx, qap_Log* log, const std::string& file, const char* function,
                         const std::function<void()>& verdict) {
    const std::optional<std::string> identity = series_key(file);
    // No file, no password to guess: a keystore without credentials takes any password that meets
    // the rules.
    if (!identity) return verdict();
    const Ticket ticket = begin(log, *identity);
    if (ticket.wait.count() > 0) {
        mod.msg(log, QAP_LOG_INFO, "password_guesses",
                "attempt %u on %s since the last right password: the verdict waits %lld ms",
                ticket.attempt, file.c_str(), static_cast<long long>(ticket.wait.count()));
        std::this_thread::sleep_for(ticket.wait);
    }
    const int code = qap::trap(ctx, verdict);
    if (code == 0) return end(log, ticket.identity);
    if (code != QAP_LYX_ERR_BADPWD || ticket.wait.count() == 0) qap::reraise(ctx, code);
    const std::string why = qap::innermost_cause(qap_ctx_err(ctx));
    qap::raise_restated(
        ctx, mod, function, __LINE__,
        why + sformat(" This verdict waited %.1f s: it is attempt %u since the last right password "
                      "for this keystore, and after %u wrong passwords in a row every further "
                      "verdict waits its turn (1 s after the one before, doubling up to 30 s) "
                      "until the right password is given.",
                      static_cast<double>(ticket.wait.count()) / 1000.0, ticket.attempt,
                      free_attempts));
}

}  // namespace qap::host
