// qap_Pbe: the PBE parameter set a keystore's PBE mode text names (module "pbe").
#pragma once

int qap__pbe_init();
void qap__pbe_deinit();
