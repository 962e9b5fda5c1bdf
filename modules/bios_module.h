// BIOS backends built from the player's own image: the console models a
// module can be built for, the toolchain beside the executable that builds
// them, and the module cache below it.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct CompiledModule;

struct BiosKnownModel {
    const char* name;
    u32 size;  // bytes
};
inline constexpr u32 BIOS_KNOWN_MODEL_COUNT = 4;
// "SCPH-1001", "SCPH-5500", "SCPH-5501", "SCPH-5552", each a 512 KiB image.
extern const BiosKnownModel bios_known_models[BIOS_KNOWN_MODEL_COUNT];

// The console model of an image by its CRC-32 and size; null when unknown.
const char* bios_known_model_name(u32 crc32, u64 size);
// Whether a built-in module exists and the toolchain below the executable's
// folder can build BIOS modules.
bool bios_module_toolchain_ready(const char* exe_dir);
// Whether the cache below the executable's folder already holds the module
// built for this image.
bool bios_module_cache_present(const char* bios_path, const char* exe_dir);
// The registered module for this image, loaded from the cache or (when
// allowed) built first; null on failure with the reason in `error`.
const CompiledModule* bios_module_resolve(const char* bios_path, const char* exe_dir, int build_allowed, char* error,
                                          size_t capacity);
