// Password keys (module "pk").
#include "base/pk.h"

#include "base/log.h"

namespace {
// A single bit, 1 << 18, distinct from pbe's 1 << 17 within the same library.
qap::LogModule mod("qapbase", "pk", 0x40000);
}

int qap__pk_init() {
    static bool done = false;
    if (!done) {
        done = true;
        mod.enroll();
    }
    return 0;
}

void qap__pk_deinit() {}
