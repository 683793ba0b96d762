// The software information record: organisation, product, version, timestamp and source hash of
// the program, set by the program before the base library starts and carried by the keystore
// library's request messages. Process-wide.
#pragma once

// qap_si_set's result when an argument is missing (not a registered error code).
enum : int { QAP_SI_ERR_MISSING = 11030 };

int qap__si_init();
// Forgets the five fields and the info line.
void qap__si_deinit();

// Replaces the record. With any argument missing the record is left empty and QAP_SI_ERR_MISSING
// returned.
int qap_si_set(const char* organisation, const char* product, const char* version,
               const char* timestamp, const char* hash);
// The fields, absent when not set.
const char* qap_si_organisation();
const char* qap_si_product();
const char* qap_si_version();
const char* qap_si_timestamp();
const char* qap_si_hash();
// The five fields joined by "|".
const char* qap_si_info();
// 1 when every field is set and non-empty.
int qap__si_isvalid();
