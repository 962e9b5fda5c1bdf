/*
 * Picks the BIOS module for a run by comparing the ROM file's CRC-32 and size with those of the
 * built-in image. A match, an unreadable file, or an image without a toolchain or a known model
 * returns the built-in pointer. Any other image goes to the module resolver, with a progress
 * callback installed for that one call.
 */
#include "bios_module_run.h"

#include "kelvane/abi.h"
#include "modules/bios_module.h"
#include "modules/bios_module_build.h"

#include <cstdio>

namespace {

// The build's steps; its other lines reach standard output as they are.
void print_progress(void*, float fraction, const char* text) {
    if (fraction < 0) return;
    // Adding 0.5 before the cast rounds to the nearest percent: 0.426 prints as 43, not 42.
    std::printf("kelvane-run: BIOS build %3d%%: %s\n", static_cast<int>(fraction * 100.0f + 0.5f), text);
    std::fflush(stdout);
}

}  // namespace

const CompiledModule* runner_bios_backend(const CompiledModule* builtin, const std::filesystem::path& bios,
                                          const std::filesystem::path& root, std::string* error) {
    u32 crc = 0, size = 0;
    if (!bios_module_read_image(bios.c_str(), &crc, &size)) return builtin;
    // Both CRC and size must match. A null built-in module skips this test and is handed back as
    // null by the fallback below.
    if (builtin && builtin->image && builtin->image->crc32 == crc && builtin->image->size == size) return builtin;
    // No module for this image: the ROM check against the built-in module
    // then refuses it with the word sums; this line says why no module was made.
    const std::string folder = root.string();
    const bool ready = bios_module_toolchain_ready(folder.c_str()) != 0;
    const char* model = bios_known_model_name(crc, size);
    if (!ready || !model) {
        std::fprintf(stderr, "kelvane-run: %s (%u bytes, CRC32 %08X) is not the built-in BIOS image, and %s\n",
                     bios.c_str(), size, crc,
                     model ? "no toolchain beside the program (overlay_toolchain/) can build its BIOS module"
                           : "no known console model has that image, so no BIOS module is built for it");
        return builtin;
    }
    if (!bios_module_cache_present(bios.c_str(), folder.c_str())) {
        std::printf("kelvane-run: %s (%s) is not part of this build; it is compiled once into a BIOS module\n",
                    bios.c_str(), model);
        std::fflush(stdout);
    }
    bios_module_set_progress_callback(print_progress, nullptr);
    char reason[256] = {};
    const CompiledModule* module = bios_module_resolve(bios.c_str(), folder.c_str(), 1, reason, sizeof reason);
    bios_module_set_progress_callback(nullptr, nullptr);
    // The error is written only here; a fallback to the built-in module leaves it untouched.
    if (!module) *error = "no BIOS module for " + bios.string() + ": " + reason;
    return module;
}
