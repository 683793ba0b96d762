// PBE parameter sets (module "pbe").
#include "base/pbe.h"

#include "base/log.h"

namespace {
qap::LogModule mod("qapbase", "pbe", 0x20000);
}

int qap__pbe_init() {
    // Stays set across qap__pbe_deinit, which resets nothing, so a repeated init skips enrolling
    // and returns 0.
    static bool done = false;
    if (!done) {
        done = true;
        mod.enroll();
    }
    return 0;
}

void qap__pbe_deinit() {}
