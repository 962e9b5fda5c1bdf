// The BIOS dispatcher's per-dispatch hook: boot patches, the dispatch,
// stack-change and function-entry rings, the translation hook, and the first
// dispatch of the game's entry point.
#include "core/interp/game_entry.h"

#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/cpu/resume.h"
#include "core/interp/dirty_log.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_interp.h"
#include "diag/rings/dbg_recorders.h"
#include "media/cdrom.h"
#include "mods/mod_interp.h"
#include "shell/frame/frame.h"
#include "shell/savestate/savestate_pending.h"
#include "textures/xlate_dispatch.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr u32 kRegA0 = 4, kRegS3 = 19, kRegSp = 29, kRegRa = 31;
constexpr u32 kCurrentThreadPtr = 0x108;

const EnvFlag kFnTraceAll{"PSX_FNTRACE_ALL", EnvRule::OnUnlessEmptyOrLeadingZero};

struct EntryTrace {
    DispatchRecord dispatch[DISPATCH_RING];
    u64 dispatch_count;
    StackChangeRecord stack[STACK_CHANGE_RING];
    u64 stack_sequence;
    u32 last_sp;
    u32 targets[FNTRACE_MAX_TARGETS];
    u32 target_count;
    bool all_targets;
    bool frozen;
    u64 sequence;
    u32 entry_pc;
    bool entered;
    u32 actions;
    u64 last_flattened;
    // PSX_FNTRACE_ALL as read under the environment cache's generation
    // fntrace_all_generation (0: not yet read).
    u32 fntrace_all_generation;
    bool fntrace_all;
};

EntryTrace et{};
std::unique_ptr<FnTraceEntry[]> g_ring;

// The file's own rare switches in the dispatcher's rare cell, kept by their
// setters: the entry not yet reached, the freeze, armed function-entry
// targets, PSX_FNTRACE_ALL.
void refresh_own_rare() {
    dispatch_rare.by.entry =
        (!et.entered && et.entry_pc != 0) | et.frozen | (et.target_count != 0) | et.all_targets | et.fntrace_all;
    dispatch_quick_gate_refresh();
}

bool armed_target(u32 pc) {
    for (u32 i = 0; i < et.target_count; ++i)
        if (et.targets[i] == pc) return true;
    return false;
}

void record_entry(CpuContext* ctx, u32 pc) {
    if (!g_ring) g_ring = std::make_unique_for_overwrite<FnTraceEntry[]>(FNTRACE_RING);
    const u32* r = ctx->gpr;
    g_ring[et.sequence & (FNTRACE_RING - 1)] = FnTraceEntry{
        dbg_trace_frame(), pc, r[kRegRa], r[kRegA0], r[kRegA0 + 1], r[kRegA0 + 2], r[kRegA0 + 3], r[kRegS3], r[kRegSp]};
    ++et.sequence;
}

// A stack pointer more than 64 KiB from the last one seen.
[[gnu::noinline]] void note_stack(CpuContext* ctx, u32 pc) {
    const u32 sp = ctx->gpr[kRegSp];
    if (et.last_sp != 0) {
        const u32 thread_ptr = cpu_call_read32(ctx, kCurrentThreadPtr);
        StackChangeRecord& s = et.stack[et.stack_sequence % STACK_CHANGE_RING];
        s = StackChangeRecord{et.stack_sequence,
                              clock_now(),
                              et.last_sp,
                              sp,
                              pc,
                              ctx->gpr[kRegRa],
                              thread_ptr ? cpu_call_read32(ctx, thread_ptr) : 0u,
                              dbg_trace_frame()};
        ++et.stack_sequence;
    }
    et.last_sp = sp;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; }

// The dispatch's steps after its two rings; out of line, so that the common
// dispatch, which needs none of them but the function-entry test, keeps no
// frame.
[[gnu::noinline]] void enter_after_rings(CpuContext* ctx, u32 pc) {
    const u32 generation = env_generation.load(std::memory_order_relaxed);
    if (generation != et.fntrace_all_generation) {
        et.fntrace_all = kFnTraceAll.on();
        et.fntrace_all_generation = generation;
        refresh_own_rare();
    }
    dispatch_rare.by.env = 0;
    if (dbg_dispatch_watch_armed) dbg_dispatch_watch(pc, ctx);
    xlate_on_dispatch(ctx, pc);
    if (dbg_parity_armed()) dbg_parity_record(PARITY_DISPATCH, pc, ctx->gpr[kRegRa], ctx->gpr[kRegSp], pc, cpu_call_read32, ctx);
    if (bail_flattened != et.last_flattened) {
        et.last_flattened = bail_flattened;
        dispatch_record_segment_miss(last_func_addr, ctx->gpr[kRegSp], pc, ctx->gpr[kRegRa]);
    }
    dispatch_rare.by.flattened = 0;
    if (!et.entered && et.entry_pc) game_entry_check(ctx, pc);
    const bool was_frozen = et.frozen;
    if ((pc & 0x1FFFFFFFu) < 0x40u) {
        et.frozen = true;
        insn_freeze.frozen = 1;
        refresh_own_rare();
    }
    if (was_frozen) return;
    if (et.fntrace_all || et.all_targets || (et.target_count && armed_target(pc))) record_entry(ctx, pc);
}

}  // namespace

// In line in the dispatcher, whose every pass makes it: the release build's
// link-time optimisation puts this body into the dispatcher's unit. The
// out-of-line copy serves direct callers (tests, benches) and builds without
// it, where the attribute would only warn; a BIOS module's table takes
// dispatch_on_enter_module.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" [[gnu::always_inline]] void dispatch_on_enter(CpuContext* ctx, u32 pc) {
    if (__builtin_expect(dispatch_rare.by.mod_boot, 0)) mod_plan_apply_boot(pc);
    et.dispatch[et.dispatch_count % DISPATCH_RING] =
        DispatchRecord{clock_now(), pc, ctx->gpr[kRegRa], ctx->gpr[kRegSp]};
    ++et.dispatch_count;
    if ((ctx->gpr[kRegSp] ^ et.last_sp) >= 0x10000u) note_stack(ctx, pc);
    // The watch, translation, parity and own switches, a flattened bail and
    // a reset of the environment cache through their cell.
    const bool rare = (dispatch_rare.half.enter != 0) | ((pc & 0x1FFFFFFFu) < 0x40u);
    if (__builtin_expect(rare, 0)) enter_after_rings(ctx, pc);
}
#pragma GCC diagnostic pop

// A module's dispatcher counts its flattened bails through its table, where
// the cell is out of reach: its note compares the counter.
extern "C" void dispatch_on_enter_module(CpuContext* ctx, u32 pc) {
    if (bail_flattened != et.last_flattened) dispatch_rare.by.flattened = 1;
    dispatch_on_enter(ctx, pc);
}

extern "C" int dispatch_game_entry_reached(void) { return et.entered ? 1 : 0; }

void game_entry_set_pc(u32 pc) {
    et.entry_pc = pc & 0x1FFFFFFFu;
    et.entered = false;
    refresh_own_rare();
}

u32 game_entry_pc() { return et.entry_pc; }
bool game_entry_reached() { return et.entered; }
u32 game_entry_action_count() { return et.actions; }
void game_entry_set_reached(bool reached) {
    et.entered = reached;
    refresh_own_rare();
}

void game_entry_check(CpuContext* ctx, u32 pc) {
    if (et.entered || !et.entry_pc) return;
    const bool at_entry = (pc & 0x1FFFFFFFu) == et.entry_pc;
    if (at_entry || (mem_has_text_image() && game_module_contains(pc) && game_module_entry_valid(pc)))
        game_entry_mark_reached(ctx);
}

void game_entry_mark_reached(CpuContext* ctx) {
    if (et.entered) return;
    et.entered = true;
    refresh_own_rare();
    ++et.actions;
    mem_clear_game_text_dirty();
    mem_clear_ram_head();
    cdrom_latch_speed_divisor();
    savestate_write_pending_file(ctx);
}

void fntrace_add_target(u32 pc) {
    if (pc == 0xFFFFFFFFu) {
        et.all_targets = true;
        refresh_own_rare();
    } else if (pc == 0) {
        fntrace_disarm_all();
    } else if (!armed_target(pc) && et.target_count < FNTRACE_MAX_TARGETS) {
        et.targets[et.target_count++] = pc;
        refresh_own_rare();
    }
}

void fntrace_disarm_all() {
    et.target_count = 0;
    et.all_targets = false;
    refresh_own_rare();
}

u32 fntrace_armed_count() { return et.target_count; }
u32 fntrace_armed_at(u32 index) { return index < et.target_count ? et.targets[index] : 0; }
void fntrace_reset() { et.sequence = 0; }

void fntrace_arm_from_env(const char* name) {
    const auto raw = env_read_uncached(name);
    if (!raw) return;
    const char* s = raw->c_str();
    while (*s) {
        if (is_separator(*s)) {
            ++s;
            continue;
        }
        if (std::tolower(static_cast<unsigned char>(s[0])) == 'a' &&
            std::tolower(static_cast<unsigned char>(s[1])) == 'l' &&
            std::tolower(static_cast<unsigned char>(s[2])) == 'l' && (s[3] == 0 || is_separator(s[3]))) {
            et.all_targets = true;
            refresh_own_rare();
            s += 3;
            continue;
        }
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s, &end, 0);
        if (end != s && (*end == 0 || is_separator(*end))) {
            fntrace_add_target(static_cast<u32>(v));
            s = end;
            continue;
        }
        while (*s && !is_separator(*s)) ++s;
    }
}

u64 fntrace_sequence() { return et.sequence; }

const FnTraceEntry* fntrace_record(u64 i) {
    if (!g_ring || i >= et.sequence || et.sequence - i > FNTRACE_RING) return nullptr;
    return &g_ring[i & (FNTRACE_RING - 1)];
}

const FnTraceEntry* fntrace_slot(u32 slot) { return g_ring && slot < FNTRACE_RING ? &g_ring[slot] : nullptr; }

bool fntrace_frozen() { return et.frozen; }

u64 dispatch_ring_count() { return et.dispatch_count; }
const DispatchRecord& dispatch_ring_at(u64 i) { return et.dispatch[i % DISPATCH_RING]; }
u64 stack_change_count() { return et.stack_sequence; }
const StackChangeRecord& stack_change_at(u64 i) { return et.stack[i % STACK_CHANGE_RING]; }

u32 dbg_trace_frame() { return static_cast<u32>(frame_counter); }
u64 dbg_trace_cycle() { return clock_now(); }
u32 cpu_call_read32(CpuContext* ctx, u32 address) { return ctx->mem.read32(address); }

void game_entry_reset() {
    et = EntryTrace{};
    g_ring.reset();
    dispatch_rare.by.flattened = dispatch_rare.by.env = 1;
    refresh_own_rare();
}
