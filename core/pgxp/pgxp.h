// The precision-geometry shadow as the memory bus sees it.
#pragma once

#include "kelvane/types.h"

// Marks the shadow of the word at this RAM or scratchpad offset stale.
void pgxp_invalidate_word(u32 offset);
