// Resolving the player's BIOS file to a module: the shipped profiles, the
// module cache below the executable's folder, and the order of registry,
// cache and one-time build.
#include "modules/bios_module.h"

#include "core/hash/hash.h"
#include "kelvane/abi.h"
#include "modules/bios_backend.h"
#include "modules/bios_module_build.h"
#include "modules/bios_module_load.h"
#include "platform/dynlib.h"

#include <cstdio>
#include <cstring>
#include <vector>

// The first name goes into file names and to the builder, the second is the one shown as the
// model.
const BiosShippedProfile bios_shipped_profiles[BIOS_SHIPPED_PROFILE_COUNT] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, BIOS_MODULE_IMAGE_SIZE},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, BIOS_MODULE_IMAGE_SIZE},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, BIOS_MODULE_IMAGE_SIZE},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, BIOS_MODULE_IMAGE_SIZE},
};

namespace {

// Upper bound for a file read into memory, checked before the buffer is allocated.
constexpr u32 kMaxImageBytes = 8u * 1024 * 1024;
constexpr size_t kCachePathMax = 1400;
// This and kFlavor are part of the cache folder's name, so changing either makes older cached
// files unreachable instead of loading them.
constexpr int kCacheLayout = 2;
constexpr int kFlavor = 2;

// `profile` points into the `stem` array beside it, so a copy of this struct would still refer to
// the original's text.
struct BiosTestProfile {
    char stem[64];
    BiosShippedProfile profile;
    bool set;
};
BiosTestProfile test_profile{};

}  // namespace

// Clears the old profile first, so a null stem simply removes it. The stem is copied, cut to 63
// characters, and serves as model name too.
void bios_module_set_test_profile(const char* stem, u32 crc32) {
    test_profile = BiosTestProfile{};
    if (!stem) return;
    std::snprintf(test_profile.stem, sizeof test_profile.stem, "%s", stem);
    test_profile.profile = {test_profile.stem, test_profile.stem, crc32, BIOS_MODULE_IMAGE_SIZE};
    test_profile.set = true;
}

const BiosShippedProfile* bios_module_profile_for(u32 crc32, u64 size) {
    if (size != BIOS_MODULE_IMAGE_SIZE) return nullptr;
    // Shipped profiles are searched first, so a test profile with a shipped CRC does not replace
    // the shipped one.
    for (const BiosShippedProfile& p : bios_shipped_profiles)
        if (p.crc32 == crc32) return &p;
    return test_profile.set && test_profile.profile.crc32 == crc32 ? &test_profile.profile : nullptr;
}

const char* bios_known_model_name(u32 crc32, u64 size) {
    const BiosShippedProfile* p = bios_module_profile_for(crc32, size);
    return p ? p->model_name : nullptr;
}

int bios_module_format_cache_path(const char* root, const char* stem, u32 crc32, char* out, size_t size) {
    if (!root || !stem || !out || size == 0) return 0;
    // For stem SCPH1001 and CRC 0x37157331 the file name starts with SCPH1001_37157331, in a
    // folder named bm2_HASH_f2. A new codegen hash therefore selects a new folder.
    const int n = std::snprintf(out, size, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X%s", root, DYNLIB_ARCH_TAG,
                                kCacheLayout, BIOS_MODULE_CODEGEN_HASH, kFlavor, stem, crc32, DYNLIB_SUFFIX);
    // snprintf returns the length it needed, so a result equal to the size already means a cut
    // path. The buffer is emptied so that no partial path gets used.
    if (n < 1 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

// Fails on an empty file, one above 8 MiB or a short read. The outputs are written only on
// success, and either may be null.
int bios_module_read_image(const char* path, u32* crc32_out, u32* size_out) {
    if (!path) return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (length <= 0 || length > static_cast<long>(kMaxImageBytes) || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return 0;
    }
    std::vector<u8> bytes(static_cast<size_t>(length));
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) return 0;
    if (crc32_out) *crc32_out = crc32(bytes.data(), bytes.size());
    if (size_out) *size_out = static_cast<u32>(bytes.size());
    return 1;
}

// Tests only that the file exists; resolving can still reject it when it is loaded.
int bios_module_cache_present(const char* bios_path, const char* root) {
    u32 crc = 0, size = 0;
    if (!bios_module_read_image(bios_path, &crc, &size)) return 0;
    const BiosShippedProfile* p = bios_module_profile_for(crc, size);
    char path[kCachePathMax];
    return p && bios_module_format_cache_path(root, p->stem, crc, path, sizeof path) && bios_module_file_present(path);
}

// The built-in backend is required here as well, because bios_module_resolve refuses to go on
// without one.
int bios_module_toolchain_ready(const char* root) {
    BiosToolchain scratch;
    return bios_backend_first_builtin() && bios_module_probe_toolchain(root, &scratch) ? 1 : 0;
}

const CompiledModule* bios_module_resolve(const char* bios_path, const char* root, int allow_build, char* error,
                                          size_t capacity) {
    auto fail = [&](const char* text) -> const CompiledModule* {
        bios_module_set_reason(error, capacity, text);
        return nullptr;
    };
    if (!bios_backend_first_builtin()) return fail("no bundled backend (setup host)");
    u32 crc = 0, size = 0;
    if (!bios_module_read_image(bios_path, &crc, &size)) return fail("cannot read the BIOS file");
    const BiosShippedProfile* profile = bios_module_profile_for(crc, size);
    if (!profile) return fail("no shipped profile matches this image (size/CRC)");
    // A module that is already registered wins before the disk cache is touched, so a repeated
    // call does not open the library again.
    for (u32 i = 0; i < bios_backend_count(); ++i) {
        const CompiledModule* m = bios_backend_slot(i);
        if (m && m->image && m->image->crc32 == crc && m->image->size == BIOS_MODULE_IMAGE_SIZE) return m;
    }
    char path[kCachePathMax];
    if (!root || !profile->stem || !bios_module_format_cache_path(root, profile->stem, crc, path, sizeof path))
        return fail("cache path too long");
    char why[256];
    if (bios_module_file_present(path)) {
        if (const CompiledModule* m = bios_module_load(path, why, sizeof why)) return m;
        bios_module_log("cached module %s rejected: %s (rebuilding)", path, why);
        // Removed even when building is not allowed, so bios_module_cache_present stops reporting
        // a file that cannot be loaded.
        std::remove(path);
    }
    if (!allow_build) return fail("not built yet");
    BiosToolchain toolchain;
    if (!bios_module_probe_toolchain(root, &toolchain))
        return fail("no overlay toolchain beside the executable (or no compiler)");
    bios_module_make_dirs(path);
    // The builder has written its own reason to `error`, so it is not replaced here.
    if (!bios_module_build(&toolchain, bios_path, profile->stem, path, error, capacity)) return nullptr;
    // A fresh library passes the same checks as a cached one. If rejected, it stays on disk until
    // the next resolve rejects and removes it.
    const CompiledModule* m = bios_module_load(path, why, sizeof why);
    if (!m) {
        // Holds the 31-character prefix plus the up to 255 characters of `why`.
        char text[320];
        std::snprintf(text, sizeof text, "freshly built module rejected: %s", why);
        return fail(text);
    }
    return m;
}
