// The names of the files a device enrolment writes beside the keystore file: the request file that
// keeps the new key until the keystore holds it, and the exports of the finished credential.
#pragma once

#include <optional>
#include <string>

// "request.req" beside the keystore file.
std::string getRequestFileName(const char* kspath);

namespace qap::host {

// The name for a new request file: getRequestFileName's, unless the request of a pair still under
// way (in this or another process) holds that file; then "request-2.req", "request-3.req", ... A
// file left by a pair that ended is taken over. Call it while the keystore's change lock is held,
// so that two processes never choose the same name. Absent when every name is held.
std::optional<std::string> free_request_file_name(const char* kspath);
// The export file for a credential: the alias with its first colon turned into "_", and with any
// folder separator turned into "_" so that the name stays in the keystore's folder, plus `ext`.
std::string export_file_name(const char* kspath, const char* alias, const char* ext);

}  // namespace qap::host
