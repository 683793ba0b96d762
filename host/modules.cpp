// The host's log modules, defined once for all the files that log or raise under them.
#include "modules.h"

namespace qap::host {

qap::LogModule operations_module("qaplyxbe", "operations", 1);
qap::LogModule supporting_module("qaplyxbe", "supporting", 2);

}  // namespace qap::host

void qap__operations_init() {
    qap::host::operations_module.enroll();
}

void qap__supporting_init() {
    qap::host::supporting_module.enroll();
}
