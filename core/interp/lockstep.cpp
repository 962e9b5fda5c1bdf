/*
 * Checks compiled functions against the interpreter by recording the memory operations of a
 * compiled run and replaying them. Arming copies the entry registers and starts the trace; the
 * memory hooks fill it until the matching finish call. The replay then steps a private context
 * from the same entry, taking reads from the trace and comparing writes with it, and finally
 * compares registers. Recording and replay share one state record and one trace, so they exclude
 * each other. The first finding is kept and stops further arming until a reset.
 */
#include "core/interp/lockstep.h"
#include "modules/datashard/datashard.h"

#include "compiled/runtime_cells.h"
#include "core/clock/timing_calls.h"
#include "core/cpu/exception.h"
#include "core/cpu/safe_point_cells.h"
#include "core/interp/interp.h"
#include "core/interp/interp_internal.h"
#include "core/memory/bus.h"
#include "diag/json_writer.h"
#include "platform/memory.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <string>

int lockstep_active = 0;
int lockstep_replay_charges = 0;
int lockstep_trace_mode = 0;
u32 compiled_fast_load_limit = 0x800000u;

int mem_hook_mode = 0;

// Must run after either input changes, because the hook mode is derived from both. With a hook
// active the fast-load limit becomes 0, which no unsigned address is below; otherwise it is
// 0x800000.
void mem_hooks_refresh() {
    mem_hook_mode = lockstep_trace_mode | (datashard_recording ? MEM_HOOK_DATASHARD : 0);
    compiled_fast_load_limit = mem_hook_mode != 0 ? 0u : 0x800000u;
    mem_store_switches_changed();
}

void lockstep_set_trace_mode(int mode) {
    lockstep_trace_mode = mode;
    mem_hooks_refresh();
    safe_point_rare_refresh();
}
int lockstep_suppress = 0;
u32 lockstep_func_window_last = 0;

namespace {

// The compiled code's direct-charge veto follows the switch.
void set_lockstep_active(int on) {
    lockstep_active = on;
    clock_direct_refresh();
    safe_point_rare_refresh();
}

// The values also serve as the trace mode and are ORed with the datashard bit into the hook mode,
// so they work as bits and not just as numbers.
enum Mode : int { IDLE = 0, RECORDING = 1, REPLAYING = 2 };

// Function-verification finding kinds.
enum : u32 {
    // The values index kFuncKinds, so a new kind needs its name at the same position and a larger
    // bound in the function report.
    F_NONE = 0, F_GPR = 1, F_HI = 2, F_LO = 3, F_PC = 4, F_WRITE_VAL = 5, F_READ_ADDR = 6, F_WRITE_ADDR = 7,
    F_TRACE_EXHAUSTED = 8, F_TRACE_LEFTOVER = 9, F_PATH_CAP = 10, F_UNSUPPORTED = 11,
};

constexpr const char* kFuncKinds[12] = {"none",      "gpr",       "hi",        "lo",
                                        "pc",        "write-val", "read-addr", "write-addr",
                                        "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
constexpr const char* kBlockKinds[10] = {"none",      "reg",        "hi",              "lo",
                                         "write-val", "read-addr",  "write-addr",      "trace-exhausted",
                                         "compiled-extra-ops", "path-cap"};

// Expected is the interpreter's side and actual the recorded compiled side; index is the trace
// position at which they parted.
struct Mismatch {
    u32 kind, pc, address, expected, actual, index;
};

// The block verification's record: stored and reported; nothing in this
// system runs a block verification, so it stays empty.
struct BlockResult {
    u32 kind, frame, block, pc, addr, interp_value, compiled_value;
    int reg = -1;
    int div_idx = -1;
};

// Arming fills this with a positional initializer, so the order of the fields matters.
struct ArmRecord {
    u8 armed;
    u8 irq;
    u8 complete;
    u32 entry_pc;
    u32 frame;
    int level;  // the dispatch nesting level that armed it
    CpuContext entry;
};

struct LockstepState {
    int mode;
    u32 recorded;
    u32 replayed;
    bool overflow, cache_write, irq_taint;
    bool past_end;
    Mismatch mismatch;
    u32 pc;  // published by the replaying interpreter
    u32 block_first, block_last, block_filter;
    u32 func_first, func_filter;
    int level;
    ArmRecord arm;
    LockstepFuncCounters counters;
    LockstepFinding finding;
    BlockResult block;
    u64 blocks_checked;
};

LockstepState s{};
// The trace lives outside the state record and is not cleared by a reset; only the entries below
// s.recorded are meaningful.
LockstepOp (&g_trace)[LOCKSTEP_TRACE_CAPACITY] =
    psx_map_zeroed_object<LockstepOp[LOCKSTEP_TRACE_CAPACITY]>("the lockstep trace");

// When the trace is full further operations are dropped and the overflow flag stays set, which
// makes the whole trace unusable for a replay.
void append(u8 kind, u32 address, u32 width, u32 value) {
    if (s.recorded >= LOCKSTEP_TRACE_CAPACITY) {
        s.overflow = true;
        return;
    }
    g_trace[s.recorded++] = LockstepOp{kind, static_cast<u8>(width), address, value};
}

void note_mismatch(u32 kind, u32 address, u32 expected, u32 actual) {
    // Only the first difference is kept, since whatever follows may just be its consequence.
    if (s.mismatch.kind != LOCKSTEP_MISMATCH_NONE) return;
    s.mismatch = Mismatch{kind, s.pc, address, expected, actual, s.replayed};
}

bool trace_usable() { return !s.overflow && !s.cache_write; }

bool anything_active() { return s.mode != IDLE || lockstep_trace_mode != 0 || lockstep_active != 0; }

// Counters and flags are cleared before the hooks are switched on, so nothing from the previous
// run can reach the new trace.
void start_recording() {
    s.recorded = s.replayed = 0;
    s.overflow = s.cache_write = s.irq_taint = s.past_end = false;
    s.mismatch = Mismatch{};
    s.mode = RECORDING;
    lockstep_set_trace_mode(RECORDING);
}

bool frame_in(u32 frame, u32 first, u32 last) { return frame >= first && frame <= last; }

void write_hex(JsonWriter& w, u32 v) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", v);
    w.value(text);
}

// The members both reports open with: found, kind, frame, then the five
// addresses and values (the entry member named first) and reg.
void write_finding_head(JsonWriter& w, bool found, const char* kind, u32 frame, const char* entry_key,
                        std::initializer_list<u32> hex_values, int reg) {
    w.begin_object();
    w.key("found").value(found ? 1 : 0);
    w.key("kind").value(kind);
    w.key("frame").value(frame);
    const char* const keys[5] = {entry_key, "pc", "addr", "interp_expected", "compiled_actual"};
    const char* const* k = keys;
    // At most five values may be passed, as each one consumes a key from the array above.
    for (u32 v : hex_values) {
        w.key(*k++);
        write_hex(w, v);
    }
    w.key("reg").value(reg);
}

void write_trace(JsonWriter& w, const LockstepOp* ops, u32 n) {
    w.key("trace").begin_array();
    char text[24];
    for (u32 i = 0; i < n; ++i) {
        lockstep_format_op(ops[i], text);
        w.value(text);
    }
    w.end_array();
}

// Instructions whose effect a replay cannot reproduce on its private context:
// they would deliver exceptions or switch threads for real. A status or cause
// write is replayed unless it makes a software interrupt deliverable (a
// hardware interrupt taken during the compiled run taints the run instead).
bool replay_unsupported(const CpuContext& c, u32 w) {
    using namespace interp_detail;
    const u32 op = op_of(w);
    // Register 4 carries the syscall number. 1 and 2, the kernel's critical-section pair, are
    // replayed; other numbers are refused.
    if (op == OP_SPECIAL && funct_of(w) == F_SYSCALL) return c.gpr[4] != 1 && c.gpr[4] != 2;
    if (op == OP_SPECIAL && funct_of(w) == F_BREAK) return true;
    if (op == OP_COP0 && (rs_of(w) == 4 || rs_of(w) == 6)) {
        const u32 v = c.gpr[rt_of(w)];
        u32 sr = c.cop0[CPU_COP0_SR], cause = c.cop0[CPU_COP0_CAUSE];
        if (rd_of(w) == CPU_COP0_SR)
            sr = v;
        else if (rd_of(w) == CPU_COP0_CAUSE)
            cause = (cause & ~0x300u) | (v & 0x300u);
        else
            return false;
        return (sr & cause & 0x300u) != 0 && (sr & 1u) != 0;
    }
    return false;
}

void record_finding(u32 kind, u32 frame, u32 entry, u32 pc, u32 addr, u32 interp_value, u32 compiled_value, int reg,
                    u32 steps, int div_idx) {
    LockstepFinding& f = s.finding;
    f.kind = kind;
    f.frame = frame;
    f.entry = entry;
    f.pc = pc;
    f.addr = addr;
    f.interp_value = interp_value;
    f.compiled_value = compiled_value;
    f.reg = reg;
    f.trace_ops = s.recorded;
    f.replay_ops = s.replayed;
    f.steps = steps;
    f.div_idx = div_idx;
    // The stored excerpt is taken from the start of the trace, not from around the difference;
    // div_idx gives the position in the full trace.
    f.trace_count = std::min(s.recorded, LOCKSTEP_REPORT_TRACE);
    std::memcpy(f.trace, g_trace, f.trace_count * sizeof(LockstepOp));
}

}  // namespace

// --- the trace -------------------------------------------------------------------

int lockstep_record_begin() {
    if (anything_active() || s.arm.armed) return 0;
    start_recording();
    return 1;
}

// Returns 1 only for a trace that neither overflowed nor saw a cache write. An interrupt does not
// change the result and is reported through irq_taint alone. Outside a recording the outputs are
// left untouched.
int lockstep_record_end(u32* ops, int* irq_taint) {
    if (s.mode != RECORDING) return 0;
    s.mode = IDLE;
    lockstep_set_trace_mode(IDLE);
    if (ops) *ops = s.recorded;
    if (irq_taint) *irq_taint = s.irq_taint ? 1 : 0;
    return trace_usable() ? 1 : 0;
}

int lockstep_replay_begin() {
    if (anything_active() || !trace_usable()) return 0;
    s.replayed = 0;
    s.past_end = false;
    s.mismatch = Mismatch{};
    s.mode = REPLAYING;
    // The active switch makes the interpreter follow calls itself instead of entering compiled
    // code, which would run the callee outside the stepping loop.
    set_lockstep_active(1);
    lockstep_set_trace_mode(REPLAYING);
    return 1;
}

int lockstep_replay_end(u32* replayed, u32* kind, u32* pc, u32* address, u32* expected, u32* actual) {
    if (s.mode != REPLAYING) return 0;
    s.mode = IDLE;
    lockstep_set_trace_mode(IDLE);
    set_lockstep_active(0);
    lockstep_replay_charges = 0;
    if (replayed) *replayed = s.replayed;
    if (kind) *kind = s.mismatch.kind;
    if (pc) *pc = s.mismatch.pc;
    if (address) *address = s.mismatch.address;
    if (expected) *expected = s.mismatch.expected;
    if (actual) *actual = s.mismatch.actual;
    // All three tests are needed: a replay that asks for one operation too many still has equal
    // counts, and only past_end reveals it.
    return s.replayed == s.recorded && !s.past_end && s.mismatch.kind == LOCKSTEP_MISMATCH_NONE ? 1 : 0;
}

// Drops a recording or replay without judging it. It works in any mode, unlike the two end
// functions, which do nothing in the wrong one.
void lockstep_abort() {
    s.mode = IDLE;
    lockstep_set_trace_mode(IDLE);
    set_lockstep_active(0);
    lockstep_replay_charges = 0;
    s.irq_taint = false;
}

u32 lockstep_read_hook(u32 address, u32 width, u32 value) {
    if (s.mode == RECORDING) {
        append(0, address, width, value);
        return value;
    }
    if (s.mode != REPLAYING) return value;
    // The replay wants more operations than the compiled run made. Zero is returned only to let
    // the current step finish; the verification loop stops on the flag.
    if (s.replayed >= s.recorded) {
        s.past_end = true;
        return 0;
    }
    const LockstepOp& op = g_trace[s.replayed];
    if (op.kind == 0 && op.size == width && op.address == address) {
        ++s.replayed;
        // The recorded value is used because the compiled run has already changed memory, so a
        // fresh read could see its later writes.
        return op.value;
    }
    // The position does not advance after a mismatch. Kind and width must match as well, so a word
    // read against a recorded halfword at one address is reported with two equal addresses.
    note_mismatch(LOCKSTEP_MISMATCH_READ_ADDR, address, address, op.address);
    return 0;
}

void lockstep_write_hook(u32 address, u32 width, u32 value) {
    if (s.mode == RECORDING) {
        append(1, address, width, value);
        return;
    }
    if (s.mode != REPLAYING) return;
    if (s.replayed >= s.recorded) {
        s.past_end = true;
        return;
    }
    const LockstepOp& op = g_trace[s.replayed];
    if (op.kind == 1 && op.size == width && op.address == address) {
        // A wrong value is noted but the operation still counts as matched, because its place in
        // the sequence is right.
        if (op.value != value) note_mismatch(LOCKSTEP_MISMATCH_WRITE_VALUE, address, value, op.value);
        ++s.replayed;
        return;
    }
    note_mismatch(LOCKSTEP_MISMATCH_WRITE_ADDR, address, address, op.address);
}

// Marks the armed function and the trace separately, so a recording that was started without
// arming is tainted too.
void lockstep_note_interrupt() {
    if (s.arm.armed) s.arm.irq = 1;
    if (s.mode == RECORDING) s.irq_taint = true;
}

void lockstep_note_cache_write() {
    if (s.mode == RECORDING) s.cache_write = true;
}

void lockstep_suppress_enter() { ++lockstep_suppress; }
// Enter and leave nest by counting, and a surplus leave stops at zero instead of driving the count
// negative.
void lockstep_suppress_leave() {
    if (lockstep_suppress > 0) --lockstep_suppress;
}
void lockstep_publish_pc(u32 pc) { s.pc = pc; }

// --- windows -----------------------------------------------------------------------

void lockstep_set_window(u32 first, u32 last) {
    s.block_first = first;
    s.block_last = last;
}
void lockstep_set_block_filter(u32 filter) { s.block_filter = filter; }
void lockstep_func_set_window(u32 first, u32 last) {
    s.func_first = first;
    lockstep_func_window_last = last;
}
void lockstep_func_set_filter(u32 filter) { s.func_filter = filter; }

// --- verification --------------------------------------------------------------------

int lockstep_verify_block(CpuContext* ctx, u32 frame, u32 entry_pc) {
    const u32 final_pc = ctx->pc;
    CpuContext replay = s.arm.entry;
    replay.pc = entry_pc;
    // The interpreter's abort record, delayed load and last store pc are global, so they are set
    // aside here and put back after the replay; otherwise it would disturb the guest's real state.
    const InterpAbort saved_abort = interp_abort();
    const u32 saved_store_pc = last_store_pc;
    InterpDelayedLoad saved_delay;
    interp_save_load_delay(&saved_delay);
    interp_clear_load_delay();
    interp_clear_abort();

    u32 steps = 0;
    bool aborted = false, unsupported = false;
    if (lockstep_replay_begin()) {
        u32 pc = entry_pc;
        while (steps < LOCKSTEP_STEP_CAP) {
            // Reaching the final pc is not enough on its own, since a loop may pass it earlier;
            // the trace must be used up as well.
            if (pc == final_pc && s.replayed == s.recorded) break;
            if (s.mismatch.kind != LOCKSTEP_MISMATCH_NONE || s.past_end) break;
            const u32 w = interp_fetch(pc);
            // Tested before the step, because an exception or thread switch would act on the real
            // system and could not be taken back.
            if (replay_unsupported(replay, w)) {
                unsupported = true;
                break;
            }
            // The hooks see only addresses and values, so the current pc is published for the
            // mismatch record.
            s.pc = pc;
            u32 next = pc + 4;
            const int r = interp_step(&replay, pc, w, &next);
            ++steps;
            if (interp_abort().raised) {
                aborted = true;
                break;
            }
            // A transfer leaves its destination in the context, while a sequential step, or a call
            // completed in place, reports it through next.
            pc = r ? replay.pc : next;
        }
        // A load still in its delay would leave its register with the old value and look like a
        // difference in the comparison below.
        interp_flush_load_delay(&replay);
        replay.pc = pc;
    } else {
        unsupported = true;
    }
    Mismatch m = s.mismatch;
    const bool past_end = s.past_end;
    // The result is ignored, as the checks below need the separate causes. If the replay never
    // started, this call does nothing.
    lockstep_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    interp_restore_load_delay(&saved_delay);
    last_store_pc = saved_store_pc;
    interp_clear_abort();
    if (saved_abort.raised) interp_detail::raise_abort(saved_abort.pc, saved_abort.word, saved_abort.message);
    ++s.counters.segments_checked;

    const int idx = static_cast<int>(m.index);
    // Trace differences are judged first because they lie closest to the cause; wrong registers at
    // the end would often be just their result.
    switch (m.kind) {
        case LOCKSTEP_MISMATCH_READ_ADDR:
            record_finding(F_READ_ADDR, frame, entry_pc, m.pc, m.address, m.expected, m.actual, -1, steps, idx);
            return 0;
        case LOCKSTEP_MISMATCH_WRITE_ADDR:
            record_finding(F_WRITE_ADDR, frame, entry_pc, m.pc, m.address, m.expected, m.actual, -1, steps, idx);
            return 0;
        case LOCKSTEP_MISMATCH_WRITE_VALUE:
            record_finding(F_WRITE_VAL, frame, entry_pc, m.pc, m.address, m.expected, m.actual, -1, steps, idx);
            return 0;
        default: break;
    }
    const int at = static_cast<int>(s.replayed);
    if (past_end) {
        record_finding(F_TRACE_EXHAUSTED, frame, entry_pc, replay.pc, 0, s.replayed, s.recorded, -1, steps, at);
        return 0;
    }
    if (steps >= LOCKSTEP_STEP_CAP) {
        record_finding(F_PATH_CAP, frame, entry_pc, replay.pc, 0, 0, 0, -1, steps, at);
        return 0;
    }
    if (aborted || unsupported) {
        record_finding(F_UNSUPPORTED, frame, entry_pc, replay.pc, 0, interp_fetch(replay.pc), 0, -1, steps, at);
        return 0;
    }
    if (s.replayed != s.recorded) {
        record_finding(F_TRACE_LEFTOVER, frame, entry_pc, replay.pc, 0, s.replayed, s.recorded, -1, steps, at);
        return 0;
    }
    if (replay.pc != final_pc) {
        record_finding(F_PC, frame, entry_pc, replay.pc, 0, replay.pc, final_pc, -1, steps, -1);
        return 0;
    }
    // Registers are compared in ascending order and only the lowest differing one is reported,
    // followed by hi and lo if all 32 agree.
    for (int r = 0; r < 32; ++r) {
        if (replay.gpr[r] == ctx->gpr[r]) continue;
        record_finding(F_GPR, frame, entry_pc, final_pc, 0, replay.gpr[r], ctx->gpr[r], r, steps, -1);
        return 0;
    }
    if (replay.hi != ctx->hi) {
        record_finding(F_HI, frame, entry_pc, final_pc, 0, replay.hi, ctx->hi, -1, steps, -1);
        return 0;
    }
    if (replay.lo != ctx->lo) {
        record_finding(F_LO, frame, entry_pc, final_pc, 0, replay.lo, ctx->lo, -1, steps, -1);
        return 0;
    }
    return 1;
}

void lockstep_function_arm_slow(CpuContext* ctx, u32 pc) {
    // The level rises before any early return, since the matching finish lowers it whether or not
    // this call armed anything.
    const int level = ++s.level;
    if (s.finding.kind != F_NONE) return;
    // A function called inside an armed one ends up here, so the outermost one is verified and its
    // callees are part of its trace.
    if (anything_active() || s.arm.armed) {
        ++s.counters.skipped_conflict;
        return;
    }
    if (cpu_in_exception()) {
        ++s.counters.skipped_irq;
        return;
    }
    const u32 frame = static_cast<u32>(frame_counter);
    if (!frame_in(frame, s.func_first, lockstep_func_window_last)) {
        ++s.counters.skipped_disabled;
        return;
    }
    const u32 phys = pc & 0x1FFFFFFFu;
    // Entries in the first 64 KB or beyond RAM are passed over without a counter: 0x80012340 gives
    // 0x12340 and can be armed, 0x80005000 gives 0x5000 and cannot.
    if (phys < 0x10000u || phys >= mem_ram_size()) return;
    start_recording();
    // The registers are copied by value before the compiled code changes them; they are the
    // replay's starting point.
    s.arm = ArmRecord{1, 0, 0, pc, frame, level, *ctx};
    s.arm.entry.pc = pc;
}

void lockstep_function_finish_slow(CpuContext* ctx, u32 pc, int ran) {
    const int level = s.level;
    if (s.level > 0) --s.level;
    // Only the call that armed may finish. If the outer function armed at level 1, an inner one
    // finishes at level 2 and returns here, leaving the recording running.
    if (!s.arm.armed || s.arm.level != level) return;
    u32 ops = 0;
    int irq = 0;
    lockstep_record_end(&ops, &irq);
    s.arm.armed = 0;
    // A cache write counts as incomplete even when the function ran, so it is booked under
    // skipped_unhandled. Each skipped run raises just one counter, chosen by the order of the
    // tests below.
    if (ran && !s.cache_write) s.arm.complete = 1;
    if (pc != s.arm.entry_pc) {
        ++s.counters.skipped_conflict;
        return;
    }
    if (!s.arm.complete) {
        ++s.counters.skipped_unhandled;
        return;
    }
    if (irq || s.arm.irq) {
        ++s.counters.skipped_irq;
        return;
    }
    if (s.overflow) {
        ++s.counters.skipped_overflow;
        return;
    }
    // A nonzero filter counts the function as checked but does not replay it.
    if (s.func_filter != 0) {
        ++s.counters.segments_checked;
        return;
    }
    lockstep_verify_block(ctx, s.arm.frame, s.arm.entry_pc);
}

// For control leaving without the finish calls: the levels of the abandoned calls would never be
// lowered, so the count restarts at zero and an armed recording is dropped.
void lockstep_note_escape() {
    s.level = 0;
    if (!s.arm.armed) return;
    lockstep_abort();
    s.arm.armed = 0;
    ++s.counters.skipped_unhandled;
}

// --- reports ---------------------------------------------------------------------------

LockstepFuncCounters lockstep_func_counters() { return s.counters; }
const LockstepFinding& lockstep_func_finding() { return s.finding; }

void lockstep_format_op(const LockstepOp& op, char out[24]) {
    // The longest usual form, such as "R4:80010000=00000001", takes 20 characters and the
    // terminator, which fits the 24 bytes.
    std::snprintf(out, 24, "%c%u:%08X=%08X", op.kind ? 'W' : 'R', static_cast<unsigned>(op.size), op.address,
                  op.value);
}

size_t lockstep_report_json(char* buffer, size_t length) {
    const BlockResult& b = s.block;
    JsonWriter w;
    write_finding_head(w, b.kind != 0, b.kind < 10 ? kBlockKinds[b.kind] : "none", b.frame, "block",
                       {b.block, b.pc, b.addr, b.interp_value, b.compiled_value}, b.reg);
    w.key("blocks_checked").value(static_cast<unsigned long long>(s.blocks_checked));
    w.key("window").begin_array().value(s.block_first).value(s.block_last).end_array();
    w.key("div_idx").value(b.div_idx);
    write_trace(w, nullptr, 0);
    w.end_object();
    return json_copy_out(w.str(), buffer, length);
}

size_t lockstep_func_report_json(char* buffer, size_t length) {
    const LockstepFinding& f = s.finding;
    const LockstepFuncCounters& c = s.counters;
    JsonWriter w;
    // The kind is checked against the table size before indexing, so an unknown value prints as
    // "none" while found is still 1.
    write_finding_head(w, f.kind != F_NONE, f.kind < 12 ? kFuncKinds[f.kind] : "none", f.frame, "entry",
                       {f.entry, f.pc, f.addr, f.interp_value, f.compiled_value}, f.reg);
    w.key("segments_checked").value(static_cast<unsigned long long>(c.segments_checked));
    w.key("skipped_irq").value(static_cast<unsigned long long>(c.skipped_irq));
    w.key("skipped_overflow").value(static_cast<unsigned long long>(c.skipped_overflow));
    w.key("skipped_unhandled").value(static_cast<unsigned long long>(c.skipped_unhandled));
    w.key("skipped_conflict").value(static_cast<unsigned long long>(c.skipped_conflict));
    w.key("skipped_disabled").value(static_cast<unsigned long long>(c.skipped_disabled));
    w.key("window").begin_array().value(s.func_first).value(lockstep_func_window_last).end_array();
    w.key("trace_ops").value(f.trace_ops);
    w.key("replay_ops").value(f.replay_ops);
    w.key("steps").value(f.steps);
    w.key("div_idx").value(f.div_idx);
    write_trace(w, f.trace, f.trace_count);
    w.end_object();
    return json_copy_out(w.str(), buffer, length);
}

void lockstep_reset() {
    // The state is cleared before the setters run, so the mode is already idle when they refresh
    // the values derived from the switches. Both windows, the filters and the kept finding go with
    // it, which allows arming again.
    s = LockstepState{};
    set_lockstep_active(0);
    lockstep_set_trace_mode(0);
    lockstep_suppress = 0;
    lockstep_func_window_last = 0;
}
