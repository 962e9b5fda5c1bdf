// What the loader's start-up calls of the shadow runs, the warm-load thread
// and the data-shard store (least forms until those are built).
#pragma once

#include "kelvane/types.h"

void overlay_warm_start(bool enabled);
void datashard_init_dir(const char* cache_root, const char* game_id);
