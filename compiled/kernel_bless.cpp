/*
 * Decides whether a compiled kernel function still matches the guest's RAM copy, comparing that
 * copy with the ROM and remembering one verdict per kernel entry. The first query configures the
 * window, ROM offset and patch ranges from the selected image. Later queries search the entry
 * table and compare bytes only where no verdict is held. A reported store that overlaps the window
 * drops the verdicts, so the next query compares afresh. Loading a BIOS resets memory and this
 * state before filling the ROM.
 */
#include "compiled/kernel_bless.h"

#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "modules/bios_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

KernelBlessWindow mem_kernel_bless_window;

namespace {

KernelBlessWindow& win = mem_kernel_bless_window;

// Verdicts are indexed by position in the kernel entry table; configure disables the check for a
// table with more entries than this.
constexpr u32 kVerdictSlots = 4096;
constexpr u8 kUnknown = 0;
constexpr u8 kBlessed = 1;
constexpr u8 kChanged = 2;

struct KernelBless {
    int state = -1;  // -1 not configured, 0 disabled, 1 enabled
    u32 rom_offset = 0;
    const KernelPatchRange* ranges = nullptr;
    u32 range_count = 0;
    u8 verdict[kVerdictSlots] = {};
    u64 blessed_answers = 0;
    u64 fresh_checks = 0;
    u64 forgotten = 0;
    u64 skips = 0;
};

KernelBless kb;
u32 g_word_sum = 0;

void configure() {
    u32 count = 0;
    bios_backend_kernel_entries(&count);
    const psx_bios_image& img = bios_backend_selected_image();
    kb.state = env_rule_apply(EnvRule::DefaultOn, env_read_uncached("PSX_KERNEL_BLESS")) && count <= kVerdictSlots;
    win.start = img.kbless_ram_lo;
    win.length = img.kbless_ram_hi - img.kbless_ram_lo;
    kb.rom_offset = img.kbless_rom_off;
    kb.ranges = bios_backend_patch_ranges(&kb.range_count);
    if (!kb.ranges || !env_rule_apply(EnvRule::DefaultOn, env_read_uncached("PSX_KERNEL_PATCH_RANGES"))) {
        // Without ranges the whole function is compared, so a patched one counts as changed.
        kb.ranges = nullptr;
        kb.range_count = 0;
    }
    // Must come before the ROM bound test: with the end below the start, win.length has wrapped to
    // a huge value and would end the program there.
    if (img.kbless_ram_hi <= img.kbless_ram_lo) {
        kb.state = 0;
        return;
    }
    if (static_cast<u64>(kb.rom_offset) + win.length > MEM_ROM_SIZE) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     kb.rom_offset, win.length, MEM_ROM_SIZE);
        std::exit(1);
    }
}

// Maps RAM to ROM by distance from the window start: with ws 0x500 and ro 0x10000, RAM 0x600 is
// compared with ROM 0x10100.
bool differs(const u8* ram, const u8* rom, u32 ws, u32 ro, u32 from, u32 to) {
    return std::memcmp(ram + from, rom + ro + (from - ws), to - from) != 0;
}

}  // namespace

extern "C" int mem_kernel_blessed(u32 a) {
    if (kb.state < 0) configure();
    if (kb.state == 0) return 0;
    if (a - win.start >= win.length) return 0;
    u32 count = 0;
    const KernelEntry* entries = bios_backend_kernel_entries(&count);
    if (!entries) return 0;
    // The search needs entries in ascending order of address; on a hit mid is also the verdict's
    // index.
    u32 lo = 0, hi = count, mid = 0;
    bool found = false;
    while (lo < hi) {
        mid = (lo + hi) / 2;
        if (entries[mid].entry < a) {
            lo = mid + 1;
        } else {
            hi = mid;
            if (entries[mid].entry == a) {
                found = true;
                break;
            }
        }
    }
    if (!found) return 0;
    // A changed verdict is kept like a blessed one, so the bytes are not compared again until the
    // verdicts are dropped.
    if (kb.verdict[mid] == kChanged) return 0;
    if (kb.verdict[mid] == kBlessed) {
        ++kb.blessed_answers;
        return 1;
    }
    ++kb.fresh_checks;
    const KernelEntry& e = entries[mid];
    // A function outside the window cannot be compared: treat it as changed.
    const bool inside = e.start >= win.start && e.end <= win.start + win.length;
    if (!inside || mem_kernel_entry_changed(kb.ranges, kb.range_count, mem_ram_base(), mem_rom_base(),
                                            win.start, kb.rom_offset, e.start, e.end, &kb.skips)) {
        kb.verdict[mid] = kChanged;
        return 0;
    }
    kb.verdict[mid] = kBlessed;
    ++kb.blessed_answers;
    return 1;
}

// Compares the gaps between patch ranges, which must be in ascending order. For [0x500, 0x540)
// with a range [0x510, 0x518) it compares 0x500 to 0x510, then 0x518 to 0x540. An empty function
// counts as unchanged.
int mem_kernel_entry_changed(const KernelPatchRange* ranges, u32 n, const u8* ram, const u8* rom, u32 ws,
                             u32 ro, u32 s, u32 e, u64* skips) {
    if (s >= e) return 0;
    u32 pos = s;
    for (u32 i = 0; i < n && pos < e; ++i) {
        const u32 rs = ranges[i].start, re = ranges[i].end;
        if (pos >= re) continue;
        if (rs >= e) break;
        if (pos < rs && differs(ram, rom, ws, ro, pos, rs)) return 1;
        if (skips) ++*skips;
        pos = re < e ? re : e;
    }
    return pos < e && differs(ram, rom, ws, ro, pos, e) ? 1 : 0;
}

void mem_kernel_bless_invalidate(u32 a, u32 n) {
    // The window first: most stores to the kernel's area (the exception
    // handler's register saves among them) are to its variables and stacks,
    // outside the code. Unconfigured, the window is empty.
    const u64 end = static_cast<u64>(a) + n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u64>(a) + n;
    if (n == 0 || end <= win.start || a >= static_cast<u64>(win.start) + win.length) return;
    if (kb.state != 1) return;
    u32 count = 0;
    bios_backend_kernel_entries(&count);
    if (count == 0 || count > kVerdictSlots) return;
    // Every verdict goes, not just those of the functions the store touched.
    for (u32 i = 0; i < count; ++i)
        if (kb.verdict[i]) {
            kb.verdict[i] = kUnknown;
            ++kb.forgotten;
        }
}

void mem_kernel_verdicts_clear() { std::memset(kb.verdict, 0, sizeof kb.verdict); }

void mem_kernel_bless_reset() {
    // State returns to -1, so the next mem_kernel_blessed call configures again from the image
    // selected by then.
    kb = KernelBless{};
    mem_kernel_bless_window = KernelBlessWindow{};
}

int mem_is_kernel_patch_end(u32 address) {
    for (u32 i = 0; i < kb.range_count; ++i)
        if (kb.ranges[i].end == address) return 1;
    return 0;
}

void mem_kernel_bless_stats(KernelBlessStats* out) {
    u32 count = 0;
    bios_backend_kernel_entries(&count);
    *out = KernelBlessStats{};
    out->entry_count = count;
    // The table may be larger than the verdict array when the check is disabled, so the tally
    // stops at the array's end.
    const u32 n = count < kVerdictSlots ? count : kVerdictSlots;
    for (u32 i = 0; i < n; ++i) {
        out->verdicts_blessed += kb.verdict[i] == kBlessed;
        out->verdicts_changed += kb.verdict[i] == kChanged;
    }
    out->blessed_answers = kb.blessed_answers;
    out->fresh_checks = kb.fresh_checks;
    out->forgotten = kb.forgotten;
    out->patch_ranges = kb.range_count;
    out->patch_skips = kb.skips;
}

void mem_load_bios(const char* path) {
    mem_reset();
    mem_kernel_bless_reset();
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
        std::exit(1);
    }
    const size_t got = std::fread(mem_rom_base(), 1, MEM_ROM_SIZE, f);
    std::fclose(f);
    if (got < MEM_ROM_SIZE) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, got,
                     static_cast<int>(MEM_ROM_SIZE));
        std::exit(1);
    }
    // Words are assembled from bytes as little-endian, whatever the host's order, and the sum
    // wraps at 32 bits.
    u32 sum = 0;
    const u8* rom = mem_rom_base();
    for (u32 i = 0; i < MEM_ROM_SIZE; i += 4)
        sum += static_cast<u32>(rom[i]) | static_cast<u32>(rom[i + 1]) << 8 | static_cast<u32>(rom[i + 2]) << 16 |
               static_cast<u32>(rom[i + 3]) << 24;
    g_word_sum = sum;
}

u32 mem_bios_word_sum() { return g_word_sum; }
