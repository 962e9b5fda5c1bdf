// The render pass's checkpoint of the machine: what a pass may change and
// must give back (CPU context, RAM, scratchpad, instruction cache, interrupt
// controller, root counters, DMA, the bus's counters and the host's nesting
// counters), its restore, the state hash that verification compares, and the
// nesting check that tells which host counters an aborted pass left behind.
// The GPU checkpoints itself, the mod arenas are copied on write by the bus,
// and the precise-geometry shadow keeps a transaction of its own.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/vblank.h"
#include "core/gte/gte_geom.h"
#include "core/gte/gte_view.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/interp/precise_slice.h"
#include "core/memory/access_counts.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "framegen/render_pass_internal.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "mods/mod_view.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_nesting.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The host's nesting counters: compared after an abort and put back.
struct Nesting {
    // A counter added here also belongs in now(), put_back() and, if an imbalance matters, in the
    // two nesting checks at the end.
    s32 call_unit;
    s32 dma_depth;
    u32 host_store_depth;
    int interp_active;
    int precise_armed;
    int exec_phase;
    // Saved whole and put back whole, though render_pass_nesting_check compares just its pending
    // field.
    InterpDelayedLoad delayed_load;
    s32 native_depth;
    u32 native_pc;
    OverlayPendingCycleHook cycle_hook;
    ModHookContext mod;
    u32 host_call_depth;
    u32 run_start, run_end;

    // Reads the counters without changing them, so it serves both for the checkpoint and for the
    // later comparison.
    static Nesting now() {
        Nesting n{};
        n.call_unit = overlay_call_unit_depth;
        n.dma_depth = dma_transfer_depth;
        n.host_store_depth = mem_host_store_depth();
        n.interp_active = cpu_interp_active();
        n.precise_armed = precise_slice_armed;
        n.exec_phase = cpu_exec_phase;
        interp_save_load_delay(&n.delayed_load);
        overlay_native_stack_info(&n.native_depth, &n.native_pc);
        n.cycle_hook = overlay_pending_cycle_hook;
        mod_hook_context_save(&n.mod);
        n.host_call_depth = cpu_host_call_depth();
        cpu_run_window(&n.run_start, &n.run_end);
        return n;
    }

    // Writes the same set that now() reads. After this call a fresh snapshot would match the
    // stored one, so checks for leftovers have to come before it.
    void put_back() const {
        overlay_call_unit_depth = call_unit;
        dma_transfer_depth = dma_depth;
        mem_set_host_store_depth(host_store_depth);
        cpu_set_interp_active(interp_active);
        precise_slice_armed = precise_armed;
        cpu_exec_phase = exec_phase;
        interp_restore_load_delay(&delayed_load);
        overlay_native_stack_restore(native_depth, native_pc);
        overlay_pending_cycle_hook = cycle_hook;
        mod_hook_context_restore(&mod);
        cpu_set_host_call_depth(host_call_depth);
        cpu_set_run_window(run_start, run_end);
    }
};

// Holds one checkpoint. Taking another overwrites it, so checkpoints do not nest.
struct Checkpoint {
    CpuContext ctx{};
    u8* ram = nullptr;  // grown to the active RAM size and kept
    // The capacity is what the buffer can hold and does not shrink; ram_size is how much of it
    // belongs to the current checkpoint and is what restore copies back.
    u32 ram_capacity = 0;
    u32 ram_size = 0;
    u8 scratchpad[MEM_SCRATCHPAD_SIZE] = {};
    u8 icache[CPU_ICACHE_SECTION_SIZE] = {};
    u32 i_stat = 0, i_mask = 0, vblank_progress = 0;
    u8 timers[TIMER_STATE_SIZE] = {};
    u8* dma = nullptr;  // allocated once
    u64 stores = 0, io_accesses = 0;
    u32 io_last_read = 0;
    u32 last_store_pc = 0, current_func = 0, last_func_addr = 0;
    int dispatch_depth = 0, bail_pending = 0;
    Nesting nesting{};
    GteViewState view{};
};

// Lives as long as the program, so the RAM and DMA buffers are reused from pass to pass instead of
// being allocated afresh.
Checkpoint cp;

// The hash of the machine state, in the manner of FNV-1a over 64-bit words.
constexpr u64 HASH_SEED = 0x14650fb0739d0383ull;
constexpr u64 HASH_PRIME = 0x100000001b3ull;

struct StateHash {
    u64 h = HASH_SEED;
    // The result depends on the order of the words, so two hashes compare only if the same parts
    // were fed in the same sequence. The product wraps modulo 2^64.
    void word(u64 v) { h = (h ^ v) * HASH_PRIME; }
    // Feeds one word per byte, low byte first: 0x0102 over 4 bytes goes in as 2, 1, 0, 0.
    void bytes_of(u64 v, int n) {
        for (int i = 0; i < n; ++i) word((v >> (8 * i)) & 0xFF);
    }
    // Loads eight bytes at a time through memcpy, which needs no alignment, and then the rest
    // singly: 20 bytes make two words and four single bytes. Words are read in the host's byte
    // order, so hashes are for comparison on the same kind of host.
    void block(const u8* p, size_t size) {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            u64 v;
            std::memcpy(&v, p + i, 8);
            word(v);
        }
        for (; i < size; ++i) word(p[i]);
    }
    // Registers two to a word, the lower-numbered one in the low half.
    void register_pairs(const u32* r, int count) {
        // An odd count would leave the last register out; the callers pass 32.
        for (int i = 0; i + 1 < count; i += 2) word(static_cast<u64>(r[i]) | (static_cast<u64>(r[i + 1]) << 32));
    }
};

// A device blob hashed through a scratch buffer grown as needed; skipped
// when its size is 0 or the buffer cannot be had.
struct BlobBuffer {
    u8* data = nullptr;
    u32 capacity = 0;
    u8* get(u32 size) {
        if (size <= capacity) return data;
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // valid. data and capacity then still describe it.
        u8* grown = static_cast<u8*>(std::realloc(data, size));
        if (!grown) return nullptr;
        data = grown;
        capacity = size;
        return data;
    }
};
BlobBuffer blob;

// The save callback must fill exactly size bytes, as the whole buffer is hashed afterwards. A
// skipped blob leaves the hash as it was, so its state then plays no part in the comparison.
template <typename Save>
void hash_blob(StateHash& hash, u32 size, Save save) {
    if (size == 0) return;
    u8* buffer = blob.get(size);
    if (!buffer) return;
    save(buffer);
    hash.block(buffer, size);
}

// Appends one entry of the nesting text, never past its end.
void note(char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text must already be terminated; an empty one gets no leading separator. Both writes are
// bounded by the space left, so an entry that does not fit is cut off and still terminated.
void note(char* text, const char* fmt, ...) {
    size_t used = std::strlen(text);
    if (used + 1 >= RENDER_PASS_TEXT_SIZE) return;
    if (used > 0) {
        std::snprintf(text + used, RENDER_PASS_TEXT_SIZE - used, ", ");
        used = std::strlen(text);
    }
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + used, RENDER_PASS_TEXT_SIZE - used, fmt, args);
    va_end(args);
}

// Compared field by field, so any other bytes in the struct have no influence.
bool same_mod_context(const ModHookContext& a, const ModHookContext& b) {
    return a.depth == b.depth && a.skip_requested == b.skip_requested && a.plugin == b.plugin && a.ctx == b.ctx;
}

}  // namespace

// Returns 1 when the checkpoint stands, or 0 with the reason in the engine state. The steps that
// can fail come first: on a failure the previously saved values have not been overwritten, and the
// GPU checkpoint is tried after both allocations, so it is not left open by a failed one.
int render_pass_checkpoint(CpuContext* ctx) {
    RenderPassEngineState& e = render_pass_state();
    e.checkpoint_reason = nullptr;
    const u32 ram_size = mem_ram_size();
    if (cp.ram_capacity < ram_size) {
        u8* grown = static_cast<u8*>(std::realloc(cp.ram, ram_size));
        if (!grown) {
            e.checkpoint_reason = "checkpoint_ram";
            return 0;
        }
        cp.ram = grown;
        cp.ram_capacity = ram_size;
    }
    // Its presence also decides whether render_pass_state_hash covers DMA. Hashes to be compared
    // should therefore both be taken after the first checkpoint has allocated it.
    if (!cp.dma) {
        cp.dma = static_cast<u8*>(std::malloc(DMA_STATE_SIZE));
        if (!cp.dma) {
            e.checkpoint_reason = "checkpoint_dma";
            return 0;
        }
    }
    if (!gpu_state_checkpoint()) {
        e.checkpoint_reason = "checkpoint_gpu";
        return 0;
    }
    // From here on no step reports a failure. The guest must not run until the function returns,
    // or the parts would come from different moments.
    cp.ctx = *ctx;
    cp.ram_size = ram_size;
    std::memcpy(cp.ram, mem_ram_base(), ram_size);
    std::memcpy(cp.scratchpad, mem_scratchpad_base(), MEM_SCRATCHPAD_SIZE);
    cpu_icache_state_save(cp.icache);
    cp.i_stat = irq_stat();
    cp.i_mask = irq_mask();
    cp.vblank_progress = clock_vblank_progress();
    timer_save_state(cp.timers);
    dma_save_state(cp.dma);
    // Bus counters and dispatch globals are saved as well, so that work done inside the pass
    // leaves no mark on them once it is undone.
    cp.stores = mem_store_counter;
    cp.io_accesses = mem_io_counter;
    cp.io_last_read = mem_io_last_read;
    cp.last_store_pc = last_store_pc;
    cp.current_func = current_func;
    cp.last_func_addr = last_func_addr;
    cp.dispatch_depth = dispatch_depth;
    cp.bail_pending = bail_pending;
    cp.nesting = Nesting::now();
    gte_save_view_state(&cp.view);
    gte_geom_checkpoint();
    return 1;
}

// Needs a checkpoint that succeeded: the buffers and sizes are used unchecked. Run
// render_pass_nesting_check first when its report is wanted, because this call puts the counters
// back and wipes out the differences.
void render_pass_restore(CpuContext* ctx) {
    gpu_state_rollback();
    dma_load_state(cp.dma, DMA_STATE_SIZE);
    timer_load_state(cp.timers, TIMER_STATE_SIZE);
    clock_set_vblank_progress(cp.vblank_progress);
    irq_set_stat(cp.i_stat);
    irq_set_mask(cp.i_mask);
    // Uses the size recorded with the checkpoint, which is how much of the buffer was filled then.
    std::memcpy(mem_ram_base(), cp.ram, cp.ram_size);
    std::memcpy(mem_scratchpad_base(), cp.scratchpad, MEM_SCRATCHPAD_SIZE);
    cpu_icache_state_load(cp.icache, CPU_ICACHE_SECTION_SIZE);
    *ctx = cp.ctx;
    // Comes after the interrupt status, the mask and the context are back, so that it works on
    // restored values; placed before the context copy, any change it made there would be
    // overwritten.
    irq_update_cause();
    mem_store_counter = cp.stores;
    mem_io_counter = cp.io_accesses;
    mem_io_last_read = cp.io_last_read;
    // Not a saved value: it is set to all ones, whatever it held at the checkpoint.
    mem_io_poll_served = ~0ull;
    last_store_pc = cp.last_store_pc;
    current_func = cp.current_func;
    last_func_addr = cp.last_func_addr;
    dispatch_depth = cp.dispatch_depth;
    bail_pending = cp.bail_pending;
    cp.nesting.put_back();
    gte_restore_view_state(&cp.view);
    mem_arena_rollback();
    gte_geom_rollback();
}

// Reaches further than render_pass_restore, which makes no call of its own to put back the clock's
// time, CD, SPU, SIO or MDEC state; a pass that changed those shows up as a different hash. The
// store and I/O counters and the nesting counters are not hashed, so equal hashes say nothing
// about them.
u64 render_pass_state_hash(const CpuContext* ctx) {
    StateHash hash;
    hash.register_pairs(ctx->gpr, 32);
    hash.bytes_of(ctx->hi, 4);
    hash.bytes_of(ctx->lo, 4);
    hash.register_pairs(ctx->cop0, 32);
    hash.register_pairs(ctx->gte_data, 32);
    hash.register_pairs(ctx->gte_ctrl, 32);

    hash.block(mem_ram_base(), mem_ram_size());
    hash.block(mem_scratchpad_base(), MEM_SCRATCHPAD_SIZE);
    // The mod arenas enter as one ready-made hash, not as their bytes.
    hash.word(mem_arena_hash());
    u8 icache[CPU_ICACHE_SECTION_SIZE];
    cpu_icache_state_save(icache);
    hash.block(icache, sizeof icache);

    hash.bytes_of(irq_stat(), 4);
    hash.bytes_of(irq_mask(), 4);
    hash.bytes_of(clock_vblank_progress(), 4);

    hash.word(clock_now());
    u8 speed[CLOCK_SPEED_SECTION_SIZE];
    clock_save_speed_state(speed);
    hash.block(speed, sizeof speed);
    u8 timers[TIMER_STATE_SIZE];
    timer_save_state(timers);
    hash.block(timers, sizeof timers);

    // DMA is left out until a checkpoint has allocated its buffer.
    if (cp.dma) hash_blob(hash, DMA_STATE_SIZE, [](u8* out) { dma_save_state(out); });
    hash.word(gpu_state_hash());
    // The size is asked for at each call. If it differs between two hashes, a different number of
    // bytes goes in, and the hashes will almost surely differ.
    hash_blob(hash, cdrom_state_size(), [](u8* out) { cdrom_state_save(out); });
    hash_blob(hash, spu_state_size(), [](u8* out) { spu_state_save(out); });
    hash_blob(hash, sio_state_size(), [](u8* out) { sio_state_save(out); });
    hash_blob(hash, mdec_state_size(), [](u8* out) { mdec_state_save(out); });
    return hash.h;
}

// Returns 1 when something was left behind, with the list in the engine state's nesting text, such
// as "call unit +1, DMA depth +1". It must run before the restore. Differences are current minus
// checkpointed, so a deferral of 2 at the checkpoint, against 0 now, reads -2.
int render_pass_nesting_check(s32 checkpointed_cycle_deferral) {
    char* text = render_pass_state().nesting;
    text[0] = '\0';
    const Nesting& was = cp.nesting;
    const Nesting is = Nesting::now();
    // The clock keeps no deferred commits of its own: its count is 0.
    if (checkpointed_cycle_deferral != 0) note(text, "cycle deferral %+d", -checkpointed_cycle_deferral);
    if (is.call_unit != was.call_unit) note(text, "call unit %+d", is.call_unit - was.call_unit);
    if (is.native_depth != was.native_depth) note(text, "shard stack %+d", is.native_depth - was.native_depth);
    if (is.cycle_hook != was.cycle_hook) note(text, "shard cycle hook");
    if (is.dma_depth != was.dma_depth) note(text, "DMA depth %+d", is.dma_depth - was.dma_depth);
    // The depths are unsigned, so the difference wraps and the cast gives it back its sign: 1 now
    // against 2 before prints -1.
    if (is.host_store_depth != was.host_store_depth)
        note(text, "host store depth %+d", static_cast<int>(is.host_store_depth - was.host_store_depth));
    if (is.interp_active != was.interp_active) note(text, "interpreter flag");
    if (is.precise_armed != was.precise_armed) note(text, "precise flag");
    if (is.exec_phase != was.exec_phase) note(text, "exec phase %d->%d", is.exec_phase, was.exec_phase);
    if (is.delayed_load.pending != was.delayed_load.pending) note(text, "pending load");
    if (is.mod.depth != was.mod.depth) note(text, "mod entries %+d", static_cast<int>(is.mod.depth - was.mod.depth));
    if (is.mod.plugin != was.mod.plugin) note(text, "mod owner");
    if (is.mod.ctx != was.mod.ctx) note(text, "mod completion context");
    if (is.host_call_depth != was.host_call_depth)
        note(text, "host adapter depth %u->%u", was.host_call_depth, is.host_call_depth);
    if (is.run_end != was.run_end) note(text, "guest span");
    // Any entry makes the text non-empty, so the text itself serves as the flag.
    return text[0] != '\0';
}

// Answers yes or no without touching the text. Unlike render_pass_nesting_check it also compares
// run_start and the mod context's skip_requested, but it leaves out the pending load. Neither
// function compares native_pc.
int render_pass_nesting_balanced() {
    const Nesting& was = cp.nesting;
    const Nesting is = Nesting::now();
    return is.call_unit == was.call_unit && is.dma_depth == was.dma_depth &&
           is.host_store_depth == was.host_store_depth && is.interp_active == was.interp_active &&
           is.precise_armed == was.precise_armed && is.exec_phase == was.exec_phase &&
           is.native_depth == was.native_depth &&
           is.cycle_hook == was.cycle_hook && is.run_start == was.run_start && is.run_end == was.run_end &&
           same_mod_context(is.mod, was.mod) && is.host_call_depth == was.host_call_depth;
}
