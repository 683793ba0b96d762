// qap_Pk: a password key, the typed password of one keystore with its salt and PBE set (module "pk").
#pragma once

int qap__pk_init();
void qap__pk_deinit();
