// Starts the parts of the base library that the error model needs, once per test process, and
// gives a test a context whose log file it can read back.
#pragma once

#include <string>

#include "base/err/ctx.h"
#include "base/err/errdef.h"
#include "base/err/errh.h"
#include "base/log/log.h"
#include "tests/support/temp_dir.h"

namespace qap::test {

inline void start_error_model() {
    static bool started = false;
    if (started) return;
    started = true;
    qap__errdef_init();
    qap__errdef_add_base();
    qap__errh_init();
    qap__log_init();
}

// A context with a file logger that lets every level through for module "errfn" and the modules
// given to it.
class LoggedCtx {
  public:
    LoggedCtx() {
        start_error_model();
        qap_ctx_create(out(ctx_));
        qap_Log* log = nullptr;
        qap__log_create(&log, "T", QAP_LOG_ALL, 1, "path", dir_.file("t.log").c_str());
        qap__ctx_setlog(ctx_.get(), log);
        qap_setloglevel("qapbase", 0x800, QAP_LOG_ALL);
    }
    qap_Ctx* get() const { return ctx_.get(); }
    std::string log_text() const { return read_file(dir_.file("t-T.log")); }

  private:
    TempDir dir_;
    CtxPtr ctx_;
};

}  // namespace qap::test
