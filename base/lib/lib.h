// The base library as a whole: start-up and shut-down of every base and cryptography module in a
// fixed order, the base error codes and variables, and a small process-wide variable list. Both
// start-up and shut-down run at most once per process.
#pragma once

struct qap_Ctx;

// Starts the library; 0 or the code of the first module that failed to start, or
// QAP_ERR_INVALIDSOFTWAREINFO when the program has not set its software information. A failure is
// recorded on the context. Any later call returns 0 and does nothing, even after a failure or a
// shut-down. `flags` must be non-zero.
int qap_base_init(qap_Ctx* ctx, int flags);
void qap_base_deinit();
int qap_base_isinited();
const char* qap_base_version();

// The variable list: name -> text.
void qap_base_var_set(const char* name, const char* value);
// 1 when `name` has a value, which `value` (when given, and empty) then borrows; else 0.
int qap_base_var(const char* name, const char** value);

// Module "lib": also starts and stops the argument registry.
int qap__baselib_init();
void qap__baselib_deinit();

// The set-up of the core modules (base/core), which enrolls each in the module registry.
int qap__iter_init();
void qap__iter_deinit();
int qap__lst_init();
void qap__lst_deinit();
int qap__str_init();
void qap__str_deinit();
int qap__util_init();
void qap__util_deinit();
