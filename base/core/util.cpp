// Utilities (module "util").
#include "base/core/util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/core/assert.h"
#include "base/core/codes.h"
#include "base/core/owned.h"
#include "base/core/str.h"
#include "base/platform/platform.h"

namespace {

using File = qap::Owned<std::FILE, std::fclose>;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool write_bytes(std::FILE* f, const char* p, std::size_t n) {
    return n == 0 || std::fwrite(p, 1, n, f) == n;
}

}  // namespace

int qap_fileexists(const char* path) {
    if (path == nullptr) return 0;
    return File(qap::platform::open_read(path)) ? 1 : 0;
}

int qap_fileload(qap_String** out, const char* path) {
    QAP_ASSERT_EMPTY_OUT(out);
    QAP_ASSERT(path != NULL);
    File f(qap::platform::open_read(path));
    if (!f) return QAP_ERR_FILEOPEN;
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return QAP_ERR_FILESTAT;
    long start = std::ftell(f.get());
    if (start < 0 || std::fseek(f.get(), 0, SEEK_END) != 0) return QAP_ERR_FILESTAT;
    long end = std::ftell(f.get());
    if (end < 0 || end == start || std::fseek(f.get(), 0, SEEK_SET) != 0) return QAP_ERR_FILESTAT;
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        return QAP_ERR_FILEREAD;
    }
    qap_str_create(out, std::move(bytes), 0);
    return 0;
}

int qap_fileappend(const char* text1, const qap_String* str, const char* text2, const char* path) {
    QAP_ASSERT(path != NULL);
    File f(qap::platform::open_write(path, false));
    if (!f) return QAP_ERR_FILEOPEN;
    std::string_view middle = qap::view(str);
    bool ok = (text1 == nullptr || write_bytes(f.get(), text1, std::strlen(text1))) &&
              write_bytes(f.get(), middle.data(), middle.size()) &&
              (text2 == nullptr || write_bytes(f.get(), text2, std::strlen(text2)));
    ok = std::fflush(f.get()) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    return ok ? 0 : QAP_ERR_FILEWRITE;
}

int qap_filewrite(const qap_String* str, const char* path) {
    QAP_ASSERT(path != NULL);
    switch (qap::platform::replace_file(path, qap::view(str))) {
        case qap::platform::WriteResult::ok:
            return 0;
        case qap::platform::WriteResult::cannot_open:
            return QAP_ERR_FILEOPEN;
        case qap::platform::WriteResult::short_write:
            return QAP_ERR_FILEWRITE;
    }
    return QAP_ERR_FILEWRITE;
}

std::size_t qap_strlen(const char* s) {
    return s ? std::strlen(s) : 0;
}

std::string qap_strcat(const char* a, const char* b, const char* c) {
    return qap_strcat4(a, b, c, nullptr);
}

std::string qap_strcat4(const char* a, const char* b, const char* c, const char* d) {
    std::string out;
    for (const char* part : {a, b, c, d}) {
        if (part != nullptr) out += part;
    }
    return out;
}

std::string qap_substitute(const char* templ, const char* value) {
    if (templ == nullptr) return {};
    std::string out(templ);
    if (value != nullptr) {
        auto dollar = out.find('$');
        if (dollar != std::string::npos) out.replace(dollar, 1, value);
    }
    return out;
}

std::optional<std::string> qap_substr(const char* s, const char* start, const char* end) {
    if (s == nullptr || start == nullptr || end == nullptr || start > end) return std::nullopt;
    return std::string(start, static_cast<std::size_t>(end - start));
}

std::optional<std::string> qap_substrmatch(const char* s, const char* open, const char* close) {
    if (s == nullptr || open == nullptr || close == nullptr) return std::nullopt;
    const char* begin = std::strstr(s, open);
    if (begin == nullptr) return std::nullopt;
    begin += std::strlen(open);
    const char* end = std::strstr(begin, close);
    if (end == nullptr) return std::nullopt;
    return std::string(begin, static_cast<std::size_t>(end - begin));
}

std::size_t qap_trim(std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s.size();
}

int qap_isnullorempty(const char* s) {
    return s == nullptr || *s == '\0';
}

int qap_isnulloremptyws(const char* s, std::size_t len) {
    if (s == nullptr || *s == '\0') return 1;
    if (len == 0) len = std::strlen(s);
    for (std::size_t i = 0; i < len && s[i] != '\0'; ++i) {
        if (!std::isspace(static_cast<unsigned char>(s[i]))) return 0;
    }
    return 1;
}

int qap_streq(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

int qap_streqi(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    std::size_t n = std::strlen(a);
    if (n != std::strlen(b)) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return 0;
        }
    }
    return 1;
}

namespace {
bool starts_with(const char* s, const char* prefix, bool fold) {
    if (s == nullptr || prefix == nullptr) return s == prefix;
    std::size_t n = std::strlen(prefix);
    if (std::strlen(s) < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(s[i]);
        unsigned char y = static_cast<unsigned char>(prefix[i]);
        if (fold ? std::tolower(x) != std::tolower(y) : x != y) return false;
    }
    return true;
}
}  // namespace

int qap_strstartswith(const char* s, const char* prefix) {
    return starts_with(s, prefix, false) ? 1 : 0;
}
int qap_strstartswithi(const char* s, const char* prefix) {
    return starts_with(s, prefix, true) ? 1 : 0;
}

const char* qap_striff(const char* a, const char* b) {
    return a ? a : b;
}

char* qap_strtok(char* s, const char* delims, char** context) {
    return qap::platform::tokenize(s, delims, context);
}

int qap_strtok2array(std::vector<std::string>& out, const char* src, const char* delims) {
    QAP_ASSERT(out.empty());
    QAP_ASSERT(src != NULL && delims != NULL);
    if (*src == '\0') return 0;
    std::string field;
    for (const char* p = src; *p != '\0'; ++p) {
        if (std::strchr(delims, *p) != nullptr) {
            out.push_back(std::move(field));
            field.clear();
        } else {
            field += *p;
        }
    }
    out.push_back(std::move(field));
    return static_cast<int>(out.size());
}

std::string qap_stripouterxml(std::string text) {
    if (text.empty() || text[0] != '<') return text;
    std::size_t close = text.find('>', 1);
    if (close == std::string::npos) return text;
    std::size_t start = close + 1;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (start >= text.size()) return text;
    std::size_t last_open = text.rfind('<');
    if (text.back() != '>' || last_open == std::string::npos || last_open < close) return text;
    if (start >= last_open) return {};
    std::size_t end = last_open;  // one past the inner text
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

long qap_value_v(long a, long b) {
    return a != 0 ? a : b;
}

const char* qap_value(const char* s, const char* def) {
    return qap_isnullorempty(s) ? def : s;
}

const char* qap_valuec(const char* s, const char* def) {
    return qap_value(s, def);
}

int qap_value_int(const char* s, int def) {
    if (qap_isnullorempty(s)) return def;
    return static_cast<int>(std::strtol(s, nullptr, 10));
}

int qap_value_bool(const char* s, int def) {
    if (qap_isnullorempty(s)) return def;
    return std::strchr("TtYy1", s[0]) != nullptr;
}

std::optional<std::string> qap_pathcat(const char* dir, const char* name) {
    if (qap_isnullorempty(dir)) {
        if (name == nullptr) return std::nullopt;
        return std::string(name);
    }
    if (qap_isnullorempty(name)) return std::string(dir);
    const bool isp2absolute = name[1] == ':' || (is_separator(name[0]) && is_separator(name[1]));
    if (isp2absolute) return std::nullopt;
    std::string out(dir);
    const std::size_t n = out.size();
    if (is_separator(out[n - 1]) && (n < 2 || !is_separator(out[n - 2]))) out.pop_back();
    while (is_separator(*name)) ++name;
    out += '/';
    out += name;
    return out;
}

std::optional<std::string> qap_host(const char* url) {
    QAP_ASSERT(url != NULL);
    std::vector<std::string> fields;
    if (qap_strtok2array(fields, url, "/:") <= 3) return std::nullopt;
    return fields[3];
}

void qap_localtime(std::time_t t, std::tm* out) {
    bool ok = qap::platform::local_time(t, out);
    int err = ok ? 0 : 1;
    QAP_ASSERT(err == 0);
}

void qap_gmtime(std::time_t t, std::tm* out) {
    bool ok = qap::platform::utc_time(t, out);
    int err = ok ? 0 : 1;
    QAP_ASSERT(err == 0);
}

std::size_t qap_strftime_utc(char* buf, std::size_t size, std::time_t t, int local) {
    std::tm tm{};
    bool ok = local ? qap::platform::local_time(t, &tm) : qap::platform::utc_time(t, &tm);
    if (!ok) return 0;
    return std::strftime(buf, size, "%Y-%m-%dT%H:%M:%S", &tm);
}

namespace {

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::time_t qap_str2time(const char* text) {
    const std::size_t len = qap_strlen(text);
    if (len != 20 && len != 24 && len != 25 && len != 29) return -1;
    std::vector<std::string> fields;
    if (qap_strtok2array(fields, text, "-T:.+Z") < 6) return -1;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        if (!all_digits(fields[i]) || fields[i].size() > 4) return -1;
        v[i] = static_cast<int>(std::strtol(fields[i].c_str(), nullptr, 10));
    }
    std::tm tm{};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    tm.tm_isdst = 0;
    const std::tm asked = tm;
    std::time_t t = qap::platform::utc_mktime(&tm);
    if (t == -1) return -1;
    // A date that does not exist (a 13th month, 30 February) is normalised by the conversion;
    // refuse it instead of returning another day.
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
        return -1;
    }
    return t;
}
