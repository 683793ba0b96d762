// The situations behind every refusal that docs/operations.md documents, each brought about
// against the real host: one case per row of the refusal tables, named as the row is.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "tests/host/host_session.h"

namespace qap::test {

struct RefusalCase {
    // Brings the situation about in a fresh session and returns the host's reply to the request
    // the row is about.
    std::function<std::string(HostSession&)> run;
    // Why the case cannot be made on Windows; empty when it can.
    const char* posix_only = "";
};

const std::map<std::string, RefusalCase>& refusal_cases();

// The texts the documentation writes in place of a session's own paths: <dir> is the settings
// folder (which holds the default keystore) and <folder> another folder the cases use.
std::string folder_of(const HostSession& session);

}  // namespace qap::test
