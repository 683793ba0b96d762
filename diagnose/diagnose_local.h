// The diagnosis of the host's own files for this user: the settings folder with the default
// keystore (present, owner-only, and whether it loads, asked of a started host), and the log and
// trace settings in effect (config.json, and the wq.txt marker in each program's folder).
#pragma once

#include <string>
#include <vector>

#include "diagnose_report.h"

namespace qap::host::diagnose {

// Taken before any host is started, since a started host makes the settings folder.
KeystoreReport keystore_facts();

// Judges a "getCredentialCount" reply for the default keystore; `asked` says which host gave it.
// An empty reply means no host could be asked.
void judge_keystore_count(KeystoreReport& keystore, const std::string& reply,
                          const std::string& asked);

// The settings in the settings folder's config.json, by the host's rules, and the trace marker in
// each of `program_folders`.
SettingsReport settings_facts(const std::string& settings_folder,
                              const std::vector<std::string>& program_folders);

}  // namespace qap::host::diagnose
