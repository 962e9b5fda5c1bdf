// BIOS backends built from the player's own image: the console models a
// module can be built for (the shipped profiles), the module cache below the
// executable's folder, the toolchain beside it that builds a module once,
// and the resolution that finds, builds and loads the module for a file.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct CompiledModule;

struct BiosShippedProfile {
    const char* stem;        // names the cache file and is passed to the builder
    const char* model_name;  // shown to the player
    u32 crc32;               // of that model's retail 512 KiB image
    u32 size;                // bytes
};
inline constexpr u32 BIOS_SHIPPED_PROFILE_COUNT = 4;
inline constexpr u32 BIOS_MODULE_IMAGE_SIZE = 524288;
// "SCPH1001", "SCPH5500", "SCPH5501", "SCPH5552", in this order.
extern const BiosShippedProfile bios_shipped_profiles[BIOS_SHIPPED_PROFILE_COUNT];

// One more profile matched after the shipped ones (tests, and kelvane-run's
// --bios-profile); the stem is copied. A null stem removes it.
void bios_module_set_test_profile(const char* stem, u32 crc32);
// The profile an image of this CRC-32 and size matches; null when none.
const BiosShippedProfile* bios_module_profile_for(u32 crc32, u64 size);
// The profile's model name; null when the size is not 524288 or no profile
// has the CRC-32.
const char* bios_known_model_name(u32 crc32, u64 size);

// "ROOT/cache/bios/linux-x64/bm2_0bea7895_f2/STEM_CRC.so"; 1 when root, stem
// and buffer are present and the path fits (1 <= length < size).
int bios_module_format_cache_path(const char* root, const char* stem, u32 crc32, char* out, size_t size);
// Reads the whole file (1 to 8 MiB): its CRC-32 and size. 1 on success.
int bios_module_read_image(const char* path, u32* crc32, u32* size);
// 1 when the file matches a profile and its cache file exists as a regular file.
int bios_module_cache_present(const char* bios_path, const char* root);
// 1 when a compiled-in backend exists and the toolchain can build a module.
int bios_module_toolchain_ready(const char* root);

// The registered module for this BIOS file: already registered, loaded from
// the cache, or (when allowed) built first and loaded. Null on failure with
// the reason in `error` (written only when non-null with a non-zero
// capacity). The module is registered, not selected.
const CompiledModule* bios_module_resolve(const char* bios_path, const char* root, int allow_build, char* error,
                                          size_t capacity);
