// The handlers of the operations offered to the extension, one per operation, defined by group:
// session_ops.cpp (init, destroy, load), query_ops.cpp (counting and listing credentials, checking
// a password, suggesting a file), signing_ops.cpp (signData) and enrolment_ops.cpp (createRequest,
// insertCredential). Their rows in operation_table.h give their numbers and parameters.
#pragma once

#include <jansson.h>

namespace qap::host {

struct Request;

// A handler fills `result` from the request's parameters, or raises; whatever it added to `result`
// is then dropped. Its errors are errors of module "operations" whose function is the operation's
// name.
using Handler = void (*)(Request& request, json_t* result);

// Session.
void init(Request& r, json_t* result);
void deinit(Request& r, json_t* result);

// Credential queries.
void getCredentialCount(Request& r, json_t* result);
void getCredentials(Request& r, json_t* result);
void checkPassword(Request& r, json_t* result);
void chooseFile(Request& r, json_t* result);

// Signing.
void signData(Request& r, json_t* result);

// Request and insert.
void createRequest(Request& r, json_t* result);
void insertCredential(Request& r, json_t* result);

}  // namespace qap::host
