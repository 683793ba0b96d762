// Slowing password guesses on a keystore for every host process. A page behind the extension may
// try passwords as fast as the host answers, and any number of host processes at once (one per
// port). So every verdict on a keystore password counts: after 5 consecutive wrong ones, each
// further verdict on that keystore, right or wrong, waits its turn, 1 s after the one before it
// and doubling up to 30 s; a right password ends the series. The count is shared by every host
// process through one small owner-only state file in the settings folder, changed under its lock,
// keyed by a digest of the keystore file's full path with links resolved (so every spelling of its
// path shares it, and a save that replaces the file keeps it) and holding only counts and times,
// nothing derived from a password. When that file cannot be used (a folder
// or FIFO at its name, damaged, unwritable), the process slows guesses with its own count and says
// so in the log; a right password works either way. Replies are the same; only their timing is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/err/ctx.h"
#include "base/log/log.h"

namespace qap::host {

// The run of consecutive attempts on one keystore.
struct GuessSeries {
    unsigned attempts = 0;  // since the last right password, this one's included once counted
    std::int64_t next = 0;  // when the latest reserved verdict is due (ms since the epoch)
};

class GuessLimiter {
  public:
    // How many consecutive wrong passwords are judged without waiting.
    static constexpr unsigned free_attempts = 5;

    // Runs `verdict` on the keystore file `file`: the password check that raises
    // QAP_LYX_ERR_BADPWD for a wrong password. It is counted before it runs and waits its turn
    // first when the series is long; a wrong password is raised again with the wait in its cause.
    void judge(qap_Ctx* ctx, qap_Log* log, const std::string& file, const char* function,
               const std::function<void()>& verdict);

  private:
    struct Ticket {
        std::string identity;
        unsigned attempt = 0;
        std::chrono::milliseconds wait{0};
    };
    Ticket begin(qap_Log* log, const std::string& identity);
    void end(qap_Log* log, const std::string& identity);
    // The series of `identity` changed by `change` in the shared state file (told whether the file
    // was damaged, and so started afresh); false when the file cannot be used, and then nothing
    // there is changed.
    bool update_shared(qap_Log* log, const std::string& identity,
                       const std::function<void(std::optional<GuessSeries>&, bool)>& change);

    // This process's own view of each series: what it uses when the shared file cannot be.
    std::map<std::string, GuessSeries> local_;
};

// How long the `attempt`-th consecutive attempt (counted from 1) waits after the verdict before it.
std::chrono::milliseconds guess_delay(unsigned attempt);

}  // namespace qap::host
