// The boot snapshot requested for the moment the game is entered.
#pragma once

#include "kelvane/abi.h"

// Writes the armed boot snapshot, if any.
void savestate_write_pending_file(CpuContext* ctx);
