// Argument registry (part of the library module "lib").
#include "base/cfg/arg.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/assert.h"

struct qap_Arg {
    std::string name;
    int flags = 0;
    std::optional<std::string> defvalue;
    std::optional<std::string> allowed;
    std::optional<std::string> help;
    std::optional<std::string> value;
};

namespace {

std::vector<std::unique_ptr<qap_Arg>> args;

std::optional<std::string> copy(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

const char* text(const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
}

}  // namespace

int qap__arg_init() {
    return 0;
}

void qap__arg_deinit() {
    args.clear();
}

bool qap_arg_register(const char* name, int flags, const char* defvalue, const char* allowed,
                      const char* help) {
    QAP_ASSERT(name != NULL);
    if (qap_arg_find(name) != nullptr) return false;
    auto arg = std::make_unique<qap_Arg>();
    arg->name = name;
    arg->flags = flags;
    arg->defvalue = copy(defvalue);
    arg->allowed = copy(allowed);
    arg->help = copy(help);
    args.push_back(std::move(arg));
    return true;
}

const qap_Arg* qap_arg_find(const char* name) {
    QAP_ASSERT(name != NULL);
    for (const auto& arg : args) {
        if (arg->name == name) return arg.get();
    }
    return nullptr;
}

int qap_arg_count() {
    return static_cast<int>(args.size());
}

const char* qap_arg_name(const qap_Arg* arg) {
    return QAP_PRESENT(arg)->name.c_str();
}
int qap_arg_flags(const qap_Arg* arg) {
    return QAP_PRESENT(arg)->flags;
}
const char* qap_arg_default(const qap_Arg* arg) {
    return text(QAP_PRESENT(arg)->defvalue);
}
const char* qap_arg_allowed(const qap_Arg* arg) {
    return text(QAP_PRESENT(arg)->allowed);
}
const char* qap_arg_help(const qap_Arg* arg) {
    return text(QAP_PRESENT(arg)->help);
}
const char* qap_arg_value(const qap_Arg* arg) {
    return text(QAP_PRESENT(arg)->value);
}
