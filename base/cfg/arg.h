// The argument registry: the process-wide list of named variables a program declares, each with
// flags, a default value, its allowed values ("a|b|c", or none), a help text and its current value.
// A name is registered once. This program only declares the base variables; nothing parses
// arguments into the registry.
#pragma once

struct qap_Arg;

int qap__arg_init();
// Forgets every record.
void qap__arg_deinit();

// Whether the variable was added: false when the name is already registered (the first record
// stays).
bool qap_arg_register(const char* name, int flags, const char* defvalue, const char* allowed,
                      const char* help);
const qap_Arg* qap_arg_find(const char* name);
int qap_arg_count();

const char* qap_arg_name(const qap_Arg* arg);
int qap_arg_flags(const qap_Arg* arg);
const char* qap_arg_default(const qap_Arg* arg);
const char* qap_arg_allowed(const qap_Arg* arg);
const char* qap_arg_help(const qap_Arg* arg);
// The current value; absent until something sets one.
const char* qap_arg_value(const qap_Arg* arg);
