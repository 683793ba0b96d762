// The small layer that stands in for the runtime of the platform the program came from: binary
// standard streams, directories, re-entrant time conversion, the tokenizer, environment variables,
// whole-file replacement, locks for changing a file between processes, and the rules that keep
// files safe (only regular files are read or written, key material never lands behind a planted
// link). Paths are UTF-8 and use "/" throughout; the Windows implementation turns them into wide
// strings at each system call. One implementation per platform: platform_posix.cpp and
// platform_win.cpp.
//
// "Owner-only" means mode 0700 or 0600 on POSIX. On Windows a new folder or file gets the ACL its
// folder passes on: under the user's profile (APPDATA, LOCALAPPDATA), where the host's files live,
// that is the user, SYSTEM and the administrators.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qap::platform {

// Whether this is the Windows build: for the few tests that need a fault only POSIX can make.
#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

// What the process needs before it serves requests. POSIX: a reader that went away and a file
// size limit make the call fail instead of ending the process (SIGPIPE and SIGXFSZ ignored), so a
// save reports its error and the keystore keeps its old version. Windows: no error dialog ever
// waits for a person (a drive without a medium fails the call instead).
void prepare_process() noexcept;

// Standard input, output and error carry bytes unchanged (a no-op on POSIX, kept for the call
// site).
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

// An environment variable in UTF-8, absent when unset.
std::optional<std::string> env(const char* name);

// The user's application-data folder, with "/" between its parts: APPDATA, else USERPROFILE, else
// HOME; absent (and the caller fails) when none is set or the one found is empty.
std::optional<std::string> user_data_root();

// A UTF-8 path as a std::filesystem path. A narrow string would be read in the system's code page
// on Windows, so paths always go through these two.
inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The UTF-8 text of a path, with "/" between its parts.
inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Opens an existing regular file for reading in byte mode. Absent when it is missing, unreadable
// or anything but a regular file: a FIFO, device or socket is refused at once, never waited on.
std::FILE* open_read(const char* path) noexcept;

// Opens `path` for writing in byte mode, creating it owner-only when missing; `truncate` empties an
// existing file, otherwise writes go to its end. Absent when it cannot be opened or is not a
// regular file (refused at once, as for reading).
std::FILE* open_write(const char* path, bool truncate) noexcept;

// Whether `path` names a regular file (following links); nothing is opened that could block.
bool is_regular_file(const char* path) noexcept;

// The file a write to `path` lands in: the target of a symbolic link, else `path` itself. Windows
// follows a symbolic link the same way, although one is rare there (making one takes a privilege
// or developer mode); a junction is a folder and is never a write target.
std::string write_target(const char* path);

// One text for the file that `path` leads to, however the path spells it (relative, "." or "..",
// through links; on Windows in any letter case): its full path with every link resolved. It stays
// the same while the file is replaced by a new one under its name, as every save does. Absent when
// `path` leads to nothing.
std::optional<std::string> file_identity(const char* path);

// Whether `path` is a symbolic link (on Windows also a link of the file kind) whose chain of
// targets ends at nothing.
bool is_dangling_link(const char* path) noexcept;

enum class WriteResult { ok, cannot_open, short_write };

// An exclusive advisory lock on one file, honoured by every process that asks for it through this
// layer; released when the object goes (or the process ends).
class FileLock {
  public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, invalid);
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return handle_ != invalid; }
    void release() noexcept;

    // The whole content of the locked file, for a small file kept under its own lock (a state that
    // processes share); absent when it cannot be read or is larger than `limit`.
    std::optional<std::string> read(std::size_t limit) const noexcept;
    // Replaces the content of the locked file with `bytes` in place (the lock stays on the file);
    // false when the write fails.
    bool rewrite(std::string_view bytes) const noexcept;

  private:
    friend struct FileLockAccess;
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid;
};

enum class LockResult { ok, busy, cannot_open };

// Takes the lock of the lock file `path` (created owner-only when missing, never through a link),
// waiting up to `wait` while another process holds it.
LockResult lock_file(const char* path, std::chrono::milliseconds wait, FileLock& out) noexcept;

// Whether a regular file stands at `path` that some open lock holds (a live owner).
bool is_locked(const char* path) noexcept;

// Replaces the file at `path` with `bytes` so that it is either whole or untouched: the bytes go to
// a temporary file in the same directory, are flushed to disk, and the temporary file is renamed
// over the target. An existing target keeps its permission bits; a new one is owner-only (on
// Windows both get the ACL their folder passes on). A symbolic link is followed, so the file it
// names is replaced and the link stays.
WriteResult replace_file(const char* path, std::string_view bytes) noexcept;

// Creates a new owner-only file at `path` holding `bytes`, whole or not at all, for files that hold
// key material: the file is made in the same folder and renamed to its name, so whatever stood
// there before (a planted link, an older file with wider rights) is replaced itself, never written
// through. With `hold`, the new file is locked before it gets its name and `hold` keeps the lock.
WriteResult create_private_file(const char* path, std::string_view bytes,
                                FileLock* hold = nullptr) noexcept;

// Removes `path` when it still is the file that `lock` holds; a file someone put there since stays.
bool remove_locked_file(const char* path, const FileLock& lock) noexcept;

// Removes the temporary files that an interrupted replace_file of `path` left beside it. Only a
// caller that holds the lock for changing `path` may call it: no other replacement is under way.
void remove_stale_temporaries(const char* path) noexcept;

// Lets the process heap be backed by large pages where the kernel offers them on request, from the
// first block handed out after it, and keeps large buffers on the heap: a session then takes one
// page fault for its heap instead of one per page, and loading a big keystore far fewer. Only a
// hint; nothing changes where the kernel or the allocator declines (what it saves is in
// bench/README.md). Nothing on Windows: large pages there need a privilege ordinary users lack, and
// its heap cannot be asked for them.
void prefer_large_pages() noexcept;

// The usable size of a block from std::malloc, at least the size asked for (the C library's own
// query: malloc_usable_size, _msize on Windows).
std::size_t heap_block_size(void* block) noexcept;

// Overwrites memory that held a secret, in a way the compiler keeps: with zeros by OPENSSL_cleanse,
// or with the `fill` byte when one is given.
void wipe(void* p, std::size_t n, unsigned char fill = 0) noexcept;

// Wipes with zeros the pages of [p, p + n) the process has in memory and leaves alone those it
// never touched, which hold nothing: bringing those in only to zero them costs a page fault each
// (the unused depth of a stack area, for one). Where the kernel cannot tell, and on Windows, all
// of it is wiped.
void wipe_resident(void* p, std::size_t n) noexcept;

}  // namespace qap::platform
