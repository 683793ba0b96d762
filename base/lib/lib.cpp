// Start-up and shut-down of the base library (module "lib").
#include "base/lib/lib.h"

#include <map>
#include <string>

#include "base/cfg/arg.h"
#include "base/cfg/cfg.h"
#include "base/cfg/si.h"
#include "base/core/assert.h"
#include "base/crypto/bcrypto.h"
#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/err/ctx.h"
#include "base/err/err.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "base/xml/xml.h"

namespace {

qap::LogModule mod("qapbase", "lib", 1);

// The core modules sit below the logger and write no log lines; their entries in the module
// registry, which every module of the library has, are made here.
qap::LogModule iter_mod("qapbase", "iter", 0x2000);
qap::LogModule lst_mod("qapbase", "lst", 0x100);
qap::LogModule str_mod("qapbase", "str", 0x200);
qap::LogModule util_mod("qapbase", "util", 0x80);

bool init_ran = false;
bool deinit_ran = false;
bool inited = false;

std::map<std::string, std::string, std::less<>>& variables() {
    static std::map<std::string, std::string, std::less<>> list;
    return list;
}

// Module start hooks in start-up order; pk starts only after all of these. A hook answers with
// its code (0 when the module started), as every qap__<module>_init does.
int (*const start_hooks[])() = {
    qap__baselib_init, qap__iter_init,   qap__lst_init, qap__str_init, qap__util_init,
    qap__err_init,     qap__errh_init,   qap__log_init, qap__xml_init, qap__cfg_init,
    qap__ctx_init,     qap__crypto_init, qap__si_init,  qap__pbe_init,
};

// Module stop hooks in shut-down order.
void (*const stop_hooks[])() = {
    qap__pk_deinit,  qap__pbe_deinit, qap__crypto_deinit, qap__ctx_deinit,     qap__cfg_deinit,
    qap__xml_deinit, qap__log_deinit, qap__errh_deinit,   qap__err_deinit,     qap__util_deinit,
    qap__str_deinit, qap__lst_deinit, qap__iter_deinit,   qap__baselib_deinit,
};

// The code of the first hook that fails, else 0.
int start_modules() {
    for (auto* start : start_hooks) {
        if (int rc = start(); rc != 0) return rc;
    }
    return qap__pk_init();
}

void register_base_variables() {
    qap_arg_register("qapbase.log.level", 0, "d", "off|fatal|err|warn|info|debug|trace|all",
                     "The log level - only need first letter");
    qap_arg_register("qapbase.log.indent", 0, "2", nullptr, "The log indent");
    qap_arg_register("qapbase.log.type", 0, "none", "none|stdout|stderr|path", "Set the log type");
    qap_arg_register("qapbase.log.path", 0, "messages.log", nullptr,
                     "Set the log path for log type of path");
}

}  // namespace

int qap__iter_init() {
    iter_mod.enroll();
    return 0;
}
int qap__lst_init() {
    lst_mod.enroll();
    return 0;
}
int qap__str_init() {
    str_mod.enroll();
    return 0;
}
int qap__util_init() {
    util_mod.enroll();
    return 0;
}
void qap__iter_deinit() {}
void qap__lst_deinit() {}
void qap__str_deinit() {}
void qap__util_deinit() {}

int qap__baselib_init() {
    qap__arg_init();
    mod.enroll();
    return 0;
}

void qap__baselib_deinit() {
    qap__arg_deinit();
}

int qap_base_init(qap_Ctx* ctx, int flags) {
    if (init_ran) return 0;
    init_ran = true;
    QAP_ASSERT(flags != 0);
    QAP_ASSERT(ctx != NULL);
    // The start-up answers with its code, and its error stays on the context for the caller: it
    // traps its own raise, with no trace lines and no report.
    return qap::trap(ctx, [&] {
        qap__errdef_init();
        qap__errdef_add_base();
        int rc = start_modules();
        register_base_variables();
        if (rc == 0 && qap__si_isvalid() == 0) rc = QAP_ERR_INVALIDSOFTWAREINFO;
        if (rc != 0) {
            qap::raise(ctx, mod, "qap_base_init", __LINE__, rc,
                       "Failed to initialise BASE library");
        }
        inited = true;
    });
}

void qap_base_deinit() {
    if (deinit_ran) return;
    deinit_ran = true;
    for (auto* stop : stop_hooks) stop();
    qap__errdef_deinit();
    qap__logreg_free();
    variables().clear();
    qap__si_deinit();
    inited = false;
}

int qap_base_isinited() {
    return inited ? 1 : 0;
}

const char* qap_base_version() {
    return "3.1.0";
}

void qap_base_var_set(const char* name, const char* value) {
    QAP_ASSERT(name != NULL);
    QAP_ASSERT(value != NULL);
    variables().insert_or_assign(name, value);
}

int qap_base_var(const char* name, const char** value) {
    QAP_ASSERT(name != NULL);
    auto found = variables().find(name);
    if (found == variables().end()) return 0;
    if (value != nullptr) {
        QAP_ASSERT(*value == NULL);
        *value = found->second.c_str();
    }
    return 1;
}
