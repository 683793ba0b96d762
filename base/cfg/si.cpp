// Software information (module "si").
#include "base/cfg/si.h"

#include <optional>
#include <string>

#include "base/log/log.h"

struct qap_SoftwareInfo {
    std::optional<std::string> organisation;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> timestamp;
    std::optional<std::string> hash;
    std::optional<std::string> info;  // the five fields joined by "|"
};

namespace {

qap::LogModule mod("qapbase", "si", 65536);

qap_SoftwareInfo si;

const char* text(const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
}

}  // namespace

int qap__si_init() {
    mod.enroll();
    return 0;
}

void qap__si_deinit() {
    si = qap_SoftwareInfo{};
}

int qap_si_set(const char* organisation, const char* product, const char* version,
               const char* timestamp, const char* hash) {
    si = qap_SoftwareInfo{};
    for (const char* field : {organisation, product, version, timestamp, hash}) {
        if (field == nullptr) return QAP_SI_ERR_MISSING;
    }
    si.organisation = organisation;
    si.product = product;
    si.version = version;
    si.timestamp = timestamp;
    si.hash = hash;
    si.info =
        std::string(organisation) + "|" + product + "|" + version + "|" + timestamp + "|" + hash;
    return 0;
}

const char* qap_si_organisation() {
    return text(si.organisation);
}
const char* qap_si_product() {
    return text(si.product);
}
const char* qap_si_version() {
    return text(si.version);
}
const char* qap_si_timestamp() {
    return text(si.timestamp);
}
const char* qap_si_hash() {
    return text(si.hash);
}
const char* qap_si_info() {
    return text(si.info);
}

int qap__si_isvalid() {
    for (const auto* field :
         {&si.organisation, &si.product, &si.version, &si.timestamp, &si.hash}) {
        if (!*field || (*field)->empty()) return 0;
    }
    return 1;
}
