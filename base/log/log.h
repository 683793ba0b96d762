// Logging: one-line, time-stamped, indented entries to a file or a standard stream, gated per
// module. Every module of every library enrolls in the process-wide module registry with a bit
// value and its level, so levels can be set per library and module.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "base/core/owned.h"

#if defined(__GNUC__)
#define QAP_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QAP_PRINTF(fmt, args)
#endif

enum : unsigned {
    QAP_LOG_OFF = 1,
    QAP_LOG_FATAL = 2,
    QAP_LOG_ERR = 3,
    QAP_LOG_WARN = 4,
    QAP_LOG_INFO = 5,
    QAP_LOG_DEBUG = 6,
    QAP_LOG_TRACE = 7,
    QAP_LOG_ALL = 8,
};

// Entry kinds given to the print function.
enum : int { QAP_LOG_KIND_MSG = 0, QAP_LOG_KIND_START = 1, QAP_LOG_KIND_END = 2 };

struct qap_Log;
struct qap_LogModuleRec;

int qap__log_init();
void qap__log_deinit();

qap_Log* qap__log_create(qap_Log** out, const char* name, int defaultlevel, int indentsize,
                         const char* outputtype, const char* path);
qap_Log* qap__log_free(qap_Log* log);

int qap_log_msg(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                const char* module, const char* function, const char* format, ...) QAP_PRINTF(7, 8);
int qap_log_vmsg(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                 const char* module, const char* function, const char* format, va_list args);
int qap_log_start(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                  const char* module, const char* function, const char* format, ...)
    QAP_PRINTF(7, 8);
int qap_log_end(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                const char* module, const char* function, int failed, const char* format, ...)
    QAP_PRINTF(8, 9);

void qap_log_path_override_set(qap_Log* log, const char* path);
const char* qap_log_path_override(const qap_Log* log);
int qap_log_name2level(const char* name);
const char* qap_log_level2name(int level);

int qap_log_defaultlevel(const qap_Log* log);
const char* qap_log_outputtype(const qap_Log* log);
const char* qap_log_path(const qap_Log* log);
const char* qap_log_upath(const qap_Log* log);
int qap_log_indentsize(const qap_Log* log);
int qap_log_indentlevel(const qap_Log* log);

// The process-wide print function; returns 1 when it wrote an entry.
using qap_LogFn = int (*)(qap_Log* log, unsigned level, int kind, const char* library,
                          const char* module, const char* function, const char* format,
                          va_list args);
void qap_log_setlogfn(qap_LogFn fn);

// Module registry.
using qap_LogLevelFn = std::function<void(int)>;
qap_LogModuleRec* qap_initfnloglevel(const char* library, const char* module, int bit, int level,
                                     qap_LogLevelFn callback);
void qap_initfnlogfiledump(qap_LogModuleRec* rec, int value, qap_LogLevelFn callback);
void qap_setloglevel(const char* library, int bits, int level);
void qap_setlogfiledump(const char* library, int bits, int value);
int qap_loglevel(const char* library, const char* module);
int qap_logfiledump(const char* library, const char* module);
// Forgets every module record (base shut-down).
void qap__logreg_free();

namespace qap {

using LogPtr = Owned<qap_Log, qap__log_free>;

// One module's identity and its own level variable (4, "warn", until the registry changes it).
// Modules define one at namespace scope and enroll it from their start hook.
class LogModule {
  public:
    LogModule(const char* library, const char* module, int bit) noexcept
        : library_(library), module_(module), bit_(bit) {}
    LogModule(const LogModule&) = delete;
    LogModule& operator=(const LogModule&) = delete;

    const char* library() const noexcept { return library_; }
    const char* name() const noexcept { return module_; }
    unsigned level() const noexcept { return level_; }
    void set_level(int level) noexcept { level_ = static_cast<unsigned>(level); }

    // Registers the module and its level callback in the module registry, the first time only:
    // every start hook may call it, however often the hook runs.
    void enroll();

    void msg(qap_Log* log, unsigned level, const char* function, const char* format, ...) const
        QAP_PRINTF(5, 6);
    void start(qap_Log* log, const char* function) const;
    void end(qap_Log* log, const char* function, bool failed) const;

  private:
    const char* library_;
    const char* module_;
    int bit_;
    unsigned level_ = QAP_LOG_WARN;
    bool enrolled_ = false;
};

}  // namespace qap
