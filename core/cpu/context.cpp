#include "core/cpu/context.h"

#include "core/cpu/safe_point_cells.h"
#include "core/memory/bus.h"
#include "core/snapshot_io.h"

#include <cstring>

namespace {

bool g_timing_applied = false;

// The register block: gpr, pc, hi, lo, cop0, gte_data, gte_ctrl.
template <class IO>
void cpu_block_fields(IO& io, CpuContext& c) {
    for (u32& r : c.gpr) io.u32v(r);
    io.u32v(c.pc);
    io.u32v(c.hi);
    io.u32v(c.lo);
    for (u32& r : c.cop0) io.u32v(r);
    for (u32& r : c.gte_data) io.u32v(r);
    for (u32& r : c.gte_ctrl) io.u32v(r);
}

// A ready cycle is stored as its distance ahead of the counter (0 when past).
struct TimingImage {
    u32 gte_ahead;
    u32 muldiv_ahead;
};

template <class IO>
void cpu_timing_fields(IO& io, CpuContext& c, TimingImage& t) {
    io.u32v(t.gte_ahead);
    io.u32v(t.muldiv_ahead);
    io.bytes(c.load_absorb, sizeof c.load_absorb);
    io.u8v(c.load_absorb_index);
    io.u8v(c.load_fudge);
    io.u8v(c.load_pending_reg);
    io.u32v(c.load_pending_absorb);
}

u32 ahead_of_counter(u64 ready) {
    const u64 now = guest_clock.cycles;
    return ready > now ? static_cast<u32>(ready - now) : 0;
}

constexpr u32 timing_size() {
    return 4 + 4 + 33 + 1 + 1 + 1 + 4;
}
static_assert(timing_size() == CPU_TIMING_SECTION_SIZE);

}  // namespace

void cpu_context_bind_memory(CpuContext* ctx) {
    ctx->mem.read32 = mem_read32;
    ctx->mem.write32 = mem_write32;
    ctx->mem.read16 = mem_read16;
    ctx->mem.write16 = mem_write16;
    ctx->mem.read8 = mem_read8;
    ctx->mem.write8 = mem_write8;
}

void cpu_context_init(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->load_pending_reg = CPU_NO_REG;
    cpu_context_bind_memory(ctx);
}

void cpu_context_set_reset_vector(CpuContext* ctx) {
    ctx->pc = CPU_RESET_VECTOR;
    ctx->cop0[CPU_COP0_SR] = CPU_RESET_SR;
}

// LZCR as the GTE computes it from LZCS: the number of leading bits equal to
// the sign bit (32 for 0 and -1).
u32 cpu_lzcr_of(u32 lzcs) {
    const u32 v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    return v == 0 ? 32u : static_cast<u32>(__builtin_clz(v));
}

void cpu_save_state(CpuContext* ctx, u8* out) {
    // The block is written as the registers read back: LZCR follows LZCS.
    CpuContext copy = *ctx;
    copy.gte_data[31] = cpu_lzcr_of(copy.gte_data[30]);
    snap::Writer w(out);
    cpu_block_fields(w, copy);
}

bool cpu_load_state(CpuContext* ctx, const u8* in, u32 size) {
    if (!in || size != CPU_SECTION_SIZE) return false;
    snap::Reader r(in);
    cpu_block_fields(r, *ctx);
    safe_point_attention_force();
    return true;
}

void cpu_timing_save(CpuContext* ctx, u8* out) {
    TimingImage t{ahead_of_counter(ctx->gte_ready_cycle), ahead_of_counter(ctx->muldiv_ready_cycle)};
    snap::Writer w(out);
    cpu_timing_fields(w, *ctx, t);
}

namespace {

// Reads a section into a copy and checks the register numbers.
bool decode_timing(const u8* in, u32 size, CpuContext& copy, TimingImage& t) {
    if (!in || size != CPU_TIMING_SECTION_SIZE) return false;
    snap::Reader r(in);
    cpu_timing_fields(r, copy, t);
    return copy.load_pending_reg <= CPU_NO_REG && copy.load_absorb_index <= CPU_NO_REG &&
           copy.load_fudge <= CPU_NO_REG;
}

}  // namespace

bool cpu_timing_check(const u8* in, u32 size) {
    CpuContext copy{};
    TimingImage t{};
    return decode_timing(in, size, copy, t);
}

bool cpu_timing_load(CpuContext* ctx, const u8* in, u32 size) {
    // Read into a copy first so an out-of-range byte leaves the context untouched.
    CpuContext copy = *ctx;
    TimingImage t{};
    if (!decode_timing(in, size, copy, t)) return false;
    std::memcpy(ctx->load_absorb, copy.load_absorb, sizeof ctx->load_absorb);
    ctx->load_absorb_index = copy.load_absorb_index;
    ctx->load_fudge = copy.load_fudge;
    ctx->load_pending_reg = copy.load_pending_reg;
    ctx->load_pending_absorb = copy.load_pending_absorb;
    ctx->gte_ready_cycle = guest_clock.cycles + t.gte_ahead;
    ctx->muldiv_ready_cycle = guest_clock.cycles + t.muldiv_ahead;
    g_timing_applied = true;
    return true;
}

bool cpu_timing_take_applied_flag() {
    const bool applied = g_timing_applied;
    g_timing_applied = false;
    return applied;
}
