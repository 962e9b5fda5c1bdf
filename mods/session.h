// The mod session as the start-up drives it: started with the mods folder and
// the game, prepared for the chosen disc, its plug-ins activated, its disc
// hooks switched on, and released at the end.
#pragma once

#include "kelvane/types.h"

#include <string>

// Main calls this once after the configuration files were read. False (with
// the reason) leaves the game running without mods.
bool mod_session_start(const char* mods_root, const char* game_id, u32 game_entry_pc, const char* game_image,
                       std::string* message);
// Resolves the selection for the chosen disc and makes it the active plan;
// false (with the reason) means the launch cannot go on with the mods chosen.
bool mod_session_prepare_disc(const char* disc, std::string* message, int local);
void mod_plugins_activate();
void mod_disc_hooks_enable();
void mod_session_release();
// Ends the session: back to not started, with no plan, no hook tables, no
// added sectors and the disc hooks off. A start begins with it; a host that
// runs several launches in one process (the headless runner) calls it after
// each.
void mod_session_end();

// The netplay launch variants, run in place of mod_session_prepare_disc. Each
// takes the disc path; false (with the reason) means the launch cannot go on.
// The host's mod plan replaces the player's selection (a LAN launch without
// one publishes the player's own mods' content fingerprint instead).
bool mod_netplay_apply_plan(const char* disc, std::string* message);
bool mod_lan_fingerprint(const char* disc, std::string* message);
// Keeps only the mods that change this player's own view; anything else
// gives a vanilla session. True unless the title's settings refuse.
bool mod_netplay_own_view_setup(const char* disc, std::string* message);
// The title netplay profile's own plan: its plug-ins and the settings that
// every peer must agree on.
bool mod_title_netplay_settings(const char* disc, std::string* message);
// Clears every mod of the session; always true.
bool mod_session_vanilla(std::string* message);
// Re-applies the session plan's patches after a snapshot restored memory.
void mod_plan_reapply_after_restore();
