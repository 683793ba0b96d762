// Logger and module registry (module "log").
#include "base/log/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/core/assert.h"
#include "base/core/owned.h"
#include "base/platform/platform.h"

struct qap_Log {
    std::string name;
    int defaultlevel = QAP_LOG_WARN;
    std::string outputtype;
    std::optional<std::string> path;
    std::optional<std::string> upath;
    std::optional<std::string> override_path;
    int indentsize = 0;
    int indentlevel = 0;
    // The log file, opened at its first line and kept open for the logger's life (a host process
    // writes a few dozen lines per request); reopened when the path changes.
    qap::Owned<std::FILE, std::fclose> file;
    std::string file_name;
};

struct qap_LogModuleRec {
    std::string library;
    std::string module;
    int bit = 0;
    int level = QAP_LOG_WARN;
    qap_LogLevelFn level_callback;
    int dump = 0;
    qap_LogLevelFn dump_callback;
};

namespace {

qap::LogModule mod("qapbase", "log", 64);

const char* const level_names[] = {"off", "fatal", "err", "warn", "info", "debug", "trace", "all"};

std::vector<std::unique_ptr<qap_LogModuleRec>>& registry() {
    static std::vector<std::unique_ptr<qap_LogModuleRec>> records;
    return records;
}

qap_LogModuleRec* find_record(const char* library, const char* module) {
    for (auto& rec : registry()) {
        if (rec->library == (library ? library : "") && rec->module == module) return rec.get();
    }
    return nullptr;
}

// The path with "-" and the name inserted before its last ".", or appended when it has none.
std::string unique_path(const std::string& path, const std::string& name) {
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return path + "-" + name;
    return path.substr(0, dot) + "-" + name + path.substr(dot);
}

char level_letter(unsigned level) {
    if (level < 1 || level > 8) return 'W';
    return static_cast<char>(level_names[level - 1][0] - 'a' + 'A');
}

std::string vformat(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

int default_print(qap_Log* log, unsigned level, int kind, const char* library, const char* module,
                  const char* function, const char* format, va_list args) {
    std::FILE* dest = nullptr;
    switch (log->outputtype.empty() ? '\0' : log->outputtype[0]) {
        case 'o':
            dest = stdout;
            break;
        case 'e':
            dest = stderr;
            break;
        case 'p': {
            const std::optional<std::string>& file =
                log->override_path ? log->override_path : log->upath;
            if (!file || file->empty()) return 0;
            if (!log->file || log->file_name != *file) {
                log->file.reset(qap::platform::open_write(file->c_str(), false));
                log->file_name = log->file ? *file : std::string();
            }
            if (!log->file) return 0;
            dest = log->file.get();
            break;
        }
        default:
            return 0;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char stamp[32] = "";
    if (qap::platform::local_time(now, &tm))
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

    std::string line = stamp;
    line += ": ";
    line.append(
        static_cast<std::size_t>(log->indentlevel) * static_cast<std::size_t>(log->indentsize),
        ' ');
    line += kind == QAP_LOG_KIND_START ? '+' : kind == QAP_LOG_KIND_END ? '-' : '.';
    line += level_letter(level);
    line += ' ';
    if (kind != QAP_LOG_KIND_MSG) {
        line += library ? library : "(null)";
        line += '.';
        line += module ? module : "(null)";
        line += '.';
        line += function ? function : "(null)";
        line += ' ';
    }
    line += '[';
    line += vformat(format, args);
    line += "]\n";
    // One write of the whole line, flushed at once: the file holds whole lines whatever happens
    // to the process next.
    std::fwrite(line.data(), 1, line.size(), dest);
    std::fflush(dest);
    return 1;
}

qap_LogFn print_fn = default_print;

bool gate(const qap_Log* log, unsigned level, unsigned modlevel) {
    return log != nullptr && modlevel >= level;
}

}  // namespace

int qap__log_init() {
    mod.enroll();
    // The first start puts the default print function back; a later one keeps what was set since.
    [[maybe_unused]] static const bool reset = [] {
        print_fn = default_print;
        return true;
    }();
    return 0;
}

void qap__log_deinit() {}

qap_Log* qap__log_create(qap_Log** out, const char* name, int defaultlevel, int indentsize,
                         const char* outputtype, const char* path) {
    QAP_ASSERT_EMPTY_OUT(out);
    auto log = std::make_unique<qap_Log>();
    log->name = name ? name : "";
    log->defaultlevel = defaultlevel;
    log->indentsize = indentsize < 0 ? 0 : indentsize;
    log->outputtype = outputtype ? outputtype : "";
    // Without a path there is no file to write to: file output writes nothing.
    if (path != nullptr && *path != '\0') {
        log->path = path;
        log->upath = unique_path(path, log->name);
    }
    *out = log.release();
    return *out;
}

qap_Log* qap__log_free(qap_Log* log) {
    delete log;
    return nullptr;
}

int qap_log_vmsg(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                 const char* module, const char* function, const char* format, va_list args) {
    if (!gate(log, level, modlevel)) return 0;
    return print_fn(log, level, QAP_LOG_KIND_MSG, library, module, function, format, args);
}

int qap_log_msg(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                const char* module, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = qap_log_vmsg(log, level, modlevel, library, module, function, format, args);
    va_end(args);
    return rc;
}

int qap_log_start(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                  const char* module, const char* function, const char* format, ...) {
    QAP_ASSERT(format != NULL);
    if (!gate(log, level, modlevel)) return 0;
    va_list args;
    va_start(args, format);
    int rc = print_fn(log, level, QAP_LOG_KIND_START, library, module, function, format, args);
    va_end(args);
    ++log->indentlevel;
    return rc;
}

int qap_log_end(qap_Log* log, unsigned level, unsigned modlevel, const char* library,
                const char* module, const char* function, int failed, const char* format, ...) {
    if (!gate(log, level, modlevel)) return 0;
    if (log->indentlevel > 0) --log->indentlevel;
    if (failed != 0) return 0;
    va_list args;
    va_start(args, format);
    int rc = print_fn(log, level, QAP_LOG_KIND_END, library, module, function, format, args);
    va_end(args);
    return rc;
}

void qap_log_path_override_set(qap_Log* log, const char* path) {
    if (log == nullptr) return;
    if (path == nullptr) {
        log->override_path.reset();
    } else {
        log->override_path = path;
    }
}

const char* qap_log_path_override(const qap_Log* log) {
    return log && log->override_path ? log->override_path->c_str() : nullptr;
}

int qap_log_name2level(const char* name) {
    if (name == nullptr) return QAP_LOG_WARN;
    switch (name[0]) {
        case 'o':
            return QAP_LOG_OFF;
        case 'f':
            return QAP_LOG_FATAL;
        case 'e':
            return QAP_LOG_ERR;
        case 'w':
            return QAP_LOG_WARN;
        case 'i':
            return QAP_LOG_INFO;
        case 'd':
            return QAP_LOG_DEBUG;
        case 't':
            return QAP_LOG_TRACE;
        case 'a':
            return QAP_LOG_ALL;
        default:
            return QAP_LOG_WARN;
    }
}

const char* qap_log_level2name(int level) {
    if (level < 1 || level > 8) return "warn";
    return level_names[level - 1];
}

int qap_log_defaultlevel(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->defaultlevel;
}

const char* qap_log_outputtype(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->outputtype.c_str();
}

const char* qap_log_path(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->path ? log->path->c_str() : nullptr;
}

const char* qap_log_upath(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->upath ? log->upath->c_str() : nullptr;
}

int qap_log_indentsize(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->indentsize;
}

int qap_log_indentlevel(const qap_Log* log) {
    QAP_ASSERT(log != NULL);
    return log->indentlevel;
}

void qap_log_setlogfn(qap_LogFn fn) {
    print_fn = fn ? fn : default_print;
}

qap_LogModuleRec* qap_initfnloglevel(const char* library, const char* module, int bit, int level,
                                     qap_LogLevelFn callback) {
    QAP_ASSERT(module != NULL);
    qap_LogModuleRec* rec = find_record(library, module);
    if (rec == nullptr) {
        auto created = std::make_unique<qap_LogModuleRec>();
        created->library = library ? library : "";
        created->module = module;
        created->bit = bit;
        rec = registry().emplace_back(std::move(created)).get();
    }
    rec->level = level;
    rec->level_callback = std::move(callback);
    return rec;
}

void qap_initfnlogfiledump(qap_LogModuleRec* rec, int value, qap_LogLevelFn callback) {
    QAP_ASSERT(rec != NULL);
    rec->dump = value;
    rec->dump_callback = std::move(callback);
}

namespace {

template <class Apply>
void for_matching(const char* library, int bits, Apply apply) {
    for (auto& rec : registry()) {
        if (library == nullptr ||
            (rec->library == library && (bits == 0 || (bits & rec->bit) != 0))) {
            apply(*rec);
        }
    }
}

}  // namespace

void qap_setloglevel(const char* library, int bits, int level) {
    for_matching(library, bits, [level](qap_LogModuleRec& rec) {
        rec.level = level;
        if (rec.level_callback) rec.level_callback(level);
    });
}

void qap_setlogfiledump(const char* library, int bits, int value) {
    for_matching(library, bits, [value](qap_LogModuleRec& rec) {
        rec.dump = value;
        if (rec.dump_callback) rec.dump_callback(value);
    });
}

int qap_loglevel(const char* library, const char* module) {
    const qap_LogModuleRec* rec = module ? find_record(library, module) : nullptr;
    return rec ? rec->level : static_cast<int>(QAP_LOG_WARN);
}

int qap_logfiledump(const char* library, const char* module) {
    const qap_LogModuleRec* rec = module ? find_record(library, module) : nullptr;
    return rec ? rec->dump : 0;
}

void qap__logreg_free() {
    registry().clear();
}

namespace qap {

void LogModule::enroll() {
    if (enrolled_) return;
    enrolled_ = true;
    qap_initfnloglevel(library_, module_, bit_, static_cast<int>(level_),
                       [this](int level) { set_level(level); });
}

void LogModule::msg(qap_Log* log, unsigned level, const char* function, const char* format,
                    ...) const {
    if (!gate(log, level, level_)) return;
    va_list args;
    va_start(args, format);
    qap_log_vmsg(log, level, level_, library_, module_, function, format, args);
    va_end(args);
}

void LogModule::start(qap_Log* log, const char* function) const {
    qap_log_start(log, QAP_LOG_TRACE, level_, library_, module_, function, "%s", "");
}

void LogModule::end(qap_Log* log, const char* function, bool failed) const {
    qap_log_end(log, QAP_LOG_TRACE, level_, library_, module_, function, failed ? 1 : 0, "%s", "");
}

}  // namespace qap
