// Configuration manager: one configuration document made of named sets ("QapCfg" elements) that
// may refer to other sets ("ref", ids separated by ";" or ","); a setting missing from a set is
// looked up in the sets it refers to, in order. A context reads settings as items: an item names
// an element path inside the set and its attributes are the settings.
#pragma once

#include <vector>

#include "base/core/owned.h"

struct qap_Ctx;
struct qap_String;
struct qap_CfgMgr;
struct qap_Cfg;
struct qap_CfgItem;

int qap__cfg_init();
void qap__cfg_deinit();

// Builds a manager from a document text and, when `cfgid` is non-empty, attaches that set to the
// context. The partly built manager stays in `out` on failure; the caller frees it.
qap_CfgMgr* qape_cfgm_create(qap_Ctx* ctx, qap_CfgMgr** out, const char* text, const char* cfgid);
int qap_cfgm_create(qap_Ctx* ctx, qap_CfgMgr** out, const char* text, const char* cfgid);
qap_CfgMgr* qap_cfgm_free(qap_CfgMgr* mgr);
qap_String* qape_cfgm_save(qap_Ctx* ctx, qap_CfgMgr* mgr, qap_String** out);
int qap_cfgm_save(qap_Ctx* ctx, qap_CfgMgr* mgr, qap_String** out);
int qap_cfgm_isdirty(const qap_CfgMgr* mgr);
void qape_cfgm_addnamespace(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* prefix, const char* uri);
int qap_cfgm_addnamespace(qap_Ctx* ctx, qap_CfgMgr* mgr, const char* prefix, const char* uri);
// The number of sets; `out` (empty) receives their ids in document order followed by one absent
// entry, and stays empty when there are no sets.
int qap_cfgm_cfgids(const qap_CfgMgr* mgr, std::vector<const char*>& out);
qap_Cfg* qap_cfgm_cfg(const qap_CfgMgr* mgr, const char* cfgid);

const char* qap_cfgm_id(const qap_CfgMgr* mgr);
const char* qap_cfgm_description(const qap_CfgMgr* mgr);
qap_CfgMgr* qap_cfg_mgr(const qap_Cfg* cfg);
const char* qap_cfg_id(const qap_Cfg* cfg);
const char* qap_cfg_ref(const qap_Cfg* cfg);
const char* qap_cfgi_name(const qap_CfgItem* item);

// Items. The name's first "$" is replaced by `value`.
qap_CfgItem* qap__cfg_itemid(qap_Cfg* cfg, qap_CfgItem** out, const char* value, const char* name);
qap_CfgItem* qap__cfg_item(qap_Cfg* cfg, qap_CfgItem** out, const char* name);
qap_CfgItem* qap__cfg_itemfree(qap_CfgItem* item);
// Whether the item's element exists in its set or in a set reached through "ref".
bool qap__cfgi_exists(const qap_CfgItem* item);

// Readers. `attr` is an attribute path such as "@value" (absent or empty: "@value"). A value that
// is missing or empty everywhere, or an absent item, gives `def`. Values read are cached in the
// item; texts returned are borrowed from it.
const char* qap_cfgi_str(qap_CfgItem* item, const char* attr, const char* def);
int qap_cfgi_int(qap_CfgItem* item, const char* attr, int def);
int qap_cfgi_bool(qap_CfgItem* item, const char* attr, int def);
int qap_cfgi_isreadonly(qap_CfgItem* item);
// "@value" in seconds, with "@type" as the unit ("seconds", "minutes" or "days").
long qap_cfgi_timeout(qap_CfgItem* item, long def);
// Caches `value` and, unless the item is read-only, writes it to the document, creating the
// item's elements and the attribute when missing. 1 when the document was changed.
int qap_cfgi_setstr(qap_CfgItem* item, const char* attr, const char* value);

// Names of the attributes and items the base library reads.
const char* qap_CfgA_value_f();
const char* qap_CfgA_ref_f();
const char* qap_CfgA_readonly_f();
const char* qap_CfgA_type_f();
const char* qap_CfgA_description_f();
const char* qap_CfgN_Base_Logger_f();
const char* qap_CfgN_Base_Logger_DefaultLevel_f();
const char* qap_CfgN_Base_Logger_Indent_f();
const char* qap_CfgN_Base_Logger_Output_f();

namespace qap {
using CfgMgrPtr = Owned<qap_CfgMgr, qap_cfgm_free>;
using CfgItemPtr = Owned<qap_CfgItem, qap__cfg_itemfree>;
}  // namespace qap
