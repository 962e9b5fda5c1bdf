/*
 * Samples where the guest is as its clock advances. Initialization reads the period and hands the
 * clock a callback, which appends one sample per call to a ring in mapped memory. The running
 * count numbers the samples and, masked, picks the slot, so readers derive from it which samples
 * are still held.
 */
#include "diag/rings/gcp.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/cpu_state.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_output.h"
#include "diag/rings/dbg_phase.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/memory.h"
#include "shell/frame/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

u32 dbg_current_fn = 0;

namespace {

struct GcpRing {
    GcpSample slot[DBG_GCP_CAPACITY];
    u64 count;
    u32 period;
};
GcpRing& g = psx_map_zeroed_object<GcpRing>("the cycle-profile ring");

}  // namespace

u32 dbg_gcp_init() {
    u32 period = DBG_GCP_DEFAULT_PERIOD;
    if (const auto raw = env_raw("PSX_GCP_PERIOD"); raw && !raw->empty()) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(raw->c_str(), &end, 0);
        // Base 0 also accepts hexadecimal, so "0x1000" means 4096. Text without a number gives 0,
        // as does a leading minus, which strtoull would turn into a huge value; anything above 32
        // bits is capped.
        period = end == raw->c_str() || raw->front() == '-' ? 0 : v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v);
    }
    g.period = period;
    clock_sampler = dbg_gcp_sample;
    clock_sampler_period = period;
    return period;
}

void dbg_gcp_sample(u64 cycle, u32 weight) {
    const CpuContext* ctx = dbg_cpu_context();
    // Register 31 is the MIPS return address; without a CPU context it is recorded as 0.
    g.slot[g.count & (DBG_GCP_CAPACITY - 1)] =
        GcpSample{cycle, static_cast<u32>(frame_counter), current_func, dbg_current_fn, ctx ? ctx->gpr[31] : 0,
                  overlay_current_native_pc(), last_func_addr, weight, static_cast<u8>(cpu_exec_phase),
                  static_cast<u8>(cpu_in_exception() ? 1 : 0)};
    ++g.count;
}

u32 dbg_gcp_period() { return g.period; }
u64 dbg_gcp_count() { return g.count; }
u64 dbg_gcp_capacity() { return DBG_GCP_CAPACITY; }
u64 dbg_gcp_oldest() { return g.count > DBG_GCP_CAPACITY ? g.count - DBG_GCP_CAPACITY : 0; }

int dbg_gcp_read(u64 n, GcpSample* out) {
    // With a count of 600000, samples 75712 to 599999 are held. The first test also keeps the
    // subtraction from wrapping.
    if (n >= g.count || g.count - n > DBG_GCP_CAPACITY) return 0;
    *out = g.slot[n & (DBG_GCP_CAPACITY - 1)];
    return 1;
}

int dbg_gcp_write_csv(const char* path, u64 frame_lo, u64 frame_hi, u64* rows, u64* weight_sum) {
    DbgOutputFile out;
    if (!dbg_output_open(path, &out)) return 0;
    std::fputs("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", out.file);
    u64 n_rows = 0, weight = 0;
    for (u64 n = dbg_gcp_oldest(); n < g.count; ++n) {
        const GcpSample& s = g.slot[n & (DBG_GCP_CAPACITY - 1)];
        if (s.frame < frame_lo || s.frame > frame_hi) continue;
        std::fprintf(out.file, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", static_cast<unsigned long long>(n),
                     static_cast<unsigned long long>(s.cycle), s.frame, s.weight, s.phase, s.flags, s.block, s.fn, s.ra,
                     s.native, s.disp);
        ++n_rows;
        weight += s.weight;
    }
    // The row count and weight sum reach the caller only after the commit succeeds.
    if (!dbg_output_commit(&out)) return 0;
    if (rows) *rows = n_rows;
    if (weight_sum) *weight_sum = weight;
    return 1;
}

// The period and the installed callback stay, so sampling goes on from number 0.
void dbg_gcp_reset() { g.count = 0; }
