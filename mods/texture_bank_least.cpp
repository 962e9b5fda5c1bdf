// Least form of the texture-bank registry: no bank is registered, so a lookup
// only asks the bank provider, when one is set. The mod session runtime
// replaces this file.
#include "mods/texture_bank.h"

namespace {
TextureBankProvider provider = nullptr;
}

void texture_bank_set_provider(TextureBankProvider p) { provider = p; }

const u16* texture_bank_lookup(u32 bank_id, u32* width, u32* height) {
    *width = *height = 0;
    return provider ? provider(bank_id, width, height) : nullptr;
}
