// The parts of qap_KsProperties that only the keystore library uses: making a keystore's own
// properties while its document is read, the document and PBE set, the password key of the
// operation under way, and the clock that its credentials and requests read.
#pragma once

#include <ctime>

#include "base/crypto/pbe.h"
#include "base/crypto/pk.h"
#include "base/xml/xml.h"
#include "keystore/ksprop.h"

// Makes a keystore's own properties into `out` (which must be empty): the template's renewal
// window, override URI, PBE mode text (when it has a set), fixed time and variables are copied;
// the document passes into the properties' ownership; `salt` must not be empty.
int qap__ksprop_createX(qap_Ctx* ctx, qap_KsProperties** out, const qap_KsProperties* templ,
                        qap::XmlPtr document, int islegacy, const char* salt, const char* pbemode);

int qap__ksprop_isLegacy(const qap_KsProperties* props);
int qap__ksprop_isPbe2(const qap_KsProperties* props);
qap_Xml* qap__ksprop_xml(const qap_KsProperties* props);
const qap_Pbe* qap__ksprop_pbe(const qap_KsProperties* props);

// With a password: the operation's password key, its typed password replaced by `password`
// (borrowed) and its set re-copied from the keystore's (created on first use; raises the errors of
// qap_pk_create). With an absent password: releases the key and returns absent.
qap_Pk* qap__ksprop_pk(qap_Ctx* ctx, qap_KsProperties* props, const char* password);
// Forgets the typed password reference; the key object stays.
void qap__ksprop_pk_clr(qap_Ctx* ctx, qap_KsProperties* props);

// The renewal window in months: the stored one, else the configured one, never below 14.
int qap__ksprop_renewal_window(qap_Ctx* ctx, const qap_KsProperties* props);

// The time that every credential and request of the keystore reads: the fixed time once one is
// set, else the system clock.
std::time_t qap__ksprop_now(const qap_KsProperties* props);
// Fixes the time for every later question; a template hands it on to the keystores loaded with it.
// Only tests fix it.
void qap__ksprop_now_set(qap_KsProperties* props, std::time_t now);
