// The loader tests' scratch cache (see overlay_support.h).
#include "modules/overlay/overlay_support.h"

#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "modules/overlay/overlay_loader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace overlay_support {

std::string fixture(const char* variant, const char* compiler) {
    return std::string(OVERLAY_FIXTURE_DIR) + "/" + variant + "_" + compiler + ".so";
}

// The process id keeps test programs running side by side apart, and the counter keeps the caches
// of one process apart.
ScratchCache::ScratchCache() {
    static int sequence = 0;
    root_ = (fs::current_path() / ("overlay_cache_scratch_" + std::to_string(::getpid()) + "_" +
                                   std::to_string(sequence++)))
                .string();
    // An earlier process with the same id may have left a folder of this name, and its modules
    // would mix with this test's.
    fs::remove_all(root_);
    fs::create_directories(root_);
}

ScratchCache::~ScratchCache() {
    std::error_code ec;
    // The error_code form reports a failed removal instead of throwing. An exception leaving a
    // destructor would end the whole test program.
    fs::remove_all(root_, ec);
}

std::string ScratchCache::dir(const char* toolchain, const char* sub) const {
    std::string d = root_ + "/GAME/" + toolchain + "/linux-x64/cg18_0bea7895_gc00000000_f2";
    if (*sub) d += std::string("/") + sub;
    fs::create_directories(d);
    return d;
}

void ScratchCache::write(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ScratchCache::add(const std::string& dir, const std::string& name, const std::string& module,
                              const std::vector<u32>& entries, std::optional<u64> pair, const char* segment_line) {
    const std::string path = dir + "/" + name;
    fs::copy_file(module, path, fs::copy_options::overwrite_existing);
    std::vector<u32> crcs;
    // The CRCs are taken from RAM as it stands now, so put_code has to run before add.
    for (u32 e : entries) crcs.push_back(code_crc(e));
    // Cuts the three characters of ".so", so 00010000_00000000.so gets 00010000_00000000.ranges
    // beside it. The name must end in ".so".
    write(path.substr(0, path.size() - 3) + ".ranges", manifest_text(entries, crcs, pair, segment_line));
    return path;
}

void put_code(u32 entry, u32 filler) {
    // Keeps the low 21 bits, the offset into 2 MiB of RAM: 0x8001A000 becomes 0x1A000.
    u8* ram = mem_ram_base() + (entry & 0x1FFFFF);
    for (u32 i = 0; i < kFnBytes; i += 4) {
        u32 w = filler;
        if (i == kFnBytes - 8) w = 0x03E00008;  // jr ra
        if (i == kFnBytes - 4) w = 0;           // its delay slot
        std::memcpy(ram + i, &w, 4);
    }
}

u32 code_crc(u32 entry) { return crc32(mem_ram_base() + (entry & 0x1FFFFF), kFnBytes); }

std::string manifest_text(const std::vector<u32>& entries, const std::vector<u32>& crcs, std::optional<u64> pair,
                          const char* segment_line) {
    std::string t = "# kelvane overlay provenance hosted-v1\n";
    // Added as it stands, so the caller's line brings its own newline.
    if (segment_line) t += segment_line;
    char buf[96];
    if (pair) {
        std::snprintf(buf, sizeof buf, "P %llx\n", static_cast<unsigned long long>(*pair));
        t += buf;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        // The F line keeps the entry as given, while the R line moves it to the 0x80000000
        // segment: both 0x8001A000 and 0xA001A000 give "R 8001a000 40". crcs needs one value for
        // each entry, in the same order.
        std::snprintf(buf, sizeof buf, "F %08x %08x\nR %08x %x\n", entries[i], crcs[i],
                      0x80000000u | (entries[i] & 0x1FFFFFFFu), kFnBytes);
        t += buf;
    }
    return t;
}

}  // namespace overlay_support
