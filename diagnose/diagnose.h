// `qaplyxbe --diagnose`: one command that tells a person why a browser cannot find or start the
// host. It reports, for every browser the platform supports, the manifest that browser reads and
// what is wrong with it, starts the program it names as that browser would and shows its answer
// to "init", then checks the default keystore and the log and trace settings. Only the exact
// first argument "--diagnose" selects it; no browser passes that.
#pragma once

namespace qap::host {

inline constexpr const char* diagnose_mode_word = "--diagnose";

// The whole mode; argv[1] is "--diagnose". Writes the report to standard output and returns the
// exit status: 0 when at least one browser is set up, 1 otherwise, 2 for a usage error.
int run_diagnose(int argc, char** argv) noexcept;

}  // namespace qap::host
