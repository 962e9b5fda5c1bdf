// Least form of the BIOS module builder: this build carries no toolchain, so
// no module is ever built or found in a cache. The model table knows the one
// image the memory bus guards by its CRC-32. The native-module work replaces
// this file.
#include "modules/bios_module.h"

#include "core/memory/store_guards.h"

#include <cstdio>

const BiosKnownModel bios_known_models[BIOS_KNOWN_MODEL_COUNT] = {
    {"SCPH-1001", 512 * 1024}, {"SCPH-5500", 512 * 1024}, {"SCPH-5501", 512 * 1024}, {"SCPH-5552", 512 * 1024}};

const char* bios_known_model_name(u32 crc32, u64 size) {
    return size == 512 * 1024 && crc32 == BIOS_SCPH1001_CRC32 ? "SCPH-1001" : nullptr;
}

bool bios_module_toolchain_ready(const char*) { return false; }

bool bios_module_cache_present(const char*, const char*) { return false; }

const CompiledModule* bios_module_resolve(const char*, const char*, int, char* error, size_t capacity) {
    if (error && capacity) std::snprintf(error, capacity, "%s", "no bundled backend (setup host)");
    return nullptr;
}
