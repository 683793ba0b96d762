// Build constants of the base library that are part of file formats and messages. They live here
// and nowhere else.
#pragma once

namespace qap::constants {

// Namespace of configuration documents (the prefix "qap" is registered for it).
inline constexpr const char* config_namespace = "http://config.qapdun.example/xsd/QapConfig";

// The one-byte password of the key derivation behind credential integrity values. Changing it
// makes every stored credential fail its integrity check.
inline constexpr unsigned char integrity_password[] = {'Q'};
inline constexpr int integrity_password_len = 1;

}  // namespace qap::constants
