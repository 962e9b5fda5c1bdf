// Texture banks: 16-bit pictures mods register for primitives they place in
// host memory; the OpenGL renderer draws such primitives from them.
#pragma once

#include "kelvane/types.h"

// The registered bank's pixels (width x height halfwords, row-major) and its
// size; null when the id is not registered. A missing bank is asked of the
// bank provider.
const u16* texture_bank_lookup(u32 bank_id, u32* width, u32* height);
// The provider of missing banks (null: none); it answers like the lookup.
using TextureBankProvider = const u16* (*)(u32 bank_id, u32* width, u32* height);
void texture_bank_set_provider(TextureBankProvider provider);
