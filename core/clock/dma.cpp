// The DMA controller: registers, channel starts, paced transfers, modelled
// completion delays and the completion interrupt.
#include "core/clock/dma.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma_diag.h"
#include "core/clock/dma_internal.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/interp/lockstep.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/pgxp/pgxp.h"
#include "core/pgxp/pgxp_hooks.h"
#include "core/snapshot_io.h"
#include "diag/crash/crash.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "modules/overlay_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

// A write to a channel's control register that covers the busy bit starts or stops that channel,
// and the channel then follows one of three paths. GPU blocks and SPU transfers move their words
// inside the write and leave a completion that counts down, while PIO and OTC finish on the spot.
// MDEC and CD-ROM streams and the GPU list walker are carried on by dma_advance as guest cycles
// pass. The scheduler asks dma_cycles_to_event how far it may go before calling dma_advance. A
// finished transfer goes through dma_complete_channel, which drops the busy bit and raises the
// interrupt, and nearly all state sits in the single record s.
s32 dma_transfer_depth = 0;
// The guest cycle of the last advance in which an MDEC output or CD-ROM stream put words into RAM.
// Reset and snapshot load set it back to 0.
u64 dma_stream_ram_store_at = 0;
// The program counter recorded when the most recently published channel was started. It keeps that
// value after the transfer is unpublished.
u32 dma_transfer_store_pc = 0;

namespace {

using dma::GpuListWalker;

constexpr u32 DMA_BASE = 0x1F801080u;
constexpr u32 DPCR_ADDR = 0x1F8010F0u;
constexpr u32 DICR_ADDR = 0x1F8010F4u;
// No nibble here has its bit 3 set, so enabled() is false for all channels after a reset until the
// guest writes DPCR.
constexpr u32 DPCR_RESET = 0x07654321u;
// In words: 0x80000 of them are 2 MB. dma_start_channel halts on a longer block transfer before
// any word moves.
constexpr u32 MAX_BLOCK_WORDS = 0x80000;
constexpr u32 SPU_CYCLES_PER_WORD = 48;
// Cycles of credit one output word costs. A credit of 30 buys two words and leaves 2 for the next
// advance.
constexpr u32 MDEC_OUT_COST = 14;
// RAM offsets, upper bound excluded. CD-ROM loads that start inside this window are not reported
// to the overlay capture.
constexpr u32 DEVICE_WINDOW_LO = 0x1C0000;
constexpr u32 DEVICE_WINDOW_HI = 0x200000;

namespace chcr {
constexpr u32 FROM_RAM = 1u << 0;
constexpr u32 STEP_BACK = 1u << 1;
constexpr u32 BUSY = 1u << 24;
constexpr u32 TRIGGER = 1u << 28;
constexpr u32 sync_mode(u32 v) { return (v >> 9) & 3; }
constexpr bool from_ram(u32 v) { return v & FROM_RAM; }
}  // namespace chcr

namespace dicr {
constexpr u32 FORCE = 1u << 15;
constexpr u32 MASTER = 1u << 23;
// Leaves out the flags in bits 24 to 30, which a write clears rather than stores, and bit 31,
// which dma_read_dicr computes on each read.
constexpr u32 WRITABLE = 0x00FF807Fu;
constexpr u32 FLAGS = 0x7Fu << 24;
constexpr u32 enable(u32 ch) { return 1u << (16 + ch); }
constexpr u32 flag(u32 ch) { return 1u << (24 + ch); }
// The channel enable bits need no test here, because dma_complete_channel sets a flag only while
// its channel is enabled. FORCE raises the line without MASTER.
constexpr bool irq_line(u32 v) { return (v & FORCE) || ((v & MASTER) && (v & FLAGS)); }
}  // namespace dicr

struct Channel {
    u32 madr, bcr, chcr;
};

// A transfer paced by guest cycles. credit holds cycles granted but not yet spent on words; words
// keeps the starting length while remaining falls to 0. The CD-ROM stream keeps its starting RAM
// offset in extra, because MADR moves during the transfer.
struct StreamTransfer {
    u8 active, state;
    u32 words, remaining, credit, extra;
};

// A transfer whose data has already moved. What still waits is the drop of the busy bit and the
// interrupt, due when delay cycles have passed.
struct PendingCompletion {
    u8 pending;
    u32 words, delay;
};

// The registers, streams, walker and pending completions go into the snapshot through
// state_fields. The mask, the published context, the store addresses and the counters do not, so a
// load has to keep or rebuild them.
struct DmaState {
    Channel ch[DMA_CHANNELS];
    u32 dpcr;
    u32 dicr;
    StreamTransfer mdec_in, mdec_out, cd;
    GpuListWalker walker;
    PendingCompletion done[DMA_CHANNELS];
    // Bit ch set while done[ch] is pending (derived; rebuilt on load).
    u32 done_mask;
    // published context and statistics
    s32 ctx_channel;
    // MADR and BCR as they stood when the channel was published. They do not follow the transfer
    // while it moves.
    u32 ctx_address;
    u32 ctx_bcr;
    u32 store_pc[DMA_CHANNELS];
    u64 unhandled;
    // Counts starts in list mode, including those that find a walk already active and merely carry
    // it on.
    u64 list_starts;
};

DmaState s{};
// Null selects the machine's own operations, and also lets held_run take its direct-call path.
const DmaListOps* g_list_ops = nullptr;

// Wraps an address into RAM and aligns it to a word. With a mask of 0x1FFFFF, 0x80200006 becomes
// 4, so a transfer that runs off the end of RAM goes on at its start.
u32 ram_word_address(u32 a) { return a & mem_ram_mask & ~3u; }
u32 ram_read(u32 a) {
    u32 v;
    std::memcpy(&v, mem_ram_base() + ram_word_address(a), 4);
    return v;
}
// What DMA writes into the bytes [a, a + n) of RAM bring about: the pages
// may now hold code other than what was compiled (their code-dirty bits, the
// code epoch and the kernel verdicts follow), and the interpreter's
// executed-word maps and native overlays forget them.
void ram_written(u32 a, u32 n) {
    mem_invalidate_code(a, n);
    // Splits the range at 4 KB pages: 16 bytes at 0xFF8 are noted as 8 bytes in page 0 and 8 in
    // page 1. n must not be 0, since a + n - 1 would then wrap for a = 0; callers test for that
    // first.
    for (u32 page = a >> 12; page <= (a + n - 1) >> 12; ++page) {
        const u32 lo = std::max(a, page << 12), hi = std::min(a + n, (page + 1) << 12);
        mem_note_code_store(lo, hi - lo);
    }
}

// Every DMA write into RAM goes through one writer per transfer step. No
// store hook follows such a write, so the word's precision record goes stale
// here; the words written are gathered into runs of adjacent words (in
// either direction) and reported to ram_written when a run breaks and at the
// flush that ends the step. Trivially destructible, like every frame the
// emulation may leave by a jump.
class RamWriter {
public:
    void write(u32 address, u32 v) {
        const u32 a = ram_word_address(address);
        std::memcpy(mem_ram_base() + a, &v, 4);
        if (pgxp_live) pgxp_invalidate_word(a);
        // The test for an empty run comes first: after a flush both ends are 0, and a word at
        // offset 0 would otherwise seem to extend a run. Words at 0x100 and 0x104 give [0x100,
        // 0x108); words at 0x100 and 0xFC give [0xFC, 0x104).
        if (lo_ != hi_ && a == hi_) {
            hi_ += 4;
        } else if (lo_ != hi_ && a + 4 == lo_) {
            lo_ = a;
        } else {
            flush();
            lo_ = a;
            hi_ = a + 4;
        }
    }
    // The owner must call this after its last word. No destructor does it, so without the call the
    // last run would never reach ram_written and stale compiled code could stay in use.
    void flush() {
        if (lo_ != hi_) ram_written(lo_, hi_ - lo_);
        lo_ = hi_ = 0;
    }

private:
    u32 lo_ = 0, hi_ = 0;  // [lo, hi): RAM offsets; empty when equal
};

bool in_device_window(u32 physical) { return physical >= DEVICE_WINDOW_LO && physical < DEVICE_WINDOW_HI; }

// Each channel has four bits in DPCR, the top one being its enable: channel 2 is enabled by bit
// 11.
bool enabled(u32 ch) { return s.dpcr & (1u << (3 + 4 * ch)); }
bool busy(u32 ch) { return s.ch[ch].chcr & chcr::BUSY; }
s32 step_of(u32 ch) { return (s.ch[ch].chcr & chcr::STEP_BACK) ? -4 : 4; }

// A count of 0 in the low half stands for 0x10000 words.
u32 block_words(u32 bcr) { return (bcr & 0xFFFF) ? (bcr & 0xFFFF) : 0x10000; }

// In sync mode 1 the high half of BCR counts blocks, with 0 taken as one block: 0x00040010 gives
// 16 * 4 = 64 words. Other modes ignore the high half.
u32 channel_words(u32 ch) {
    const Channel& c = s.ch[ch];
    u64 words = block_words(c.bcr);
    if (chcr::sync_mode(c.chcr) == 1) words *= (c.bcr >> 16) ? (c.bcr >> 16) : 1;
    return static_cast<u32>(std::min<u64>(words, 0xFFFFFFFFu));
}

// Call with the channel before its words move and with -1 after, in pairs. The depth counts nested
// pairs: a list start that holds the CPU has the GPU channel published while the events it runs
// publish channels again through dma_advance. The last branch keeps the depth from falling below
// 0.
void publish(s32 ch) {
    s.ctx_channel = ch;
    if (ch >= 0) {
        s.ctx_address = s.ch[ch].madr;
        s.ctx_bcr = s.ch[ch].bcr;
        dma_transfer_store_pc = s.store_pc[ch];
        ++dma_transfer_depth;
    } else if (dma_transfer_depth > 0) {
        --dma_transfer_depth;
    }
}

void raise_dma_irq() { irq_raise(IRQ_DMA, s.dicr); }

dma::diag::Regs regs_of(u32 ch) { return {s.ch[ch].madr, s.ch[ch].bcr, s.ch[ch].chcr, s.dpcr}; }

// Guest event ring kinds of the controller.
constexpr u16 EVENT_START = 5, EVENT_COMPLETE = 6, EVENT_PENDING = 8, EVENT_START_WORDS = 9,
              EVENT_COMPLETE_CHCR = 10;

// The flag is latched only when both MASTER and the channel's enable are set. The interrupt is
// raised only when the line goes from low to high, so a completion that finds another channel's
// flag still unacknowledged adds its own flag but raises nothing new.
void dma_complete_channel(u32 ch, u32 words) {
    const u32 dicr_before = s.dicr;
    const u32 stat_before = irq_stat();
    s.ch[ch].chcr &= ~(chcr::BUSY | chcr::TRIGGER);
    if ((s.dicr & dicr::MASTER) && (s.dicr & dicr::enable(ch))) {
        const bool before = dicr::irq_line(s.dicr);
        s.dicr |= dicr::flag(ch);
        if (!before && dicr::irq_line(s.dicr)) raise_dma_irq();
    }
    dma::diag::trace('C', ch, words, regs_of(ch), dicr_before, s.dicr, stat_before);
    dbg_event_ring_record(EVENT_COMPLETE, static_cast<u8>(ch), s.ch[ch].chcr);
    dbg_event_ring_record(EVENT_COMPLETE_CHCR, static_cast<u8>(ch + 1), s.ch[ch].chcr);
}

// Clears the record and its mask bit together. advance_completions and next_completion trust the
// mask alone, so the two must never differ.
void clear_pending(u32 ch) {
    s.done[ch] = PendingCompletion{};
    s.done_mask &= ~(1u << ch);
}

void set_pending(u32 ch, u32 words, u32 delay) {
    // During a render pass no delay is modelled: the channel completes inside the start, and
    // done[] stays untouched.
    if (guest_clock.render_pass_active) {
        dma_complete_channel(ch, words);
        return;
    }
    s.done[ch] = {1, words, delay};
    s.done_mask |= 1u << ch;
    dbg_event_ring_record(EVENT_PENDING, static_cast<u8>(ch), s.ch[ch].chcr);
}

// --- the machine's GPU list operations ------------------------------------

u32 gpu_map(void*, u32 a) { return mem_dma_address(a); }
u32 gpu_read(void*, u32 a) { return mem_read32(a); }
void gpu_header(void*, u32 node, u32 h) { gpu_ws_ui_note_dma_packet(node, h); }
u32 gpu_packet(void*, u32 node, u32 words) {
    gpu_ws_ui_note_dma_block(node, words);
    gpu_dma_seq_step(node, words);
    return 1;
}
void gpu_word(void*, u32 a, u32 w) {
    gpu_set_gp0_source_addr(a);
    gpu_write_gp0(w);
}
void gpu_done(void*, u32 error) { dma_gpu_list_finished(error); }

// Host time goes into the hold's diagnostic record and nowhere else, so guest state does not
// depend on it.
u64 host_us_now() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const DmaListOps kGpuListOps = {nullptr, gpu_map, gpu_read, gpu_header, gpu_packet, gpu_word, gpu_done};

// The same operations as direct calls, for the held walk's stretch: the
// guest clock moves with the walk's cycles, as it would a cycle at a time.
// Nothing a word sets off arms a bus hook or a read watch, so a stretch
// without them reads a mapped RAM word straight from RAM, as the bus would.
template <bool Plain>
struct MachineOps {
    static u32 read(u32 a) {
        // No mask is applied here, unlike in ram_read: an address below 0x800000 serves as the
        // offset from the RAM base as it stands. Others go through the bus.
        if (Plain && a < 0x800000u) {
            u32 v;
            std::memcpy(&v, mem_ram_base() + a, 4);
            return v;
        }
        return mem_read32(a);
    }
    static u32 map(u32 a) { return gpu_map(nullptr, a); }
    static void header(u32 node, u32 h) { gpu_header(nullptr, node, h); }
    static u8 packet(u32 node, u32 words) { return gpu_packet(nullptr, node, words) != 0; }
    static void word(u32 a) { gpu_word(nullptr, a, read(a)); }
    // A run of packet words that lies in a row in RAM goes to the port in
    // one call; the port sees the same words, addresses and cycles. False
    // leaves the run to the word-by-word steps.
    static bool run(u32 words, u32 first, u32 n, bool deliver) {
        if (!Plain || !deliver) return false;
        // Mapping the first and last word is enough to see whether the run is unbroken: for 8
        // words the mapped addresses must lie 28 bytes apart. A run that wraps round the end of
        // RAM fails this and is left to the single steps.
        const u32 a0 = map(words + 4 * first), a1 = map(words + 4 * (first + n - 1));
        if (a1 >= 0x800000u || a1 - a0 != 4 * (n - 1)) return false;
        gpu_write_gp0_run(mem_ram_base() + a0, n, a0, &guest_clock.cycles);
        return true;
    }
    static void done(u8 error) { gpu_done(nullptr, error); }
    static void charge(u32 cycles) { guest_clock.cycles += cycles; }
};

const DmaListOps& list_ops() { return g_list_ops ? *g_list_ops : kGpuListOps; }

// Clearing the channel's DPCR enable pauses a walk without ending it. The walker stays active, and
// goes on once the channel is enabled again.
bool walker_running() { return s.walker.active && busy(DMA_GPU) && enabled(DMA_GPU); }

// Packet words the walker has processed (its progress counts headers too).
u32 walker_words() { return s.walker.progress - s.walker.visited; }

// Channels in ascending order; the mask is read afresh after each
// completion, which may make a later channel pending.
void advance_completions(u32 n) {
    for (u32 ch = 0; ch < DMA_CHANNELS; ++ch) {
        const u32 later = s.done_mask >> ch;
        if (later == 0) break;
        // Jumps to the next pending channel. With channels 4 and 6 pending, the first pass goes
        // from 0 to 4, and the next shifts the mask by 5 and lands on 6.
        ch += static_cast<u32>(__builtin_ctz(later));
        PendingCompletion& p = s.done[ch];
        // A delay equal to n ends in this advance: 10 cycles left and n = 10 completes, while n =
        // 9 leaves 1.
        if (p.delay > n) {
            p.delay -= n;
        } else {
            // p refers to the record that clear_pending zeroes, so the word count has to be copied
            // out first.
            const u32 words = p.words;
            clear_pending(ch);
            dma_complete_channel(ch, words);
        }
    }
}

// Cycles to the earliest pending completion.
u32 next_completion() {
    u32 best = 0xFFFFFFFFu;
    // Clears the lowest set bit on each pass, so only pending channels are looked at. With none
    // pending the answer stays 0xFFFFFFFF.
    for (u32 m = s.done_mask; m != 0; m &= m - 1) best = std::min(best, s.done[__builtin_ctz(m)].delay);
    return best;
}

// The held GPU list walk: the controller's other work is the pending
// completions; a running stream, whose pace follows its device, ends the
// walker's stretch.
u32 held_rest() {
    if (s.mdec_in.active || s.mdec_out.active || s.cd.active) return 0;
    return next_completion();
}

// The stretch's steps, one cycle each, until the walker stops.
template <class Step>
u32 held_steps(u32 room, Step step) {
    u32 n = 0;
    while (n < room) {
        // The counter moves before the step, so whatever the step sets off sees the cycle it
        // belongs to. The step that ends the walk is counted as well.
        ++guest_clock.cycles;
        ++n;
        step();
        if (!walker_running()) break;
    }
    return n;
}

// The walk is published once for the stretch: nothing runs between its
// steps, and the channel's address changes only at the last.
u32 held_run(u32 room) {
    publish(DMA_GPU);
    u32 n;
    if (g_list_ops == nullptr) {
        // Nothing a word sets off reaches the channel's registers, so the
        // walker runs while it is active.
        const u64 start = guest_clock.cycles;
        if ((mem_hook_mode | dbg_read_watch) == 0) {
            MachineOps<true> ops;
            dma::walk_list(s.walker, room, ops);
        } else {
            MachineOps<false> ops;
            dma::walk_list(s.walker, room, ops);
        }
        // The cycles taken are read off the counter, because the direct operations move it
        // themselves through charge and the port's run call is handed a pointer to it.
        n = static_cast<u32>(guest_clock.cycles - start);
    } else {
        const DmaListOps& ops = *g_list_ops;
        n = held_steps(room, [&ops] { dma::gpu_list_walker_step(s.walker, 1, ops); });
    }
    publish(-1);
    return n;
}

// Completions are all that is left to advance here: held_run has already given the walker its
// cycles, and held_rest answers 0 while a stream is active, which keeps streams out of the
// stretch.
void held_pass(u32 n) {
    if (n != 0) advance_completions(n);
}

const ClockHeldWork kHeldWalker = {held_rest, held_run, held_pass};

// --- channel starts --------------------------------------------------------

void start_gpu_list() {
    ++s.list_starts;
    dma::diag::walk_start(s.walker.active != 0, s.store_pc[DMA_GPU], clock_now());
    if (!s.walker.active) {
        // An operation set may come without a map function; MADR is then used as it stands.
        const u32 start = list_ops().map ? list_ops().map(list_ops().context, s.ch[DMA_GPU].madr) : s.ch[DMA_GPU].madr;
        gpu_dma_seq_reset();
        gpu_ws_prescan_ordering_table(start);
        s.walker = GpuListWalker{};
        s.walker.active = 1;
        s.walker.state = dma::HEADER;
        s.walker.start = s.walker.node = start;
        // Makes the first step due one cycle from now in dma_cycles_to_event.
        s.walker.wait = 1;
        s.walker.limit = dma::WALKER_NODE_LIMIT;
        s.walker.empties = 0xFFFFFFFFu;
        dbg_gpu_timeline_record(1, start, 0);
    }
    // The step gets an unbounded cycle count and nothing is charged to the guest clock here, so
    // the list is finished before the register write returns.
    if (guest_clock.render_pass_active) {
        while (s.walker.active) dma::gpu_list_walker_step(s.walker, ~0ull, list_ops());
        return;
    }
    // Holding the CPU means running the scheduler from here. That must not happen while an event
    // run is already under way, and lockstep and budget mode set their own pace.
    if (guest_clock.in_events || lockstep_active || guest_clock.budget_mode) return;
    // Hold the CPU until the list is done.
    if (!walker_running()) return;
    dma::diag::Hold hold{};
    hold.cycle = clock_now();
    hold.kick_pc = s.store_pc[DMA_GPU];
    hold.madr = s.walker.start;
    hold.in_exc = cpu_in_exception();
    // The walk may have begun with an earlier start, so the hold reports only the words added from
    // this point on.
    const u32 words_at_start = walker_words();
    const u64 host_start = host_us_now();
    // A walker that cannot read makes no progress: the loop below notices that.
    const bool alone = list_ops().read != nullptr;
    while (walker_running()) {
        if (alone) {
            // Takes as many cycles as possible with nothing else due. An answer of 0 means the
            // next cycle has other work, and the ordinary charge below handles it.
            if (const u32 cycles = clock_run_held(kHeldWalker)) {
                hold.steps += cycles;
                continue;
            }
        }
        const u32 progress = s.walker.progress;
        const u8 state = s.walker.state;
        // Charges the wait to the walker's next step in one go, and at least 1 so that time moves
        // on in each pass.
        clock_add_batched(std::max<u32>(s.walker.wait, 1));
        // The charge ran the events when it reached the deadline (the walker's
        // step is the earliest event); a second run at the same cycle would
        // find nothing to advance and set the same deadline again.
        if (guest_clock.processed_to != guest_clock.cycles || guest_clock.conservative) clock_catch_up_events();
        ++hold.steps;
        // The full wait has been charged, so a walker still active with the same progress and
        // state is stuck. Leaving the loop keeps the CPU from being held for ever.
        if (s.walker.active && s.walker.progress == progress && s.walker.state == state) break;
    }
    hold.words = walker_words() - words_at_start;
    hold.held_cycles = clock_now() - hold.cycle;
    hold.host_us = host_us_now() - host_start;
    hold.still_active = s.walker.active != 0;
    dma::diag::hold(hold);
}

// Moves the whole block during the register write and delays only the completion, by one cycle a
// word: BCR 0x00020010 in mode 1 moves 32 words now and completes 32 cycles later. MADR steps
// along with the words and is left past the last one.
void start_gpu_block() {
    Channel& c = s.ch[DMA_GPU];
    const u32 mode = chcr::sync_mode(c.chcr);
    const s32 step = step_of(DMA_GPU);
    u32 words = 0;
    if (chcr::from_ram(c.chcr)) {
        // Block mode multiplies the raw fields: a zero field moves nothing.
        words = mode == 1 ? (c.bcr & 0xFFFF) * (c.bcr >> 16) : block_words(c.bcr);
        for (u32 i = 0; i < words; ++i) {
            const u32 a = ram_word_address(c.madr);
            // The port must learn a word's RAM address before the word itself arrives.
            gpu_set_gp0_source_addr(a);
            gpu_write_gp0(ram_read(a));
            c.madr = ram_word_address(c.madr + step);
        }
    } else if (mode == 1) {
        words = (c.bcr & 0xFFFF) * (c.bcr >> 16);
        RamWriter ram;
        for (u32 i = 0; i < words; ++i) {
            ram.write(c.madr, gpu_read_data());
            c.madr = ram_word_address(c.madr + step);
        }
        ram.flush();
    } else {
        // A transfer from the GPU in a mode other than 1 moves nothing and completes at once with
        // 0 words.
        dma_complete_channel(DMA_GPU, 0);
        return;
    }
    set_pending(DMA_GPU, words, words);
}

// All words move now, in either direction, and only the completion waits: 16 words put it 16 * 48
// = 768 cycles ahead.
void start_spu(u32 words) {
    Channel& c = s.ch[DMA_SPU];
    const s32 step = step_of(DMA_SPU);
    const bool out = chcr::from_ram(c.chcr);
    dbg_event_ring_record(13, out ? 1 : 0, c.madr);
    RamWriter ram;
    for (u32 i = 0; i < words; ++i) {
        if (out)
            spu_dma_write(ram_read(c.madr));
        else
            ram.write(c.madr, spu_dma_read());
        c.madr = ram_word_address(c.madr + step);
    }
    ram.flush();
    const u64 delay = static_cast<u64>(words) * SPU_CYCLES_PER_WORD;
    set_pending(DMA_SPU, words, delay > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(delay));
}

// No device takes part. Towards RAM the range is filled with zeros, from RAM nothing is read and
// MADR merely steps on, and the channel completes without delay.
void start_pio(u32 words) {
    Channel& c = s.ch[DMA_PIO];
    const s32 step = step_of(DMA_PIO);
    const bool out = chcr::from_ram(c.chcr);
    RamWriter ram;
    for (u32 i = 0; i < words; ++i) {
        if (!out) ram.write(c.madr, 0);
        c.madr = ram_word_address(c.madr + step);
    }
    ram.flush();
    dma_complete_channel(DMA_PIO, words);
}

// Builds an empty list downwards from MADR, each word pointing to the one below and the last
// holding the end mark. MADR 0x1000 with a count of 4 writes 0xFFC at 0x1000, 0xFF8 at 0xFFC,
// 0xFF4 at 0xFF8 and the end mark at 0xFF4. The direction bits are not consulted, and MADR keeps
// its value.
void start_otc() {
    Channel& c = s.ch[DMA_OTC];
    const u32 n = block_words(c.bcr);
    u32 a = ram_word_address(c.madr);
    RamWriter ram;
    for (u32 i = 0; i + 1 < n; ++i) {
        const u32 below = ram_word_address(a - 4);
        ram.write(a, below & 0xFFFFFF);
        a = below;
    }
    ram.write(a, dma::LIST_END);
    ram.flush();
    dma_complete_channel(DMA_OTC, n);
}

// Only opens the record; the words move in later advances. A stream already active keeps its
// progress, so a repeated start does not rewind it.
void start_stream(StreamTransfer& t, u32 words, u8 state) {
    if (t.active) return;
    t = StreamTransfer{};
    t.active = 1;
    t.state = state;
    t.words = t.remaining = words;
}

void dma_start_channel(u32 ch) {
    Channel& c = s.ch[ch];
    if (!(c.chcr & chcr::BUSY) || !enabled(ch)) return;
    // The trigger bit falls as soon as the transfer begins, while the busy bit stays until
    // completion.
    c.chcr &= ~chcr::TRIGGER;
    s.store_pc[ch] = last_store_pc;
    const bool list = ch == DMA_GPU && chcr::sync_mode(c.chcr) == 2 && chcr::from_ram(c.chcr);
    u32 words = 0;
    if (!list) {
        words = channel_words(ch);
        // With a block size of 0 the drive says how many words there are, in place of the 0x10000
        // that channel_words reads into it.
        if (ch == DMA_CDROM && (c.bcr & 0xFFFF) == 0) words = cdrom_dma_word_count();
    }
    dma::diag::trace('S', ch, words, regs_of(ch), s.dicr, s.dicr, irq_stat());
    dbg_event_ring_record(EVENT_START, static_cast<u8>(ch), c.chcr);
    dbg_event_ring_record(EVENT_START_WORDS, static_cast<u8>(ch + 1), words);
    if (!list) {
        const bool blocks = chcr::sync_mode(c.chcr) == 1;
        // Comes before anything is published or moved, so a corrupt BCR cannot sweep over RAM:
        // 0xFFFF0010 in mode 1 asks for 0xFFFF0 words and halts. A GPU list is exempt, as its
        // length is not known from BCR.
        if ((blocks || (ch == DMA_CDROM && (c.bcr & 0xFFFF) == 0)) && words > MAX_BLOCK_WORDS) {
            char m[160];
            std::snprintf(m, sizeof m, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                          static_cast<int>(ch), words, c.madr, c.bcr, c.chcr);
            crash_fatal_halt(m);
        }
    }
    publish(static_cast<s32>(ch));
    switch (ch) {
        case DMA_MDEC_IN:
            if (!s.mdec_in.active) {
                start_stream(s.mdec_in, words, 1);
                mdec_dma_start_hook(c.madr);
            }
            break;
        case DMA_MDEC_OUT:
            if (!s.mdec_out.active) {
                start_stream(s.mdec_out, words, 1);
                mdec_dma_start_hook_out(c.madr);
            }
            break;
        case DMA_GPU:
            if (list)
                start_gpu_list();
            else
                start_gpu_block();
            break;
        case DMA_CDROM:
            if (chcr::from_ram(c.chcr)) {
                // The CD-ROM channel has no transfer from RAM. The start just drops the busy bit,
                // with no completion, flag or interrupt.
                c.chcr &= ~(chcr::BUSY | chcr::TRIGGER);
            } else if (!s.cd.active) {
                start_stream(s.cd, words, 0);
                // Kept apart from MADR, which moves with the words; advance_cd needs the start to
                // name the loaded range.
                s.cd.extra = c.madr & mem_ram_mask;
                dma::diag::cd_open(s.cd.extra, words, regs_of(DMA_CDROM), s.dicr);
            }
            break;
        case DMA_SPU: start_spu(words); break;
        case DMA_PIO: start_pio(words); break;
        case DMA_OTC: start_otc(); break;
        default: break;
    }
    publish(-1);
}

// Abandons whatever the channel has under way without a completion, so no flag is set and no
// interrupt follows. For SPU and GPU block transfers the words have already moved, and what is
// cancelled is the pending completion.
void dma_stop_channel(u32 ch) {
    if (ch == DMA_MDEC_IN) s.mdec_in = StreamTransfer{};
    if (ch == DMA_MDEC_OUT) s.mdec_out = StreamTransfer{};
    if (ch == DMA_CDROM) {
        if (s.cd.active) dma::diag::cd_close(false, s.ch[DMA_CDROM].madr, s.dicr);
        s.cd = StreamTransfer{};
    }
    if (ch == DMA_GPU && s.walker.active) {
        // Must come before the walker is reset, because it reports the nodes and words reached.
        dma::diag::walk_end(false, s.ch[DMA_GPU].chcr, s.walker.visited, walker_words(), clock_now());
        gpu_dma_seq_clear();
        s.walker = GpuListWalker{};
    }
    clear_pending(ch);
}

// --- paced transfers -------------------------------------------------------

void finish_mdec(u32 ch, StreamTransfer& t) {
    mdec_count_dma_words(s.ch[ch].madr, t.words);
    mdec_dma_done_hook(s.ch[ch].madr, t.words);
    // t refers to the stream inside s, so its length is saved before the record is cleared. The
    // stream is already closed when the completion runs.
    const u32 words = t.words;
    t = StreamTransfer{};
    clear_pending(ch);
    dma_complete_channel(ch, words);
}

// Turns n cycles into words. They join the credit, the credit divided by the word's cost gives the
// words allowed, and the cost of the words moved is taken off again. For output, a credit of 10
// plus 20 cycles allows two words at 14 each and leaves 2.
void dma_advance_mdec(u32 ch, u32 n) {
    StreamTransfer& t = ch == DMA_MDEC_IN ? s.mdec_in : s.mdec_out;
    Channel& c = s.ch[ch];
    if (!t.active || !busy(ch) || !enabled(ch)) return;
    const bool wrong = ch == DMA_MDEC_IN ? !chcr::from_ram(c.chcr) : chcr::from_ram(c.chcr);
    // The direction bit can change after the start. A stream that now points the wrong way is
    // closed with 0 words, yet still completes and may raise the interrupt.
    if (wrong) {
        mdec_dma_done_hook(c.madr, 0);
        t = StreamTransfer{};
        clear_pending(ch);
        dma_complete_channel(ch, 0);
        return;
    }
    const bool ready = ch == DMA_MDEC_IN ? mdec_dma_in_ready() : mdec_dma_out_ready();
    // Returning before the credit grows means that time spent waiting for the MDEC does not turn
    // into a burst later.
    if (!ready) return;
    t.credit = static_cast<u32>(std::min<u64>(static_cast<u64>(t.credit) + n, 0xFFFFFFFFu));
    const u32 cost = ch == DMA_MDEC_IN ? 1 : MDEC_OUT_COST;
    u32 allowed = std::min(t.credit / cost, t.remaining);
    const s32 step = step_of(ch);
    u32 moved = 0;
    publish(static_cast<s32>(ch));
    if (ch == DMA_MDEC_IN && step > 0) {
        while (moved < allowed && mdec_dma_in_ready()) {
            const u32 a = ram_word_address(c.madr);
            // Stops the run at the end of RAM so that the block pointer never passes it. With 2 MB
            // and a = 0x1FFFF8 the run is 2 words, and the mask then brings MADR back to 0.
            const u32 run = std::min(allowed - moved, (mem_ram_mask + 1 - a) / 4);
            const u32 took =
                mdec_dma_write_block(reinterpret_cast<const u32*>(mem_ram_base() + a), run);
            // Without this, an MDEC that takes nothing while still reporting ready would keep the
            // loop going for ever.
            if (took == 0) break;
            moved += took;
            c.madr = ram_word_address(c.madr + 4 * took);
        }
    } else {
        RamWriter ram;
        // Each word can fill or empty the MDEC's buffer, so readiness is tested again before the
        // next one.
        while (moved < allowed && (ch == DMA_MDEC_IN ? mdec_dma_in_ready() : mdec_dma_out_ready())) {
            if (ch == DMA_MDEC_IN)
                mdec_dma_write_word(ram_read(c.madr));
            else
                ram.write(c.madr, mdec_dma_read_word());
            c.madr = ram_word_address(c.madr + step);
            ++moved;
        }
        ram.flush();
    }
    publish(-1);
    if (ch == DMA_MDEC_OUT && moved != 0) dma_stream_ram_store_at = clock_now();
    // Only words that moved are paid for. If the MDEC stopped early, the rest of the credit stays
    // for the next advance.
    t.credit -= moved * cost;
    t.remaining -= moved;
    if (t.remaining == 0) finish_mdec(ch, t);
}

// Moves one word a cycle while the drive has data, and cycles spent waiting for the drive earn no
// credit. The overlay capture hears of the transfer twice: before its first word, to preserve what
// is there, and after its last, to note the load.
void advance_cd(u32 n) {
    StreamTransfer& t = s.cd;
    Channel& c = s.ch[DMA_CDROM];
    if (!t.active || !busy(DMA_CDROM) || chcr::from_ram(c.chcr) || !enabled(DMA_CDROM) || !cdrom_dma_ready()) return;
    t.credit = static_cast<u32>(std::min<u64>(static_cast<u64>(t.credit) + n, 0xFFFFFFFFu));
    const bool outside = !in_device_window(t.extra);
    // remaining equals words only until the first word has moved, so this runs while the old
    // contents are still in RAM.
    if (outside && t.remaining == t.words && t.words != 0)
        overlay_capture_preserve_range(0x80000000u | t.extra, t.words * 4);
    const s32 step = step_of(DMA_CDROM);
    u32 moved = 0;
    publish(DMA_CDROM);
    RamWriter ram;
    // The words the buffer holds in a row go at once, each to RAM as the
    // one-word steps would write it; the buffer's ready test is made before
    // each run as it was before each word (within a run it finds the words).
    u32 words[64];
    while (t.remaining > 0 && moved < t.credit && cdrom_dma_ready()) {
        // With 512 words left and ready and a credit of 100, the first pass takes 64 and the
        // second 36. The cap of 64 is the size of the local buffer.
        const u32 run = std::min({t.remaining, t.credit - moved, cdrom_dma_words_ready(), 64u});
        std::memcpy(words, cdrom_dma_take_words(run), 4 * run);
        for (u32 i = 0; i < run; ++i) {
            ram.write(ram_word_address(c.madr), words[i]);
            c.madr = ram_word_address(c.madr + step);
        }
        dma::diag::cd_words(words, run);
        t.remaining -= run;
        moved += run;
    }
    ram.flush();
    publish(-1);
    if (moved != 0) dma_stream_ram_store_at = clock_now();
    t.credit -= moved;
    if (t.remaining == 0) {
        // The range is described as running upwards from the starting offset, so a transfer
        // stepping down is not reported. The byte count is cut at the end of RAM, since words past
        // it wrapped to the start.
        if (outside && t.words != 0 && step > 0) {
            const u32 bytes = static_cast<u32>(
                std::min<u64>(static_cast<u64>(t.words) * 4, static_cast<u64>(mem_ram_mask) + 1 - t.extra));
            const s32 lba = cdrom_data_lba();
            if (lba >= 0) dma::diag::cd_read_log_add(lba, 0x80000000u | t.extra, bytes);
            overlay_capture_note_load(0x80000000u | t.extra, bytes, mem_ram_base() + t.extra);
        }
        // The stream is closed before the completion runs, with its length saved first. cd_close
        // comes last so that the DICR value it receives already shows any flag the completion set.
        const u32 words = t.words;
        t = StreamTransfer{};
        dma_complete_channel(DMA_CDROM, words);
        dma::diag::cd_close(true, c.madr, s.dicr);
    }
}

// Cycles to the end at one word a cycle, 0 when the credit already covers the rest. MDEC output
// costs 14 cycles a word, so for that stream the answer is early, never late.
u32 stream_left(const StreamTransfer& t) { return t.remaining > t.credit ? t.remaining - t.credit : 0; }

// Cycles to the nearest point where the controller's interrupt might rise, or 0xFFFFFFFF if the
// mask leaves DMA out or nothing is running. With enabled_only, channels whose completion could
// not set a flag under the present DICR are passed over.
u32 irq_horizon(u32 mask, bool enabled_only) {
    if (!(mask & (1u << IRQ_DMA))) return 0xFFFFFFFFu;
    auto counts = [enabled_only](u32 ch) {
        return !enabled_only || ((s.dicr & dicr::MASTER) && (s.dicr & dicr::enable(ch)));
    };
    u32 best = 0xFFFFFFFFu;
    if (s.mdec_in.active && counts(DMA_MDEC_IN)) best = std::min(best, stream_left(s.mdec_in));
    if (s.mdec_out.active && counts(DMA_MDEC_OUT)) best = std::min(best, stream_left(s.mdec_out));
    if (s.cd.active && counts(DMA_CDROM)) best = std::min(best, stream_left(s.cd));
    // This is the wait to the walker's next step, not the distance to the end of the list.
    if (s.walker.active && counts(DMA_GPU)) best = std::min(best, s.walker.wait);
    for (u32 ch = 0; ch < DMA_CHANNELS; ++ch)
        if (s.done[ch].pending && counts(ch)) best = std::min(best, s.done[ch].delay);
    return best;
}

// The snapshot section's one layout.
template <class IO>
void stream_fields(IO& io, StreamTransfer& t) {
    io.u8v(t.active);
    io.u8v(t.state);
    io.u32v(t.words);
    io.u32v(t.remaining);
    io.u32v(t.credit);
    io.u32v(t.extra);
}

// Saving and loading both run through this function, so the order and widths here are the format
// itself. A field added, dropped or moved changes how existing snapshots are read, and
// DMA_STATE_SIZE must agree with the total.
template <class IO>
void state_fields(IO& io, DmaState& d) {
    for (Channel& c : d.ch) {
        io.u32v(c.madr);
        io.u32v(c.bcr);
        io.u32v(c.chcr);
    }
    io.u32v(d.dpcr);
    io.u32v(d.dicr);
    stream_fields(io, d.mdec_in);
    stream_fields(io, d.mdec_out);
    stream_fields(io, d.cd);
    GpuListWalker& w = d.walker;
    io.u8v(w.active);
    io.u8v(w.state);
    io.u8v(w.deliver);
    io.u8v(w.error);
    for (u32* f : {&w.start, &w.node, &w.next, &w.count, &w.done, &w.wait, &w.visited, &w.limit, &w.progress,
                   &w.empties})
        io.u32v(*f);
    for (PendingCompletion& p : d.done) {
        io.u8v(p.pending);
        io.u32v(p.words);
        io.u32v(p.delay);
    }
}

}  // namespace

// --- registers ----------------------------------------------------------------

u32 dma_read_register(u32 address) {
    if (address == DPCR_ADDR) return s.dpcr;
    if (address == DICR_ADDR) return dma_read_dicr();
    if (address >= DMA_BASE && address < DMA_BASE + 16 * DMA_CHANNELS) {
        // 0x1F8010A8 lies 0x28 past the base: the index is 2 and the offset 8, which selects
        // channel 2's CHCR.
        const Channel& c = s.ch[(address - DMA_BASE) >> 4];
        switch (address & 0xF) {
            case 0: return c.madr;
            case 4: return c.bcr;
            case 8:
                if (address == DMA_BASE + 16 * DMA_GPU + 8) dma::diag::gpu_chcr_read(s.walker.active != 0);
                return c.chcr;
            // Other offsets inside a channel's block read as 0 and are not counted as unhandled,
            // whereas a write to one is.
            default: return 0;
        }
    }
    ++s.unhandled;
    return 0;
}

// mask marks the bits the access covers, so narrow writes leave the other bits alone: 0x11223344
// written with 0xAABBCCDD under mask 0xFF00 becomes 0x1122CC44.
void dma_write_register(u32 address, u32 value, u32 mask) {
    // Drops the scheduler's kept event time ahead of any change, since a list start may run the
    // scheduler before this function returns.
    clock_events_changed();
    auto merge = [value, mask](u32& r) { r = (r & ~mask) | (value & mask); };
    if (address == DPCR_ADDR) {
        merge(s.dpcr);
        return;
    }
    if (address == DICR_ADDR) {
        const u32 dicr_before = s.dicr;
        const u32 stat_before = irq_stat();
        const bool before = dicr::irq_line(s.dicr);
        const u32 writable = mask & dicr::WRITABLE;
        s.dicr = (s.dicr & ~writable) | (value & writable);
        // Writing 1 to a flag acknowledges it and writing 0 leaves it: flags 0x05000000 with bit
        // 24 written become 0x04000000.
        s.dicr &= ~(value & mask & dicr::FLAGS);
        // A write can raise the line as well as a completion can, for instance by setting MASTER
        // while a flag is still waiting. A line that was already high raises nothing again.
        if (!before && ((value & mask & dicr::FORCE) || dicr::irq_line(s.dicr))) raise_dma_irq();
        dma::diag::trace('W', 0, 0, {0, 0, 0, s.dpcr}, dicr_before, s.dicr, stat_before);
        return;
    }
    if (address >= DMA_BASE && address < DMA_BASE + 16 * DMA_CHANNELS) {
        const u32 ch = (address - DMA_BASE) >> 4;
        Channel& c = s.ch[ch];
        switch (address & 0xF) {
            case 0: merge(c.madr); return;
            case 4: merge(c.bcr); return;
            case 8:
                merge(c.chcr);
                // A narrow write that misses bit 24 changes the control bits but neither starts
                // nor stops the channel.
                if (mask & chcr::BUSY) {
                    if (value & chcr::BUSY)
                        dma_start_channel(ch);
                    else
                        dma_stop_channel(ch);
                }
                return;
            default: break;
        }
    }
    ++s.unhandled;
}

u32 dma_read_dpcr() { return s.dpcr; }
// Bit 31 shows the interrupt line and is worked out from the other bits, so it cannot go stale in
// s.dicr.
u32 dma_read_dicr() { return (s.dicr & 0x7FFFFFFFu) | (dicr::irq_line(s.dicr) ? 0x80000000u : 0); }

// --- scheduler -----------------------------------------------------------------

void dma_advance(u32 n) {
    // A completion with a delay of 0 would end even in an advance of no cycles; this keeps it
    // waiting until time really passes.
    if (n == 0) return;
    // Each stream's own first test is that it is active: an idle stream costs no call.
    if (s.mdec_in.active) dma_advance_mdec(DMA_MDEC_IN, n);
    if (s.mdec_out.active) dma_advance_mdec(DMA_MDEC_OUT, n);
    if (walker_running()) {
        publish(DMA_GPU);
        dma::gpu_list_walker_step(s.walker, n, list_ops());
        publish(-1);
    }
    if (s.cd.active) advance_cd(n);
    advance_completions(n);
}

// The length in cycles of a stretch in which the CD-ROM stream is the controller's sole moving
// part and has a word for every cycle; 0 when there is none.
u32 dma_cd_word_run() {
    const StreamTransfer& t = s.cd;
    const Channel& c = s.ch[DMA_CDROM];
    if (s.mdec_in.active || s.mdec_out.active || walker_running() || !t.active || !busy(DMA_CDROM) ||
        chcr::from_ram(c.chcr) || !enabled(DMA_CDROM))
        return 0;
    // Each advance takes its cycles' words and the credit left over; the
    // stream must neither end nor find the buffer empty before the stretch's
    // last cycle, and no completion may fall inside it.
    const u32 words = std::min(t.remaining, cdrom_dma_words_ready());
    // The credit alone covers all the words at hand, so the very next advance would use them up.
    if (words <= t.credit) return 0;
    // With 100 words at hand and a credit of 5, the first cycle takes 6 words and the 95th takes
    // the hundredth.
    const u32 run = words - t.credit;
    const u32 completion = next_completion();
    // The stretch stops one cycle short of a completion: one due in 40 cycles limits it to 39.
    return completion <= run ? (completion == 0 ? 0 : completion - 1) : run;
}

// Pending completions may still be running down, so dma_cycles_to_event still limits how far a
// caller can go.
bool dma_advance_only_counts() { return !s.mdec_in.active && !s.mdec_out.active && !walker_running() && !s.cd.active; }

bool dma_stream_writes_ram() { return s.mdec_out.active || s.cd.active; }

// An early bound on when a stream next writes RAM, with 0xFFFFFFFF for no such write in sight.
// Channels that store during their start, such as OTC or SPU reads, do not appear, because their
// words are in RAM before the register write returns.
u32 dma_cycles_to_ram_write() {
    u32 best = 0xFFFFFFFFu;
    auto live = [](const StreamTransfer& t, u32 ch) { return t.active && t.remaining && busy(ch) && enabled(ch); };
    if (live(s.mdec_out, DMA_MDEC_OUT) && !chcr::from_ram(s.ch[DMA_MDEC_OUT].chcr)) {
        // The credit grows only while the MDEC has output; without, only its
        // input stream (or a write to its ports) can give it some.
        if (mdec_dma_out_ready())
            best = s.mdec_out.credit >= MDEC_OUT_COST ? 1 : MDEC_OUT_COST - s.mdec_out.credit;
        else if (s.mdec_in.active)
            best = 1;
    }
    if (live(s.cd, DMA_CDROM) && !chcr::from_ram(s.ch[DMA_CDROM].chcr)) {
        // Without words in the buffer, the drive's next work (a sector
        // delivered, a held interrupt's buffer released) may bring some.
        best = cdrom_dma_words_ready() != 0 ? 1 : std::min(best, std::max(cdrom_quiet_cycles(), 1u));
    }
    return best;
}

// A stream whose device is not ready adds nothing: time alone will not move it, and the device's
// own event has to come first. An MDEC output stream with a credit of 10 answers 4, the cycles
// missing to the 14 a word costs.
u32 dma_cycles_to_event() {
    u32 best = 0xFFFFFFFFu;
    auto live = [](const StreamTransfer& t, u32 ch) { return t.active && t.remaining && busy(ch) && enabled(ch); };
    if (live(s.mdec_in, DMA_MDEC_IN)) {
        // A stream turned the wrong way also answers 1, so that the next advance closes it.
        if (!chcr::from_ram(s.ch[DMA_MDEC_IN].chcr) || mdec_dma_in_ready()) best = 1;
    }
    if (live(s.mdec_out, DMA_MDEC_OUT)) {
        if (chcr::from_ram(s.ch[DMA_MDEC_OUT].chcr))
            best = 1;
        else if (mdec_dma_out_ready())
            best = std::min(best, s.mdec_out.credit >= MDEC_OUT_COST ? 1 : MDEC_OUT_COST - s.mdec_out.credit);
    }
    if (live(s.cd, DMA_CDROM) && (chcr::from_ram(s.ch[DMA_CDROM].chcr) || cdrom_dma_ready())) best = 1;
    if (walker_running()) best = std::min(best, std::max<u32>(s.walker.wait, 1));
    return std::min(best, next_completion());
}

u32 dma_cycles_to_irq(u32 mask) { return irq_horizon(mask, false); }
u32 dma_cycles_to_irq_enabled(u32 mask) { return irq_horizon(mask, true); }

// Says that a CD-ROM stream is open and allowed to run, whether or not the drive has words for it.
int dma_cdrom_waiting() {
    return s.cd.active && busy(DMA_CDROM) && !chcr::from_ram(s.ch[DMA_CDROM].chcr) && enabled(DMA_CDROM);
}
int dma_gpu_list_active() { return s.walker.active; }

void dma_reset() {
    clock_events_changed();
    s = DmaState{};
    s.dpcr = DPCR_RESET;
    // Channel 0 is a real channel, so no transfer is marked by -1, as publish(-1) leaves it.
    s.ctx_channel = -1;
    dma_stream_ram_store_at = 0;
    dma_diag_reset();
}

u64 dma_unhandled_accesses() { return s.unhandled; }

void dma_state_report(DmaStateInfo* out) {
    if (!out) return;
    *out = DmaStateInfo{};
    out->dpcr = s.dpcr;
    out->dicr = dma_read_dicr();
    for (u32 ch = 0; ch < DMA_CHANNELS; ++ch) {
        DmaChannelInfo& info = out->ch[ch];
        info.madr = s.ch[ch].madr;
        info.bcr = s.ch[ch].bcr;
        info.chcr = s.ch[ch].chcr;
        info.active = busy(ch) ? 1 : 0;
        const StreamTransfer* t = ch == DMA_MDEC_IN ? &s.mdec_in : ch == DMA_MDEC_OUT ? &s.mdec_out
                                : ch == DMA_CDROM    ? &s.cd
                                                     : nullptr;
        // cycles_accum has two meanings: for a stream it is credit that grows, for a pending
        // completion the delay still to run. A GPU list shows as active with both fields 0.
        if (t && t->active) {
            info.remaining_words = t->remaining;
            info.cycles_accum = t->credit;
        } else if (s.done[ch].pending) {
            info.remaining_words = s.done[ch].words;
            info.cycles_accum = s.done[ch].delay;
        }
    }
}

// --- GPU list ------------------------------------------------------------------

const DmaListOps& dma_gpu_list_ops() { return kGpuListOps; }
// The pointer itself is kept, so the operations must outlive their use. Null brings back the
// machine's own.
void dma_set_gpu_list_ops(const DmaListOps* ops) { g_list_ops = ops; }

// Leaves MADR at the node where an error stopped the walk, or at the end mark after a full one,
// before the completion can raise the interrupt. The walker's record is not cleared here, so its
// counts remain readable.
void dma_gpu_list_finished(u32 error) {
    gpu_dma_seq_clear();
    dbg_gpu_timeline_record(2, s.walker.visited, error);
    dma::diag::walk_end(true, s.ch[DMA_GPU].chcr, s.walker.visited, walker_words(), clock_now());
    s.ch[DMA_GPU].madr = error ? s.walker.node : dma::LIST_END;
    dma_complete_channel(DMA_GPU, walker_words());
}

DmaWalkerStatus dma_walker_status() {
    const GpuListWalker& w = s.walker;
    return {w.active, w.state, w.error, w.node, w.next, w.visited, w.limit, w.progress};
}

// --- snapshot ------------------------------------------------------------------

u32 dma_state_size() { return DMA_STATE_SIZE; }

// The caller provides DMA_STATE_SIZE bytes.
void dma_save_state(u8* out) {
    snap::Writer w(out);
    state_fields(w, s);
}

namespace {

// Starts from the running state so that fields outside the section, such as the counters and store
// addresses, keep their values. The size is checked before reading because the reader is given no
// length. A section whose walker has done more than its count, or holds a state of 4 or above, is
// refused.
bool decode_section(const u8* in, u32 size, DmaState& loaded) {
    if (!in || size != DMA_STATE_SIZE) return false;
    loaded = s;
    snap::Reader r(in);
    state_fields(r, loaded);
    return loaded.walker.done <= loaded.walker.count && loaded.walker.state < 4;
}

}  // namespace

int dma_state_check(const u8* in, u32 size) {
    DmaState loaded;
    return decode_section(in, size, loaded) ? 1 : 0;
}

int dma_load_state(const u8* in, u32 size) {
    clock_events_changed();
    // Decoding goes into a copy, so a refused section leaves the running state as it was.
    DmaState loaded;
    if (!decode_section(in, size, loaded)) return 0;
    const bool was_active = s.walker.active;
    s = loaded;
    dma_stream_ram_store_at = 0;
    // The mask is not in the section, and the decoded copy still carries the one from before the
    // load, so it is rebuilt from the pending records.
    s.done_mask = 0;
    for (u32 ch = 0; ch < DMA_CHANNELS; ++ch)
        if (s.done[ch].pending) s.done_mask |= 1u << ch;
    if (was_active) gpu_dma_seq_clear();
    // Sets up the GPU side of the restored walk as a fresh start would, then puts the saved
    // empties value back, which has to follow the reset.
    if (s.walker.active) {
        gpu_dma_seq_reset();
        gpu_ws_prescan_ordering_table(s.walker.start);
        gpu_dma_seq_set(s.walker.empties);
    }
    return 1;
}

// --- host services -------------------------------------------------------------

int dma_host_block_write(u32 address, const u8* bytes, u32 length, s32 sector) {
    if ((address & 3) || (length & 3) || (!bytes && length)) return 0;
    const u32 a = address & mem_ram_mask;
    if (static_cast<u64>(a) + length > static_cast<u64>(mem_ram_mask) + 1) return 0;
    const bool outside = !in_device_window(a);
    if (outside) overlay_capture_preserve_range(0x80000000u | a, length);
    // The former context is put back at the end instead of -1, so a call made during another
    // transfer does not erase that transfer's channel.
    const s32 saved = s.ctx_channel;
    s.ctx_channel = DMA_CDROM;
    ++dma_transfer_depth;
    for (u32 i = 0; i < length; i += 4) {
        u32 w;
        std::memcpy(&w, bytes + i, 4);
        mem_write32(0x80000000u | (a + i), w);
    }
    // Reports the whole range once after the last word; the test keeps a length of 0 away from
    // ram_written, which cannot take it.
    if (length) ram_written(a, length);
    --dma_transfer_depth;
    s.ctx_channel = saved;
    if (outside && sector >= 0) dma::diag::cd_read_log_add(sector, 0x80000000u | a, length);
    if (outside && length) overlay_capture_note_load(0x80000000u | a, length, mem_ram_base() + a);
    return 1;
}

DmaTransferContext dma_transfer_context() {
    // With no transfer published, the channel -1 comes out as 0xFFFFFFFF.
    return {static_cast<u32>(s.ctx_channel), s.ctx_address, s.ctx_bcr};
}
