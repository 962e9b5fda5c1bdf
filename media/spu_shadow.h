// Status of the SPU's shadow mix (the verified floating-point re-mix).
#pragma once

#include "kelvane/types.h"

struct SpuShadowStatus {
    u32 enabled;
    u32 active;
    u64 degrade_count;
    float correlation;
    float level_ratio;
    float gain;
    char reason[161];
};

void spu_shadow_status(SpuShadowStatus* out);
