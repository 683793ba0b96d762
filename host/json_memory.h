// Jansson's memory in the host: a parsed request holds its password in jansson's strings and in the
// texts jansson renders from them, so every block jansson frees is wiped first.
#pragma once

namespace qap::host {

// Makes jansson wipe every block before freeing it. Once per process, before the first request.
void wipe_json_memory_on_free();

}  // namespace qap::host
