// Judging a keystore password within an operation, counted against password guessing for every host
// process (password_guesses.h).
#pragma once

#include <functional>

#include "request_state.h"

namespace qap::host {

// Runs the password check `verdict` on the keystore the request loaded (from r.g_ks_path), with
// `function` as the function name of its errors.
void judge_password(Request& r, const char* function, const std::function<void()>& verdict);
// The keystore password check of checkPassword and createRequest: counted as a guess when the
// keystore holds credentials; a keystore without any only applies the password rules.
void judge_keystore_password(Request& r, const char* password);

}  // namespace qap::host
