// Reads one manifest as a browser of its family reads it, and says what that browser would object
// to in its text: JSON, "name", "type", and who may start the host ("allowed_origins" for the
// Chromium family, "allowed_extensions" for Firefox) with the form of each entry. The program that
// "path" names is judged elsewhere, since that needs the file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diagnose_report.h"

namespace qap::host::diagnose {

// The family's own name for the browser's failure when it cannot use a manifest.
const char* not_found_text(Family family);
const char* family_name(Family family);
const char* allowed_key(Family family);

// Whether an entry of the family's allowed list has the form the browser accepts: the Chromium
// family's "chrome-extension://<32 letters a-p>/", Firefox's "name@domain" or "{GUID}".
bool valid_entry(Family family, const std::string& entry);

// The family an extension id given by a person belongs to: 32 letters a-p (or the whole origin)
// is a Chromium-family id, "name@domain" or "{GUID}" a Firefox one. Absent for neither.
std::optional<Family> id_family(const std::string& id);
// The allowed-list entry that lets that id start the host.
std::string entry_for_id(Family family, const std::string& id);

// Parses `text` (the manifest at `file`) and appends a finding for each member it checks.
// `named_by_file`: the browser found the file by its name (in a folder), which must then be the
// host's name; otherwise a registry key named it.
ManifestReport read_manifest(const std::string& file, const std::string& text, Family family,
                             bool named_by_file, std::vector<Finding>& findings);

// Whether `id` is in the manifest's allowed list, with its finding appended.
bool check_extension_id(const ManifestReport& manifest, Family family, const std::string& id,
                        std::vector<Finding>& findings);

}  // namespace qap::host::diagnose
