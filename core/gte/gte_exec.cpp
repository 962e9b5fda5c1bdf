// Execution of one COP2 command word: the pre-command hook, unpacking into
// the working record, dispatch, the precision hooks, write-back and the
// latency charge.
#include "core/clock/insn_timing.h"
#include "core/gte/gte.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_nclip.h"
#include "core/gte/gte_neighbours.h"
#include "core/gte/gte_ops.h"
#include "core/gte/gte_screen.h"
#include "core/gte/gte_view.h"
#include "core/gte/pgxp_gte.h"
#include "core/pgxp/pgxp_hooks.h"  // pgxp_live
#include "diag/log.h"
#include "modules/datashard/datashard.h"

#include <cstring>

namespace {

using OpFn = void (*)(GteWorkRegs*, const GteCommandBits&);

void op_nclip(GteWorkRegs* r, const GteCommandBits&) { gte_nclip(r); }

struct OpEntry {
    u32 op;
    OpFn fn;
};
constexpr OpEntry kOpList[] = {
    {0x01, gte_op_rtps}, {0x06, op_nclip},     {0x0C, gte_op_op},    {0x10, gte_op_dpcs},  {0x11, gte_op_intpl},
    {0x12, gte_op_mvmva}, {0x13, gte_op_ncds}, {0x14, gte_op_cdp},   {0x16, gte_op_ncdt},  {0x1B, gte_op_nccs},
    {0x1C, gte_op_cc},    {0x1E, gte_op_ncs},  {0x20, gte_op_nct},   {0x28, gte_op_sqr},   {0x29, gte_op_dcpl},
    {0x2A, gte_op_dpct},  {0x2D, gte_op_avsz3}, {0x2E, gte_op_avsz4}, {0x30, gte_op_rtpt}, {0x3D, gte_op_gpf},
    {0x3E, gte_op_gpl},   {0x3F, gte_op_ncct},
};

struct OpTable {
    OpFn fn[64] = {};
    constexpr OpTable() {
        for (const OpEntry& e : kOpList) fn[e.op] = e.fn;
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

// An undefined function number: the hardware runs no arithmetic for it, so
// only FLAG is cleared.
void unknown_command(CpuContext* ctx, u32 command) {
    if (g.unknown_commands++ == 0)
        log_printf(LogStream::Err, LOG_PREFIX_RUNTIME,
                   "GTE command 0x%07X has no defined function (0x%02X); executed as no operation\n",
                   command & 0x1FFFFFFu, command & 0x3Fu);
    ctx->gte_ctrl[31] = 0;
}

constexpr u32 kNclip = 0x06;
constexpr u32 kAvsz3 = 0x2D;
constexpr u32 kAvsz4 = 0x2E;

// The word groups a command reads and those it can change. The perspective
// transforms write every IR, MAC, screen and depth word (the FIFOs shift
// through whole); NCLIP and the averages write only MAC0 and OTZ. Every
// other command moves all groups, the lighting words for those that read
// them.
struct Footprint {
    u32 in, out;
};

constexpr Footprint footprint_of(u32 op) {
    using namespace gte_part;
    switch (op) {
    case kRtps:
    case kRtpt: return {kVectors | kScreen | kDepth | kRotation | kProjection, kIr | kScreen | kDepth | kMac};
    case kNclip: return {kScreen | kDepth | kProjection, kMac0};
    case kAvsz3:
    case kAvsz4: return {kDepth | kAverage, kOtz | kMac0};
    // OP, SQR, GPF and GPL read no lighting words.
    case 0x0C: case 0x28: case 0x3D: case 0x3E: return {kAllIn, kAllOut};
    default: return {kAllIn | kLight, kAllOut};
    }
}

// One command: Op is its function number, or 0 for any command of the
// footprint P, run through the table.
template <u32 Op, Footprint P>
[[gnu::always_inline]] inline void run_op(CpuContext* ctx, u32 command) {
    const u32 op = Op ? Op : command & 0x3Fu;
    constexpr bool transform = Op == kRtps || Op == kRtpt;
    // The transforms and NCLIP clear FLAG in their own code.
    constexpr bool own_flag = transform || Op == kNclip;

    // RTPT in the common state goes straight through the context's words;
    // the notes around it are those below.
    if (Op == kRtpt && !g.hook && gte_view_settings().neutral && !pgxp_live && !gte_geom_enabled() &&
        !gte_depth_cache_active() && !gte_screen_records_wanted) {
        if (gte_rtpt_direct(ctx, command)) {
            if (!pgxp_paused()) gpu_ws_note_gameplay_frame(3);
            pgxp_gte_command_start(op);
            return;
        }
    }

    if (Op == kNclip && gte_nclip_direct(ctx)) {
        pgxp_gte_command_start(op);
        return;
    }

    u32 saved[8];
    bool restore = false;
    if (transform && g.hook) {
        std::memcpy(saved, ctx->gte_ctrl, sizeof saved);
        restore = g.hook(ctx, command) != 0;
    }

    GteWorkRegs r;
    gte_unpack(ctx, &r, P.in);
    const bool paused = pgxp_paused();
    if (transform && !paused) gpu_ws_note_gameplay_frame(Op == kRtps ? 1 : 3);

    const GteCommandBits bits = gte_decode(command);
    if (!own_flag) r.flag = 0;
    kOps.fn[op](&r, bits);
    if (!own_flag) gte_finish_flag(&r);

    pgxp_gte_command_start(op);
    if (transform && !paused && gte_depth_cache_active()) {
        const u32 site = ctx->gpr[31] & 0x1FFFFFFFu;
        if (Op == kRtpt) {
            for (int i = 0; i < 3; ++i) gte_geom_record(&r, r.sxy[i], site, &r.v[i]);
        } else {
            gte_geom_record(&r, r.sxy[2], site, &r.v[0]);
        }
    }
    gte_pack(&r, ctx, P.out);
    if (restore) std::memcpy(ctx->gte_ctrl, saved, sizeof saved);
}

// The command, then with Charge its latency: each entry charges its own, so
// the command entry needs no frame around the call.
template <u32 Op, Footprint P, bool Charge>
void execute_op(CpuContext* ctx, u32 command) {
    run_op<Op, P>(ctx, command);
    if (Charge) gte_wait_and_start(ctx, gte_op_latency(command));
}

template <bool Charge>
void execute_unknown(CpuContext* ctx, u32 command) {
    unknown_command(ctx, command);
    if (Charge) gte_wait_and_start(ctx, gte_op_latency(command));
}

using ExecFn = void (*)(CpuContext*, u32);

template <u32 Op, bool Charge>
constexpr ExecFn own_exec() { return execute_op<Op, footprint_of(Op), Charge>; }

// Every function number has an entry; the undefined ones run as no operation.
template <bool Charge>
struct ExecTable {
    ExecFn fn[64] = {};
    constexpr ExecTable() {
        constexpr Footprint plain = footprint_of(0x0C), lit = footprint_of(0x13);
        for (ExecFn& f : fn) f = execute_unknown<Charge>;
        for (const OpEntry& e : kOpList)
            fn[e.op] = footprint_of(e.op).in == plain.in ? execute_op<0, plain, Charge> : execute_op<0, lit, Charge>;
        fn[kRtps] = own_exec<kRtps, Charge>();
        fn[kRtpt] = own_exec<kRtpt, Charge>();
        fn[kNclip] = own_exec<kNclip, Charge>();
        fn[kAvsz3] = own_exec<kAvsz3, Charge>();
        fn[kAvsz4] = own_exec<kAvsz4, Charge>();
    }
};
constexpr ExecTable<true> kExecCharged;
constexpr ExecTable<false> kExecPlain;

// A command while a data shard records: it is told of the access first, away
// from the command entry, which then needs no frame.
[[gnu::noinline, gnu::cold]] void command_recorded(CpuContext* ctx, u32 command) {
    datashard_poison_mmio();
    kExecCharged.fn[command & 0x3Fu](ctx, command);
}

}  // namespace

void gte_execute(CpuContext* ctx, u32 command, bool charge) {
    (charge ? kExecCharged.fn : kExecPlain.fn)[command & 0x3Fu](ctx, command);
}

void gte_command(CpuContext* ctx, u32 command) {
    if (__builtin_expect(datashard_recording != 0, 0)) return command_recorded(ctx, command);
    kExecCharged.fn[command & 0x3Fu](ctx, command);
}

void gte_execute_plain(CpuContext* ctx, u32 command) { kExecPlain.fn[command & 0x3Fu](ctx, command); }

void gte_set_pre_command_hook(GtePreCommandHook hook) { g.hook = hook; }
GtePreCommandHook gte_pre_command_hook() { return g.hook; }

u64 gte_unknown_command_count() { return g.unknown_commands; }

void gte_reset() {
    g = ExecModule{};
    gte_view_reset();
    gte_nclip_reset();
    gte_screen_reset();
    gte_geom_module_reset();
}
