// The mod session as the start-up drives it: started with the mods folder and
// the game, prepared for the chosen disc, its plug-ins activated, its disc
// hooks switched on, and released at the end.
#pragma once

#include "kelvane/types.h"

#include <string>

bool mod_session_start(const char* mods_root, const char* game_id, u32 game_entry_pc, const char* game_image,
                       std::string* message);
bool mod_session_prepare_disc(const char* disc, std::string* message, int flag);
void mod_plugins_activate();
void mod_disc_hooks_enable();
void mod_session_release();
// Re-applies the session plan's patches after a snapshot restored memory.
void mod_plan_reapply_after_restore();
