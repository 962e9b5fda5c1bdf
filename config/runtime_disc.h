// The disc settings of the [runtime] table, as the shell hands them to the
// CD-ROM controller after cdrom_init.
#pragma once

#include <string>
#include <vector>

#include "kelvane/types.h"

struct WarmCdRouteConfig {
    s32 arm_lba = 0;
    std::vector<s32> lbas;  // up to 64
    s32 rate = 32;          // sectors per frame, 1..4096
};

struct RuntimeDiscConfig {
    std::string disc_speed;   // "instant", "4x", "2x", anything else real speed
    s32 instant_budget = 32;  // sectors per frame at "instant", 1..4096
    std::vector<WarmCdRouteConfig> warm_cd_routes;  // 1..16 routes
};

// The disc settings read from the runtime table (defaults while no reader exists).
const RuntimeDiscConfig& runtime_disc_config();
