// The small layer that stands in for the runtime of the platform the program came from: binary
// standard streams, directories, re-entrant time conversion, the tokenizer, environment variables
// and whole-file replacement. Paths use "/" throughout.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qap::platform {

// Standard input and output carry bytes unchanged (a no-op on POSIX, kept for the call site).
void set_binary_stdio() noexcept;

// Creates one directory, owner-only. 0 on success or when it already exists as a directory,
// else the errno value.
int make_dir(const char* path) noexcept;

// Re-entrant conversions; false when the platform refuses the value.
bool local_time(std::time_t t, std::tm* out) noexcept;
bool utc_time(std::time_t t, std::tm* out) noexcept;
// The UTC instant of a broken-down UTC time; -1 when it cannot be represented.
std::time_t utc_mktime(std::tm* tm) noexcept;

// Re-entrant tokenizer: skips runs of delimiters and keeps its position in `context`.
char* tokenize(char* s, const char* delims, char** context) noexcept;

// An environment variable, absent when unset.
const char* env(const char* name) noexcept;

// The user's application-data folder: APPDATA, else USERPROFILE, else HOME; absent (and the
// caller fails) when none is set or the one found is empty.
std::optional<std::string> user_data_root();

enum class WriteResult { ok, cannot_open, short_write };

// Replaces the file at `path` with `bytes` so that it is either whole or untouched: the bytes go to
// a temporary file in the same directory, are flushed to disk, and the temporary file is renamed
// over the target. An existing target keeps its permission bits; a new one is owner-only. A
// symbolic link is followed, so the file it names is replaced and the link stays.
WriteResult replace_file(const char* path, std::string_view bytes) noexcept;

// Opens `path` for appending in byte mode, creating it owner-only when missing.
std::FILE* open_append(const char* path) noexcept;

// Lets the process heap be backed by large pages where the kernel offers them on request, and keeps
// large buffers on the heap: loading a big keystore then takes far fewer page faults. Only a hint;
// nothing changes where the kernel or the allocator declines.
void prefer_large_pages() noexcept;

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipe(void* p, std::size_t n, unsigned char fill = 0) noexcept;

}  // namespace qap::platform
