// Utilities: whole-file reading and writing, text helpers, a splitter that keeps empty fields, path
// joining, date-time conversion and value-or-default helpers for configuration values. No
// function here raises: the file helpers return a code, the others a value or absent.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct qap_String;

// Files. The file helpers return 0, QAP_ERR_FILEOPEN, QAP_ERR_FILESTAT (loading: size unknown or
// empty file), QAP_ERR_FILEREAD or QAP_ERR_FILEWRITE.
int qap_fileexists(const char* path);
// `out` receives the file's bytes; its length is the file size (not flagged zero-terminated).
int qap_fileload(qap_String** out, const char* path);
// Appends the present ones of `text1`, the bytes of `str` and `text2`, creating the file.
int qap_fileappend(const char* text1, const qap_String* str, const char* text2, const char* path);
// Replaces the file with the bytes of `str` (none: an empty file), whole or not at all.
int qap_filewrite(const qap_String* str, const char* path);

// Text.
std::size_t qap_strlen(const char* s);
std::string qap_strcat(const char* a, const char* b, const char* c);
std::string qap_strcat4(const char* a, const char* b, const char* c, const char* d);
// `templ` with its first "$" replaced by `value` (a copy when either is absent or there is no "$";
// the empty text for an absent template).
std::string qap_substitute(const char* templ, const char* value);
// The characters from `start` up to `end`, two positions inside `s`.
std::optional<std::string> qap_substr(const char* s, const char* start, const char* end);
// What lies between the first `open` in `s` and the first `close` after it.
std::optional<std::string> qap_substrmatch(const char* s, const char* open, const char* close);
// Removes trailing white space; returns the new length.
std::size_t qap_trim(std::string& s);
int qap_isnullorempty(const char* s);
int qap_isnulloremptyws(const char* s, std::size_t len);
int qap_streq(const char* a, const char* b);
int qap_streqi(const char* a, const char* b);
int qap_strstartswith(const char* s, const char* prefix);
int qap_strstartswithi(const char* s, const char* prefix);
const char* qap_striff(const char* a, const char* b);
char* qap_strtok(char* s, const char* delims, char** context);
// Splits `src` at every character of `delims`, keeping empty fields; returns the field count
// (0 for an empty text, which leaves `out` empty). `out` must be empty.
int qap_strtok2array(std::vector<std::string>& out, const char* src, const char* delims);
// The inner markup of an XML text, trimmed; the text itself when it has no outer element.
std::string qap_stripouterxml(std::string text);

// Value-or-default helpers for configuration values.
long qap_value_v(long a, long b);
const char* qap_value(const char* s, const char* def);
const char* qap_valuec(const char* s, const char* def);
int qap_value_int(const char* s, int def);
int qap_value_bool(const char* s, int def);

// Joins a directory and a relative name with "/"; absent when `name` is absolute (a drive letter
// or a doubled leading separator) or when both are absent.
std::optional<std::string> qap_pathcat(const char* dir, const char* name);
// The host field of scheme://host:port/path; absent when the url has fewer than four fields.
std::optional<std::string> qap_host(const char* url);

// Time.
void qap_localtime(std::time_t t, std::tm* out);
void qap_gmtime(std::time_t t, std::tm* out);
// "%Y-%m-%dT%H:%M:%S" in UTC (`local` 0) or local time; characters written, 0 when it does not fit.
std::size_t qap_strftime_utc(char* buf, std::size_t size, std::time_t t, int local);
// The UTC instant of an ISO 8601 date-time text of 20, 24, 25 or 29 characters. The date and time
// digits are read as UTC in every form; an offset is not applied. -1 for a text of another length
// or a date that cannot be converted.
std::time_t qap_str2time(const char* text);
