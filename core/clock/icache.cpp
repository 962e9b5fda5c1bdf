#include "core/clock/icache.h"

#include "compiled/runtime_cells.h"
#include "compiled/service_trace.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/insn_timing.h"
#include "core/interp/lockstep.h"
#include "core/snapshot_io.h"

#include <cstring>

namespace {

constexpr u32 kInvalidAtStart = 1;
constexpr u32 kIcacheEnableBit = 1u << 11;
constexpr u32 kTagTestBit = 1u << 2;

const EnvFlag kIcacheSwitch{"PSX_ICACHE", EnvRule::DefaultOn};

struct alignas(16) IcacheState {
    u32 tags[CPU_ICACHE_WORDS];
    u32 saved[CPU_ICACHE_WORDS];
    u32 backup[CPU_ICACHE_WORDS];
    int shadow = 0;  // 0 normal, 1 saved, 2 swapped
};

IcacheState ic = [] {
    IcacheState s{};
    for (u32& t : s.tags) t = kInvalidAtStart;
    return s;
}();

bool switch_on() {
    if (cpu_icache_switch < 0) {
        cpu_icache_switch = kIcacheSwitch.on() ? 1 : 0;
        clock_direct_refresh();
    }
    return cpu_icache_switch != 0;
}

// An invalid entry holds the line address with 4w + 2: bit 1 never matches a pc.
constexpr u32 invalid_tag(u32 line_address, u32 w) { return line_address | (4 * w + 2); }

bool lockstep_holds_cache() { return lockstep_active && ic.shadow != 2; }

// Tag offsets from the line address by the word fetched: the words from it
// on are valid, the ones before it hold their invalid tag.
alignas(16) constexpr u32 kLineFill[4][4] = {
    {0, 4, 8, 12},
    {2, 4, 8, 12},
    {2, 6, 8, 12},
    {2, 6, 10, 12},
};
static_assert(invalid_tag(0, 1) == 6 && invalid_tag(0, 2) == 10, "an invalid tag is the line address plus 4w + 2");

// The refill of pc's line.
inline void fill_line(u32 pc) {
    u32* line = ic.tags + ((pc & 0xFF0u) >> 2);
    const u32* add = kLineFill[(pc >> 2) & 3u];
    const u32 line_address = pc & ~0xFu;
    for (u32 w = 0; w < 4; ++w) line[w] = line_address + add[w];
}

}  // namespace

extern "C" {
int cpu_icache_switch = -1;
int cpu_icache_kseg1_tags = 0;
}

namespace {
constexpr u32 kKseg1 = 0xA0000000u;
void note_kseg1_tags() {
    for (u32 t : ic.tags)
        if (t >= kKseg1) cpu_icache_kseg1_tags = 1;
}
}  // namespace

void cpu_icache_fetch(CpuContext* ctx, u32 pc) {
    if (lockstep_holds_cache() || !switch_on()) return;
    const u32 index = (pc & 0xFFCu) >> 2;
    if (ic.tags[index] == pc) return;
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    u32 cost = 4;
    if (pc <= 0x9FFFFFFFu) {
        fill_line(pc);
        cost = 7 - ((pc >> 2) & 3u);
    }
    const u64 scaled = cpu_scale_latency(cost);
    if (scaled == 0) return;
    clock_add_batched(static_cast<u32>(scaled));
}

namespace {

// The fetch under any mode of its own: tracing, the switch unread or off,
// lockstep, a clock ratio, conservative stepping, or an uncached word.
[[gnu::noinline]] void fetch_slow(CpuContext* ctx, u32 pc) {
    SERVICE_NOTE("cpu_fetch", 1, pc, 0, 0, 0, 0);
    if (ic.tags[(pc & 0xFFCu) >> 2] == pc && cpu_icache_switch > 0) return;
    cpu_icache_fetch(ctx, pc);
}

}  // namespace

// The common fetch: a cached word with the switch on and nothing tracing,
// stepping, scaling or holding the cache (the veto holds the trace, the ratio,
// conservative stepping, lockstep and the switch). A miss fills the line and
// commits the batch with the refill's cycles in the clock's own steps.
void cpu_fetch(CpuContext* ctx, u32 pc) {
    const u32 modes = clock_direct_veto | static_cast<u32>(pc > 0x9FFFFFFFu);
    if (__builtin_expect(modes != 0, 0)) return fetch_slow(ctx, pc);
    if (ic.tags[(pc & 0xFFCu) >> 2] == pc) return;
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    fill_line(pc);
    clock_add_folded(7 - ((pc >> 2) & 3u));
}

const u32* cpu_icache_tags() { return ic.tags; }

void cpu_icache_init() {
    cpu_icache_switch = kIcacheSwitch.on() ? 1 : 0;
    clock_direct_refresh();
    for (u32& t : ic.tags) t = kInvalidAtStart;
    ic.shadow = 0;
    cpu_icache_kseg1_tags = 0;
}

int cpu_icache_enabled() { return switch_on() ? 1 : 0; }

void cpu_icache_isolated_write(u32 cache_control, u32 address, u32 value) {
    if (lockstep_holds_cache()) return;
    if ((cache_control & 7u) == 0) return;
    if (!(cache_control & kIcacheEnableBit) || !switch_on()) return;
    const u32 line_address = address & ~0xFu;
    const u32 valid = (cache_control & kTagTestBit) ? value << (8 * (address & 3u)) : 0;
    const u32 line = (address >> 4) & 0xFFu;
    for (u32 w = 0; w < 4; ++w)
        ic.tags[4 * line + w] = ((valid >> w) & 1u) ? line_address + 4 * w : invalid_tag(line_address, w);
    if (line_address >= kKseg1 && (valid & 0xFu)) cpu_icache_kseg1_tags = 1;
}

int cpu_icache_save() {
    if (ic.shadow != 0) return 0;
    std::memcpy(ic.saved, ic.tags, sizeof ic.tags);
    ic.shadow = 1;
    return 1;
}

int cpu_icache_swap() {
    if (ic.shadow != 1) return 0;
    std::memcpy(ic.backup, ic.tags, sizeof ic.tags);
    std::memcpy(ic.tags, ic.saved, sizeof ic.tags);
    ic.shadow = 2;
    return 1;
}

void cpu_icache_restore() {
    if (ic.shadow != 2) return;
    std::memcpy(ic.tags, ic.backup, sizeof ic.tags);
    ic.shadow = 0;
}

void cpu_icache_abandon() {
    if (ic.shadow == 2) std::memcpy(ic.tags, ic.backup, sizeof ic.tags);
    ic.shadow = 0;
}

void cpu_icache_state_save(u8* out) {
    snap::Writer w(out);
    for (u32& t : ic.tags) w.u32v(t);
}

bool cpu_icache_state_load(const u8* in, u32 size) {
    if (!in || size != CPU_ICACHE_SECTION_SIZE) return false;
    snap::Reader r(in);
    for (u32& t : ic.tags) r.u32v(t);
    note_kseg1_tags();
    return true;
}
