// The keystore file as the host's operations use it. An operation names it by a path (some are
// refused), loads it into the keystore slots of its request, and changes it only under the lock
// that every host process honours. Errors raise with library "qaplyxbe" and module "supporting",
// except where said.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/platform/platform.h"
#include "keystore/keystore.h"

struct qap_Credential;

namespace qap::host {

// A keystore loaded from its file and what an operation picked from it.
struct KeystoreSlots {
    KeystorePtr g_ks;
    // The file `g_ks` was loaded from.
    std::string g_ks_path;
    std::vector<qap_Credential*> g_crs;  // borrowed from g_ks
    qap_Credential* g_cr = nullptr;      // borrowed from g_ks
};

// `path`, or the default keystore path when absent.
std::string keystore_path(const char* path);

// The bytes of the keystore file `file`; absent when it is missing or empty (a new keystore). A
// file that exists but cannot be read (or is not a regular file) raises QAP_LYX_ERR_LOAD, so that
// it is never taken for an empty keystore and later overwritten.
qap::StringPtr read_keystore_file(qap_Ctx* ctx, const std::string& file);
// A digest of a keystore text (absent: no text), to tell later whether a file still holds it.
std::optional<std::string> text_digest(const qap_String* text);

// How long a change of a keystore waits for another host process changing the same keystore.
inline constexpr std::chrono::milliseconds keystore_lock_wait{10000};

// The exclusive right to change one keystore file, honoured by every host process: taken before
// the file is read for a change and held until it is replaced, so that no process saves over a
// change another one made in between. Readers need no lock: a save replaces the file whole. The
// lock file is the file the keystore path leads to (through a link) plus ".lock", beside it. Raises
// 4015 "Keystore is locked by another process: <file>" when the lock stays taken for
// keystore_lock_wait, and QAP_ERR_FILEOPEN with `failure` when it cannot be made (the folder cannot
// be written, so the change could not be saved either).
class KeystoreChange {
  public:
    KeystoreChange(const char* function, qap_Ctx* ctx, std::string file,
                   const std::string& failure = "saveks");
    const std::string& file() const { return file_; }

  private:
    std::string file_;
    qap::platform::FileLock lock_;
};

}  // namespace qap::host

// `path` when absent or acceptable; 4447 "Invalid path %s" (module "operations") when it holds
// "//" or a backslash.
const char* throw_on_bad_path(const char* function, qap_Ctx* ctx, const char* path);

// For the operations that write a keystore: 4447 "Invalid path %s" (module "operations") unless the
// file that `path` (absent: the default keystore) leads to has a name ending in ".xml", in any
// letter case, without ":" (which would name a stream of another file on Windows); a link to a
// file that does not exist is refused too. Nothing is written before.
void throw_on_bad_keystore_name(const char* function, qap_Ctx* ctx, const char* path);

// Replaces the keystore of `slots` by the one in the file at `path` (absent: the default keystore),
// and empties the credentials picked from the one before. A missing or empty file gives a new,
// empty keystore; a file that cannot be read raises as read_keystore_file does; a file that is not
// a valid keystore raises the library's error. With `digest`, it receives the digest of the text
// loaded.
void reload_g_ks(qap_Ctx* ctx, qap::host::KeystoreSlots& slots, const char* path,
                 std::optional<std::string>* digest = nullptr);

// Writes `ks` to the file of `change` (whole or not at all) and removes what interrupted saves of
// it left behind; a write failure raises its file code with the message "saveks".
void saveks(const char* function, qap_Ctx* ctx, qap_Keystore* ks,
            const qap::host::KeystoreChange& change);
