// The save-state slots as the start-up configures them: the folder of the
// run's slots and a slot load staged from PSX_LOAD_SLOT.
#pragma once

#include "kelvane/types.h"

#include <filesystem>

// The slot folder below the writable-state folder for this BIOS and game.
void savestate_setup_dir(const std::filesystem::path& state_dir, u32 bios_word_sum, u32 game_entry_pc,
                         const char* bios_folder, u32 backend_id);
// Stages a load of `slot` (0..11) for the CPU's next safe point; false when
// it was not accepted.
int savestate_request_load(int slot);
