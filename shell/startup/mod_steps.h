// The start-up's mod steps, shared by the program and kelvane-run: the mod
// session started over a mods folder for the described game, and the chosen
// disc prepared with the player's selection.
#pragma once

#include <filesystem>
#include <string>

#include "kelvane/types.h"

// Starts the session; on failure prints why and the game runs without mods.
void shell_mod_session_start(const std::filesystem::path& mods_root, const std::string& game_id, u32 entry_pc,
                             const std::string& exe_image);
// Prepares the chosen disc; false (after printing why) when the launch cannot
// go on with the mods chosen.
bool shell_mod_prepare_disc(const std::string& disc, bool netplay);
