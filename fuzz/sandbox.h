// What the fuzz targets share: a throw-away folder that stands in for the user's application data
// and working folder, the libraries' start-up for targets that call them directly, the names the
// seeds refer to, and the check that keeps a request from ending the host's usefulness or naming a
// file outside the folder.
#pragma once

#include <string>

#include "base/err/ctx.h"

namespace qap::fuzz {

// The sandbox keystore holds one device credential under this password; the request seeds use it.
inline constexpr const char* keystore_password = "Fuzz-Keystore-Pass1";
inline constexpr const char* credential_cuv = "12345678901";
inline constexpr const char* credential_name = "Front Desk";
// The id of the renewal target's generated request, which a response must repeat.
inline constexpr const char* request_id = "0f8e2c1a-5b7d-4e90-a3c6-7d2b9e4f1a08";

// Makes the sandbox once: APPDATA and HOME point into it, its working folder becomes the current
// folder, the host's preference files in both settings folders send its log to /dev/null, and the
// keystore file named by QAP_FUZZ_KEYSTORE (when built with one) becomes the default keystore.
// Because the folder changes, the fuzzer's path arguments are made absolute first, and crash files
// go to the folder the fuzzer was started in unless -artifact_prefix says otherwise.
void enter_sandbox(int* argc, char*** argv);
// Empties the host's log in the sandbox once it has grown past a limit.
void trim_host_log();
// Forgets the wrong passwords given so far: the host slows a series of them with waits of up to
// 30 s, which would leave a fuzzer that guesses a few times waiting instead of exploring.
void forget_password_guesses();
// The sandbox's absolute path; enter_sandbox must have run.
const std::string& sandbox_dir();

// Starts the base and keystore libraries for targets that call them directly; the context lives
// as long as the process.
qap_Ctx* start_libraries();

// False for a request text whose id reads as the number of "destroy" (it would tear the libraries
// down for the rest of the process) or whose "keystoreFilePath" is absolute or climbs out with
// "..", so that a fuzzed request never touches a file outside the sandbox. Texts that do not parse
// are allowed: the host refuses them before any operation.
bool request_allowed(const char* text);

// Stops the process with a message: a property of the code under test did not hold.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qap::fuzz
