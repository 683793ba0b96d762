// Password verdicts of the operations.
#include "password_checks.h"

#include "keystore/keystore.h"

namespace qap::host {

// Sends password verdicts through the host's guess limiter, keyed by the path of the keystore the
// request loaded. A keystore without credentials bypasses it, so nothing is counted or delayed.
void judge_password(Request& r, const char* function, const std::function<void()>& verdict) {
    r.host.guesses.judge(r.ctx(), r.log(), r.g_ks_path, function, verdict);
}

void judge_keystore_password(Request& r, const char* password) {
    auto verdict = [&] { qape_ks_checkcorrectpwd(r.ctx(), r.g_ks.get(), password); };
    if (qap_ks_count(r.g_ks.get(), 0) == 0) return verdict();
    judge_password(r, r.name(), verdict);
}

}  // namespace qap::host
