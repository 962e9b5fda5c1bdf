// The GPU linked-list walker: one cycle per node header and one per packet
// word, delivered through a table of operations.
#include "core/clock/dma_internal.h"

namespace dma {

namespace {

enum WalkerState : u8 { HEADER = 1, PACKET = 2, WORDS = 3 };

u32 map(const DmaListOps& ops, u32 address) { return ops.map ? ops.map(ops.context, address) : address; }

void finish(GpuListWalker& w, const DmaListOps& ops, u8 error) {
    w.error = error;
    w.active = 0;
    w.state = 0;
    w.wait = 0;
    if (ops.done) ops.done(ops.context, error);
}

}  // namespace

void gpu_list_walker_step(GpuListWalker& w, u64 budget, const DmaListOps& ops) {
    if (!ops.read || budget == 0 || !w.active) return;
    bool zero_cost = false;
    while (w.active && (budget > 0 || zero_cost)) {
        if (budget < w.wait) {
            w.wait -= static_cast<u32>(budget);
            return;
        }
        budget -= w.wait;
        u32 cost = 1;
        switch (w.state) {
            case HEADER: {
                if (w.visited >= w.limit) {
                    finish(w, ops, 1);
                    return;
                }
                w.node = map(ops, w.node);
                const u32 h = ops.read(ops.context, w.node);
                if (ops.header) ops.header(ops.context, w.node, h);
                w.count = h >> 24;
                w.done = 0;
                w.next = h & LIST_END;
                ++w.visited;
                ++w.progress;
                if (w.count != 0) {
                    w.state = PACKET;
                    w.deliver = 1;
                    cost = 0;
                } else {
                    ++w.empties;
                    w.deliver = ops.packet ? (ops.packet(ops.context, w.node, 0) != 0) : 1;
                    if (w.next == LIST_END) {
                        finish(w, ops, 0);
                        return;
                    }
                    w.node = map(ops, w.next);
                }
                break;
            }
            case PACKET:
                w.deliver = ops.packet ? (ops.packet(ops.context, w.node, w.count) != 0) : 1;
                w.state = WORDS;
                break;
            case WORDS: {
                const u32 a = map(ops, w.node + 4 * w.done + 4);
                if (w.deliver && ops.word) ops.word(ops.context, a, ops.read(ops.context, a));
                ++w.done;
                ++w.progress;
                if (w.done >= w.count) {
                    if (w.next == LIST_END) {
                        finish(w, ops, 0);
                        return;
                    }
                    w.state = HEADER;
                    w.node = map(ops, w.next);
                }
                break;
            }
            default: finish(w, ops, 1); return;
        }
        w.wait = cost;
        zero_cost = cost == 0;
    }
}

u32 gpu_list_walker_cycles(const GpuListWalker& w) { return w.active ? (w.wait > 1 ? w.wait : 1) : 0xFFFFFFFFu; }

}  // namespace dma
