// Least form of the mod session: it starts and prepares nothing (no plan, no
// private disc, no plug-ins). The mod session work replaces this file.
#include "mods/session.h"

bool mod_session_start(const char*, const char*, u32, const char*, std::string*) { return true; }
bool mod_session_prepare_disc(const char*, std::string*, int) { return true; }
void mod_plugins_activate() {}
void mod_disc_hooks_enable() {}
void mod_session_release() {}
void mod_plan_reapply_after_restore() {}
