// Fuzz target: `run_operation` over arbitrary request texts, one host session across all inputs.
//
// The host's state (started libraries, loaded keystore, current credential, previous operation)
// carries from one input to the next as it does between the requests of one browser session, so a
// createRequest input can be followed by an insertCredential input. The session runs in the
// sandbox, whose default keystore holds one credential (seeds name its alias and password).
// Skipped inputs: those the sandbox refuses (a "destroy" id, which would leave every later input
// with the start-up failure reply, and keystore paths outside the sandbox) and those that switch
// the console trace on, which would print every later request to the error stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/host_session.h"
#include "fuzz/sandbox.h"
#include "host/dispatch.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qap::fuzz::enter_sandbox(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host reads a request as a zero-terminated text, so it ends at the first zero byte.
    const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
    if (!qap::fuzz::host_may_run(text.c_str())) return -1;
    const std::string& reply = qap::host::run_operation(qap::fuzz::host_session(), text.c_str());
    qap::fuzz::check_reply(text, reply);
    qap::fuzz::check_started(text);
    return 0;
}
