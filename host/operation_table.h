// The one table of the host's operations: each one's number, name, handler and parameters. Dispatch
// finds a request's operation in it and a handler reads its parameters as its row declares them;
// the operation numbers written outside the host (the client module, the fuzz dictionary and
// seeds, docs/operations.md) are made from it or tested against it. Adding an operation is adding
// its row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "operations.h"
#include "parameters.h"

namespace qap::host {

// The JSON type a parameter is sent as.
enum class JsonType { string, integer, object };

struct Param {
    const char* name;
    // How a parameter that is absent (or not of its type) is read: PARAM_REQUIRED refuses the
    // request.
    ParamMode mode;
    JsonType type = JsonType::string;
};

struct Operation {
    int op_id;
    const char* opname;
    Handler handler;
    std::span<const Param> params;
};

// Operation numbers run from 0 to operation_slots - 1; most of them have no operation.
inline constexpr int operation_slots = 26;

namespace params {

inline constexpr Param keystore{"keystoreFilePath", PARAM_OPTIONAL};
inline constexpr Param session[] = {{"client", PARAM_OR_EMPTY}, {"echo", PARAM_OR_EMPTY}};
inline constexpr Param count[] = {keystore};
inline constexpr Param password_check[] = {keystore, {"password", PARAM_REQUIRED}};
inline constexpr Param request[] = {keystore,
                                    {"name1", PARAM_REQUIRED},
                                    {"cuv", PARAM_REQUIRED},
                                    {"password", PARAM_REQUIRED},
                                    {"name2", PARAM_OPTIONAL}};
inline constexpr Param insert[] = {keystore,
                                   {"requestId", PARAM_REQUIRED},
                                   {"p7cbase64", PARAM_REQUIRED},
                                   {"p8", PARAM_OPTIONAL},
                                   {"salt", PARAM_OPTIONAL},
                                   {"legalName", PARAM_REQUIRED},
                                   {"sha1FingerPrint", PARAM_REQUIRED},
                                   {"password", PARAM_OPTIONAL}};
inline constexpr Param listing[] = {keystore,
                                    {"filter", PARAM_OPTIONAL, JsonType::object},
                                    {"offset", PARAM_OPTIONAL, JsonType::integer},
                                    {"limit", PARAM_OPTIONAL, JsonType::integer}};
inline constexpr Param signing[] = {keystore,
                                    {"data", PARAM_REQUIRED},
                                    {"alias", PARAM_REQUIRED},
                                    {"password", PARAM_REQUIRED},
                                    {"doNotInsertHeaders", PARAM_OPTIONAL}};

}  // namespace params

inline constexpr Operation operation_table[] = {
    {0, "init", init, params::session},
    {1, "destroy", deinit, {}},
    {5, "getCredentialCount", getCredentialCount, params::count},
    {6, "checkPassword", checkPassword, params::password_check},
    {7, "createRequest", createRequest, params::request},
    {8, "insertCredential", insertCredential, params::insert},
    {9, "getCredentials", getCredentials, params::listing},
    {10, "signData", signData, params::signing},
    {15, "chooseFile", chooseFile, {}},
    {21, "load", init, params::session},
};

// The row of operation number `op`; absent for a number without an operation.
constexpr const Operation* operation_at(int op) {
    for (const Operation& o : operation_table) {
        if (o.op_id == op) return &o;
    }
    return nullptr;
}

// The row of the operation `name`; absent for a name without an operation.
constexpr const Operation* operation_named(std::string_view name) {
    for (const Operation& o : operation_table) {
        if (name == o.opname) return &o;
    }
    return nullptr;
}

// The row's declaration of parameter `key`; absent when the operation takes no such parameter.
constexpr const Param* param_of(const Operation& op, std::string_view key) {
    for (const Param& p : op.params) {
        if (key == p.name) return &p;
    }
    return nullptr;
}

// Numbers in range and unique, names unique, and no parameter declared twice for one operation.
constexpr bool table_is_sound() {
    for (const Operation& a : operation_table) {
        if (a.op_id < 0 || a.op_id >= operation_slots) return false;
        if (operation_at(a.op_id) != &a || operation_named(a.opname) != &a) return false;
        for (const Param& p : a.params) {
            if (param_of(a, p.name) != &p) return false;
        }
    }
    return true;
}
static_assert(table_is_sound());

// The numbers dispatch and the operations name (a name the table lacks does not compile).
inline constexpr int destroy_op = operation_named("destroy")->op_id;
inline constexpr int create_request_op = operation_named("createRequest")->op_id;
inline constexpr int init_op = operation_named("init")->op_id;
inline constexpr int load_op = operation_named("load")->op_id;
inline constexpr int get_credentials_op = operation_named("getCredentials")->op_id;

// The operations' numbers for a person to read: "0, 1, 5 to 10, 15 and 21".
std::string operation_numbers();
// Numbers in ascending order as that text: runs of three or more as "a to b", joined by ", ", the
// last one by `last_join`.
std::string number_runs(std::span<const int> numbers, const char* last_join);

}  // namespace qap::host
