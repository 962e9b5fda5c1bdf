// Execution of one COP2 command word: the pre-command hook, unpacking into
// the working record, dispatch, the precision hooks, write-back and the
// latency charge.
#include "core/clock/insn_timing.h"
#include "core/gte/gte.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_nclip.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_ops.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "diag/log.h"
#include "modules/datashard/datashard.h"

#include <cstring>

namespace {

using OpFn = void (*)(GteWorkRegs*, const GteCommandBits&);

void op_nclip(GteWorkRegs* r, const GteCommandBits&) { gte_nclip(r); }

// The commands that read the lighting words (light and light colour
// matrices, background and far colours); the others skip unpacking them.
constexpr bool reads_light(u32 op) {
    switch (op) {
    case 0x01: case 0x06: case 0x0C: case 0x28: case 0x2D: case 0x2E: case 0x30: case 0x3D: case 0x3E:
        return false;
    default: return true;
    }
}

struct OpTable {
    OpFn fn[64] = {};
    bool light[64] = {};
    constexpr OpTable() {
        fn[0x01] = gte_op_rtps;
        fn[0x06] = op_nclip;
        fn[0x0C] = gte_op_op;
        fn[0x10] = gte_op_dpcs;
        fn[0x11] = gte_op_intpl;
        fn[0x12] = gte_op_mvmva;
        fn[0x13] = gte_op_ncds;
        fn[0x14] = gte_op_cdp;
        fn[0x16] = gte_op_ncdt;
        fn[0x1B] = gte_op_nccs;
        fn[0x1C] = gte_op_cc;
        fn[0x1E] = gte_op_ncs;
        fn[0x20] = gte_op_nct;
        fn[0x28] = gte_op_sqr;
        fn[0x29] = gte_op_dcpl;
        fn[0x2A] = gte_op_dpct;
        fn[0x2D] = gte_op_avsz3;
        fn[0x2E] = gte_op_avsz4;
        fn[0x30] = gte_op_rtpt;
        fn[0x3D] = gte_op_gpf;
        fn[0x3E] = gte_op_gpl;
        fn[0x3F] = gte_op_ncct;
        for (u32 op = 0; op < 64; ++op) light[op] = reads_light(op);
    }
};
constexpr OpTable kOps;

constexpr u32 kRtps = 0x01;
constexpr u32 kRtpt = 0x30;

struct ExecModule {
    GtePreCommandHook hook = nullptr;
    u64 unknown_commands = 0;
};
ExecModule g;

// Every command except the perspective transforms and NCLIP clears FLAG
// itself here; those three clear it in their own code.
bool clears_own_flag(u32 op) { return op == kRtps || op == kRtpt || op == 0x06; }

// An undefined function number: the hardware runs no arithmetic for it, so
// only FLAG is cleared.
void unknown_command(CpuContext* ctx, u32 command) {
    if (g.unknown_commands++ == 0)
        log_printf(LogStream::Err, LOG_PREFIX_RUNTIME,
                   "GTE command 0x%07X has no defined function (0x%02X); executed as no operation\n",
                   command & 0x1FFFFFFu, command & 0x3Fu);
    ctx->gte_ctrl[31] = 0;
}

}  // namespace

void gte_execute(CpuContext* ctx, u32 command, bool charge) {
    const u32 op = command & 0x3Fu;
    const bool transform = op == kRtps || op == kRtpt;
    const OpFn fn = kOps.fn[op];

    if (!fn) {
        unknown_command(ctx, command);
    } else {
        u32 saved[8];
        bool restore = false;
        if (g.hook && transform) {
            std::memcpy(saved, ctx->gte_ctrl, sizeof saved);
            restore = g.hook(ctx, command) != 0;
        }

        GteWorkRegs r;  // the lighting words only for the commands that read them
        gte_unpack(ctx, &r);
        if (kOps.light[op]) gte_unpack_light(ctx, &r);
        const bool paused = pgxp_paused();
        if (transform && !paused) gpu_ws_note_gameplay_frame(op == kRtps ? 1 : 3);

        const GteCommandBits bits = gte_decode(command);
        if (!clears_own_flag(op)) r.flag = 0;
        fn(&r, bits);
        if (!clears_own_flag(op)) gte_finish_flag(&r);

        pgxp_gte_command_start(op);
        if (transform && !paused && gte_depth_cache_active()) {
            const u32 site = ctx->gpr[31] & 0x1FFFFFFFu;
            if (op == kRtpt) {
                for (int i = 0; i < 3; ++i) gte_geom_record(&r, r.sxy[i], site, &r.v[i]);
            } else {
                gte_geom_record(&r, r.sxy[2], site, &r.v[0]);
            }
        }
        gte_pack(&r, ctx);
        if (restore) std::memcpy(ctx->gte_ctrl, saved, sizeof saved);
    }

    if (charge) gte_wait_and_start(ctx, gte_op_latency(command));
}

void gte_command(CpuContext* ctx, u32 command) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    gte_execute(ctx, command, true);
}

void gte_execute_plain(CpuContext* ctx, u32 command) { gte_execute(ctx, command, false); }

void gte_set_pre_command_hook(GtePreCommandHook hook) { g.hook = hook; }
GtePreCommandHook gte_pre_command_hook() { return g.hook; }

u64 gte_unknown_command_count() { return g.unknown_commands; }

void gte_reset() {
    g = ExecModule{};
    gte_view_reset();
    gte_nclip_reset();
    gte_geom_module_reset();
}
