// Least form of the save-state set-up: no slot folder is configured, so no
// load is staged. The save-state work replaces this file.
#include "shell/savestate_setup.h"

void savestate_setup_dir(const std::filesystem::path&, u32, u32, const char*, u32) {}
bool savestate_request_load(int) { return false; }
