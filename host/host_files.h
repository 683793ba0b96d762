// The files the host reads and writes for its operations: the keystore file (paths, loading, the
// change lock that every host process honours, saving), and the request and export files beside
// it; and the response document handed to the request processing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/str.h"
#include "base/err/ctx.h"
#include "base/platform/platform.h"
#include "keystore/keystore.h"

struct qap_Credential;

// Keystore files. Their errors raise with library "qaplyxbe" and module "supporting", except where
// said.

// `path` when absent or acceptable; 4447 "Invalid path %s" (module "operations") when it holds
// "//" or a backslash.
const char* throw_on_bad_path(const char* function, qap_Ctx* ctx, const char* path);

// For the operations that write a keystore: 4447 "Invalid path %s" (module "operations") unless the
// file that `path` (absent: the default keystore) leads to has a name ending in ".xml", in any
// letter case, without ":" (which would name a stream of another file on Windows); a link to a
// file that does not exist is refused too. Nothing is written before.
void throw_on_bad_keystore_name(const char* function, qap_Ctx* ctx, const char* path);

// `path`, or the default keystore path when absent.
std::string keystore_path(const char* path);
// Whether two paths name the same file once made absolute and normalised (no file is consulted).
bool same_path(const std::string& a, const std::string& b);

// The bytes of the keystore file `file`; absent when it is missing or empty (a new keystore). A
// file that exists but cannot be read (or is not a regular file) raises QAP_LYX_ERR_LOAD, so that
// it is never taken for an empty keystore and later overwritten.
qap::StringPtr read_keystore_file(qap_Ctx* ctx, const std::string& file);
// A digest of a keystore text (absent: no text), to tell later whether a file still holds it.
std::optional<std::string> text_digest(const qap_String* text);

// Replaces the loaded keystore by the one in the file at `path` (absent: the default keystore).
// A missing or empty file gives a new, empty keystore; a file that cannot be read raises as
// read_keystore_file does; a file that is not a valid keystore raises the library's error. With
// `digest`, it receives the digest of the text loaded. Returns the path loaded.
std::string reload_g_ks(qap_Ctx* ctx, qap::KeystorePtr& ks, qap_Credential*& cr,
                        std::vector<qap_Credential*>& crs, bool fresh, const char* path,
                        std::optional<std::string>* digest = nullptr);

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

// Writes `ks` to the file of `change` (whole or not at all) and removes what interrupted saves of
// it left behind; a write failure raises its file code with the message "saveks".
void saveks(const char* function, qap_Ctx* ctx, qap_Keystore* ks, const KeystoreChange& change);
// Creates every missing folder on the way to the file `path`.
void make_path(const char* path);
const char* get_fingerprint(qap_Ctx* ctx, qap_Credential* cr);

// Request and export files, beside the keystore file.

// Everything up to and including the last ':', '/' or '\', "" when there is none.
std::string path_dir_file(std::string_view path);
// "request.req" beside the keystore file.
std::string getRequestFileName(const char* kspath);
// The name for a new request file: getRequestFileName's, unless the request of a pair still under
// way (in this or another process) holds that file; then "request-2.req", "request-3.req", ... A
// file left by a pair that ended is taken over. Call it while the keystore's change lock is held,
// so that two processes never choose the same name. Absent when every name is held.
std::optional<std::string> free_request_file_name(const char* kspath);
// The export file for a credential: the alias with its first colon turned into "_", and with any
// folder separator turned into "_" so that the name stays in the keystore's folder, plus `ext`.
std::string export_file_name(const char* kspath, const char* alias, const char* ext);
// The response document handed to the request processing; `p8` and `salt` may be absent.
std::string make_response_xml(const char* requestId, const char* fingerprint, const char* legalName,
                              const char* p7c, const char* p8, const char* salt);
