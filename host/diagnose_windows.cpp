// `qaplyxbe --diagnose` on Windows, until it has its own form: there browsers find the manifest
// through registry keys and the host is started differently, and none of that is checked yet. The
// mode says so instead of reporting browsers it did not look at.
#include <cstdio>

#include "diagnose.h"

namespace qap::host {

int run_diagnose(int /*argc*/, char** /*argv*/) noexcept {
    std::fputs(
        "qaplyxbe --diagnose: not supported on this platform yet: the registry keys through which "
        "browsers find the host on Windows are not checked\n",
        stderr);
    return 1;
}

}  // namespace qap::host
