// The overlay module cache: one directory per toolchain flavor under the
// cache root, game id and platform, named by the code generator's version and
// hash, the configuration hash and the layout version; KUSEG and KSEG1 code in
// two segment subdirectories. The loader only reads it, apart from the ABI
// stamp of a directory whose modules all passed the version check.
#include "modules/overlay/overlay_state.h"

#include "config/env_switch.h"
#include "platform/dynlib.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using namespace overlay_detail;

namespace {

// The length of DYNLIB_SUFFIX must match this constant, because the listing and the name parser
// both step back this many characters from the end of a name before comparing it.
constexpr size_t kSuffixLen = 3;  // ".so"

// The names a "*_*.so" listing of dir gives, in listing order; none when the
// directory is missing.
std::vector<std::string> list_modules(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // Errors go into ec instead of being thrown. A missing directory leaves ec set, so the loop is
    // not entered and the result is empty; an error while advancing ends the listing with the
    // names found so far.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > kSuffixLen && name.compare(name.size() - kSuffixLen, kSuffixLen, DYNLIB_SUFFIX) == 0 &&
            name.find('_') != std::string::npos)
            names.push_back(name);
    }
    // Directory order is up to the file system; sorting gives a fixed order, so the same files are
    // indexed in the same sequence on each run.
    std::sort(names.begin(), names.end());
    return names;
}

// Modification time in 100 ns units: 2 s and 500 ns give 2 * 10000000 + 5 = 20000005. A file that
// cannot be examined answers 0.
u64 write_time_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<u64>(st.st_mtim.tv_sec) * 10000000u + static_cast<u64>(st.st_mtim.tv_nsec) / 100u;
}

// The last path component must keep the same format as `expected` in
// overlay_cache_hash_mismatch_check, or the check would report the very directory that is being
// read.
std::string flavor_dir(const char* toolchain) {
    const Settings& s = loader().set;
    char buf[1200];
    std::snprintf(buf, sizeof buf, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s.root, s.game, toolchain,
                  overlay_arch_tag(), OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, s.config_hash,
                  OVERLAY_CACHE_LAYOUT);
    return buf;
}

bool inventory_on() {
    const auto v = env_read_uncached("PSX_OVERLAY_CACHE_INVENTORY");  // read at each scan
    // Unset, empty or any value starting with '0' leaves the listing off.
    return v && !v->empty() && (*v)[0] != '0';
}

}  // namespace

const char* overlay_arch_tag() { return DYNLIB_ARCH_TAG; }

// Takes two name forms: 8 + 1 + 8 + 3 = 20 characters, or 29 with a further '_' and eight hex
// digits. "80010000_1A2B3C4D.so" gives base 0x80010000 and word 0x1A2B3C4D. The third number is
// only checked for form, not returned, and the outputs stay untouched when the name is refused.
bool overlay_dll_name_parse(const char* name, u32* region_base, u32* name_word) {
    const size_t n = std::strlen(name);
    // Testing the length first keeps the fixed positions 8 and 17 below inside the string.
    if (n != 20 && n != 29) return false;
    if (name[8] != '_' || std::strcmp(name + n - kSuffixLen, DYNLIB_SUFFIX) != 0) return false;
    u32 a, b, c;
    if (!parse_hex8(name, &a) || !parse_hex8(name + 9, &b)) return false;
    if (n == 29 && (name[17] != '_' || !parse_hex8(name + 18, &c))) return false;
    *region_base = a;
    *name_word = b;
    return true;
}

// Only the folder directly holding the module counts, in any letter case: "x/seg-kseg1/a.so" gives
// 0xA0000000, "x/seg-kuseg/a.so" gives 0. Any other folder, or a path without one, gives
// 0x80000000.
u32 overlay_dir_segment(const std::string& module_path) {
    const size_t slash = module_path.rfind('/');
    if (slash == std::string::npos) return 0x80000000u;
    // With the slash at position 0, slash - 1 would wrap to npos and rfind would search the whole
    // path again, so that case is split off.
    const size_t prev = slash == 0 ? std::string::npos : module_path.rfind('/', slash - 1);
    const std::string dir = module_path.substr(prev == std::string::npos ? 0 : prev + 1,
                                               slash - (prev == std::string::npos ? 0 : prev + 1));
    if (dir.size() != 9) return 0x80000000u;
    std::string lower = dir;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "seg-kuseg") return 0;
    if (lower == "seg-kseg1") return 0xA0000000u;
    return 0x80000000u;
}

// The marker file takes the manifest's path with its last seven characters replaced by
// ".resident". Its presence is not enough: the mark text must lie complete within the first 255
// bytes.
bool overlay_resident_marker(const char* module_path) {
    const std::string marker = overlay_manifest_path(module_path);
    if (marker.empty()) return false;
    const std::string path = marker.substr(0, marker.size() - 7) + ".resident";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, 255, f);
    std::fclose(f);
    static const char kMark[] = "kelvane bios resident shard v1";
    // The - 1 leaves the terminating zero out of the pattern, so the text may be followed by
    // anything.
    return std::search(buf, buf + n, kMark, kMark + sizeof kMark - 1) != buf + n;
}

// Adds to the index without clearing it, so a repeated scan picks up new files only. Names that do
// not parse are passed over, and a full index ends the work on this directory.
void overlay_cache_index_dir(const std::string& dir, u8 flavor) {
    Loader& l = loader();
    for (const std::string& name : list_modules(dir)) {
        u32 base, word;
        if (!overlay_dll_name_parse(name.c_str(), &base, &word)) continue;
        if (l.cache_count >= OVERLAY_CACHE_IDX_CAP) {
            overlay_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their "
                                "regions will run interpreted. Raise CACHE_IDX_CAP.",
                                OVERLAY_CACHE_IDX_CAP, dir.c_str());
            return;
        }
        const std::string path = dir + "/" + name;
        // A path already indexed keeps its present entry. The length test has to come before the
        // memcpy below, which copies the terminating zero too.
        if (path.size() > OVERLAY_PATH_MAX || cache_find(path.c_str()) >= 0) continue;
        OverlayCacheEntry& e = l.cache[l.cache_count];
        e = OverlayCacheEntry{};
        e.region_base = base;
        e.name_word = word;
        e.segment = overlay_dir_segment(path);
        e.write_time = write_time_of(path);
        e.flavor = flavor;
        e.loaded_list_seen = -1;
        std::memcpy(e.path, path.c_str(), path.size() + 1);
        e.resident = overlay_resident_marker(e.path) ? 1 : 0;
        // The count moves only once the entry is filled in.
        ++l.cache_count;
    }
}

// Opens each module and compares its reported ABI number with this build's. A mismatch, a missing
// symbol or a failed open takes the module out of the index; the file itself stays. The ABI number
// is part of the stamp's name, so a build with another number checks the directory again.
void overlay_abi_preflight(const std::string& dir) {
    char stamp[1300];
    std::snprintf(stamp, sizeof stamp, "%s/.abi_%08x.ok", dir.c_str(), OVERLAY_MODULE_ABI);
    std::error_code ec;
    if (fs::exists(stamp, ec)) return;
    Loader& l = loader();
    int kept = 0, rejected = 0;
    for (const std::string& name : list_modules(dir)) {
        const size_t n = name.size();
        if (!((n == 20 && name[8] == '_') || (n == 29 && name[8] == '_' && name[17] == '_'))) continue;
        const std::string path = dir + "/" + name;
        bool ok = false;
        if (DynlibHandle* h = dynlib_open(path.c_str(), nullptr)) {
            auto abi = reinterpret_cast<u32 (*)()>(dynlib_symbol(h, "overlay_abi"));
            ok = abi && abi() == OVERLAY_MODULE_ABI;
            dynlib_close(h);
        }
        if (ok) {
            ++kept;
            continue;
        }
        ++rejected;
        const int i = cache_find(path.c_str());
        if (i >= 0) {
            // The last entry fills the gap, so removal changes the index order and the position of
            // that entry.
            l.cache[i] = l.cache[l.cache_count - 1];
            --l.cache_count;
        }
    }
    // One rejected module is enough to withhold the stamp, so the next scan checks the whole
    // directory again.
    if (rejected) {
        overlay_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir.c_str());
        return;
    }
    std::ofstream(stamp, std::ios::binary | std::ios::trunc);  // a missing directory is not stamped
}

void overlay_cache_scan_flavor(const char* toolchain, u8 flavor) {
    const std::string base = flavor_dir(toolchain);
    for (const char* sub : {"", "seg-kuseg", "seg-kseg1"}) {
        const std::string dir = *sub ? base + "/" + sub : base;
        // Indexing comes first because the preflight removes rejected modules from the index; the
        // other way round they would be added after their rejection.
        overlay_cache_index_dir(dir, flavor);
        overlay_abi_preflight(dir);
    }
}

// Looks beside the expected directory for other "cg" directories that hold modules, and logs one
// message for each. It explains an empty index and changes nothing.
void overlay_cache_hash_mismatch_check(const char* toolchain) {
    const Settings& s = loader().set;
    char parent[1100], expected[64];
    std::snprintf(parent, sizeof parent, "%s/%s/%s/%s", s.root, s.game, toolchain, overlay_arch_tag());
    std::snprintf(expected, sizeof expected, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH,
                  s.config_hash, OVERLAY_CACHE_LAYOUT);
    std::error_code ec;
    std::vector<std::string> dirs;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("cg", 0) == 0 && name != expected) dirs.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& name : dirs) {
        if (list_modules(std::string(parent) + "/" + name).empty()) continue;
        overlay_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. "
                            "The autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads "
                            "-> ALL overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's "
                            "--recompiler/--runtime-include to match THIS build's framework.",
                            toolchain, expected, toolchain, name.c_str());
    }
}

void overlay_cache_scan() {
    Loader& l = loader();
    overlay_cache_scan_flavor("gcc", OVERLAY_FLAVOR_GCC);
    overlay_cache_scan_flavor("tcc", OVERLAY_FLAVOR_TCC);
    // Markers are read again for all entries, as one may have appeared or gone since an older
    // entry was indexed.
    for (int i = 0; i < l.cache_count; ++i) l.cache[i].resident = overlay_resident_marker(l.cache[i].path) ? 1 : 0;
    overlay_manifest_index();
    // Sibling directories matter only when neither flavor gave a module.
    if (l.cache_count == 0) {
        overlay_cache_hash_mismatch_check("gcc");
        overlay_cache_hash_mismatch_check("tcc");
    }
    if (!inventory_on()) return;
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", l.cache_count,
                 overlay_arch_tag());
    for (int i = 0; i < l.cache_count; ++i) {
        const OverlayCacheEntry& e = l.cache[i];
        const char* slash = std::strrchr(e.path, '/');
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : e.path,
                     e.region_base, e.indexed_functions, e.resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
}

int overlay_cache_count() { return loader().cache_count; }
// The pointer leads into the index itself, and a later scan may put another entry in the same
// slot. An index out of range answers null.
const OverlayCacheEntry* overlay_cache_entry(int i) {
    return i >= 0 && i < loader().cache_count ? &loader().cache[i] : nullptr;
}

namespace overlay_detail {

// Needs exactly eight hex digits, without a prefix, and ignores what follows them. A shorter
// string stops at its terminating zero, which is no digit, so nothing past it is read. On failure
// *out is not written.
bool parse_hex8(const char* s, u32* out) {
    u32 v = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v << 4 | static_cast<u32>(d);
    }
    *out = v;
    return true;
}

// Compares the spelling of the path, so two spellings of one file count as different entries.
int cache_find(const char* path) {
    const Loader& l = loader();
    for (int i = 0; i < l.cache_count; ++i)
        if (std::strcmp(l.cache[i].path, path) == 0) return i;
    return -1;
}

}  // namespace overlay_detail
