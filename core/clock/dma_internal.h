// State shared by the DMA controller's files.
#pragma once

#include "core/clock/dma.h"
#include "kelvane/types.h"

namespace dma {

struct GpuListWalker {
    u8 active, state, deliver, error;
    u32 start, node, next, count, done, wait, visited, limit, progress, empties;
};

constexpr u32 WALKER_NODE_LIMIT = 0x40000;
constexpr u32 LIST_END = 0xFFFFFF;

// Steps the walker by up to `budget` cycles (unlimited: 0xFFFFFFFF...).
void gpu_list_walker_step(GpuListWalker& w, u64 budget, const DmaListOps& ops);
u32 gpu_list_walker_cycles(const GpuListWalker& w);

enum WalkerState : u8 { HEADER = 1, PACKET = 2, WORDS = 3 };

// Words first .. first + n - 1 of the packet whose words start at `words`,
// with the cycle before each but the first; the operations may move them in
// one go (`run`, true when it did).
template <class Ops>
inline void run_words(Ops& ops, u32 words, u32 first, u32 n, bool deliver) {
    if constexpr (requires { ops.run(words, first, n, deliver); }) {
        if (ops.run(words, first, n, deliver)) return;
    }
    for (u32 i = 0; i < n; ++i) {
        if (i != 0) ops.charge(1);
        const u32 a = ops.map(words + 4 * (first + i));
        if (deliver) ops.word(a);
    }
}

// The walk over any set of operations: `map(a)`, `header(node, h)`,
// `packet(node, words)` (true: deliver the packet's words), `word(a)` (reads
// the word at a and delivers it), `done(error)` and `charge(cycles)`, told of
// the cycles the walk spends before each step it makes. The table's walk and
// the machine's own, whose operations are direct calls, share it.
template <class Ops>
inline void walk_list(GpuListWalker& w, u64 budget, Ops& ops) {
    if (budget == 0 || !w.active) return;
    auto finish = [&w, &ops](u8 error) {
        w.error = error;
        w.active = 0;
        w.state = 0;
        w.wait = 0;
        ops.done(error);
    };
    if (budget < w.wait) {
        ops.charge(static_cast<u32>(budget));
        w.wait -= static_cast<u32>(budget);
        return;
    }
    budget -= w.wait;
    ops.charge(w.wait);
    // A step a cycle; a header with words makes its packet's step in its own
    // cycle.
    for (;;) {
        switch (w.state) {
            case HEADER: {
                if (w.visited >= w.limit) {
                    finish(1);
                    return;
                }
                w.node = ops.map(w.node);
                const u32 h = ops.read(w.node);
                ops.header(w.node, h);
                w.count = h >> 24;
                w.done = 0;
                w.next = h & LIST_END;
                ++w.visited;
                ++w.progress;
                if (w.count == 0) {
                    ++w.empties;
                    w.deliver = ops.packet(w.node, 0);
                    if (w.next == LIST_END) {
                        finish(0);
                        return;
                    }
                    w.node = ops.map(w.next);
                    break;
                }
                [[fallthrough]];
            }
            case PACKET:
                w.deliver = ops.packet(w.node, w.count);
                w.state = WORDS;
                break;
            case WORDS: {
                // The packet's words in a row while the budget lasts, a cycle
                // before each but the first; no operation reads the walker's
                // counts.
                const u32 first = w.done, words = w.node + 4, count = w.count;
                const u32 left = count > first ? count - first : 1;
                const u32 n = budget >= left - 1 ? left : static_cast<u32>(budget) + 1;
                budget -= n - 1;
                run_words(ops, words, first, n, w.deliver != 0);
                const u32 done = first + n;
                w.done = done;
                w.progress += n;
                if (done < count) {
                    w.wait = 1;
                    return;
                }
                if (w.next == LIST_END) {
                    finish(0);
                    return;
                }
                w.state = HEADER;
                w.node = ops.map(w.next);
                break;
            }
            default: finish(1); return;
        }
        if (budget == 0) {
            w.wait = 1;
            return;
        }
        --budget;
        ops.charge(1);
    }
}

}  // namespace dma

// Recorders of the diagnostics (dma_diag.cpp); they only record.
namespace dma::diag {

struct Regs {
    u32 madr, bcr, chcr, dpcr;
};

// A trace record; I_STAT after is read at the call.
void trace(char kind, u32 channel, u32 words, const Regs& regs, u32 dicr_before, u32 dicr_after,
           u32 i_stat_before);

// One history record per CD-ROM transfer: opened at its start, fed the words
// it moves, closed at its end (completed) or at a stop (aborted).
void cd_open(u32 start_addr, u32 words, const Regs& regs, u32 dicr);
void cd_word(u32 word);
// n words in a row, as n calls of cd_word would note them.
void cd_words(const u32* words, u32 n);
void cd_close(bool completed, u32 final_addr, u32 dicr);
void cd_read_log_add(s32 lba, u32 destination, u32 size);

// A CPU hold on a GPU list.
struct Hold {
    u64 cycle;
    u64 held_cycles;
    u32 words, steps;
    u64 host_us;
    u32 kick_pc, madr;
    bool in_exc, still_active;
};
void hold(const Hold& h);

// GPU list walks: a start (dropped when a walk already runs), a read of the
// channel's CHCR, and the end of a walk (completed, or stopped by a CHCR write).
void walk_start(bool dropped, u32 pc, u64 cycle);
void gpu_chcr_read(bool walking);
void walk_end(bool completed, u32 chcr, u32 nodes, u32 words, u64 cycle);

}  // namespace dma::diag
