// Build constants of the host: its version, build text and source revision (which also form its
// software information and version line), and the address of the service that issues credentials
// that are not renewed. They live here and nowhere else.
#pragma once

#include "build_info.h"
#include "keystore/constants.h"

namespace qap::host {

inline constexpr const char* version = "3.1.2";
inline constexpr const char* build_text = "WIN32: 07-Oct-19 06:02 PM";
// 40 lowercase hexadecimal digits (`git rev-parse HEAD` at configure time, 40 zeros outside git).
inline constexpr const char* source_revision = QAP_SOURCE_REVISION;

// Software information registered at start-up.
inline constexpr const char* si_organisation = "qaplyxbe";
inline constexpr const char* si_product = "QAPDUN qaplyxbe.";

// The renewal override address set on a keystore before a new device credential is requested: the
// keystore library's address of the service that issues new credentials.
inline constexpr const char* norenew_address = qap::lyx::norenew_address;

}  // namespace qap::host
