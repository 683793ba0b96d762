// The host's two log modules of library "qaplyxbe": "operations" (dispatch and the operations) and
// "supporting" (parameters, settings and files). Each is one object that all the files of its
// module share, because the module registry enrolls it once and sets its level there.
#pragma once

#include "base/log/log.h"

namespace qap::host {

extern qap::LogModule operations_module;
extern qap::LogModule supporting_module;

}  // namespace qap::host

// Enrolls the module "operations" in the module registry. Once per base start-up.
void qap__operations_init();
// Enrolls the module "supporting" in the module registry, so that the settings reach its level.
// Once per base start-up.
void qap__supporting_init();
