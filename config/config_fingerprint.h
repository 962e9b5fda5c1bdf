// The configuration fingerprint: one 32-bit number over the parts of a game
// description that shape the code the runtime executes (mod hook sites,
// widescreen sites and their parameters, netplay width sites, guarded
// instruction patches, batched load-charging functions). Order and repetition
// inside a plain site list do not count; every value does. The overlay module
// cache keys compiled modules on it.
#pragma once

#include <string_view>
#include <vector>

#include "config/game_config.h"
#include "kelvane/types.h"

// The start of the running FNV-1a hash. Changing it changes every
// fingerprint, and with it every cached overlay module's key: never casually.
inline constexpr u32 CONFIG_FINGERPRINT_SEED = 0x4B564346u;  // "KVCF"

u32 game_config_fingerprint(const GameConfig& config);

// Feeds the label (its bytes and a zero byte), then the sorted list without
// repeated values: its count and each value as a word (least significant
// byte first).
void config_fingerprint_mix_list(u32& state, std::string_view label, const std::vector<u32>& list);
