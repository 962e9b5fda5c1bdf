// The GPU linked-list walker: one cycle per node header and one per packet
// word, delivered through a table of operations.
#include "core/clock/dma_internal.h"

namespace dma {

namespace {

// The table's operations; every slot but `read` may be empty.
struct TableOps {
    const DmaListOps& t;
    u32 map(u32 a) const { return t.map ? t.map(t.context, a) : a; }
    u32 read(u32 a) const { return t.read(t.context, a); }
    void header(u32 node, u32 h) const {
        if (t.header) t.header(t.context, node, h);
    }
    u8 packet(u32 node, u32 words) const { return t.packet ? (t.packet(t.context, node, words) != 0) : 1; }
    void word(u32 a) const {
        if (t.word) t.word(t.context, a, t.read(t.context, a));
    }
    void done(u8 error) const {
        if (t.done) t.done(t.context, error);
    }
    static void charge(u32) {}
};

}  // namespace

void gpu_list_walker_step(GpuListWalker& w, u64 budget, const DmaListOps& ops) {
    if (!ops.read) return;
    TableOps t{ops};
    walk_list(w, budget, t);
}

u32 gpu_list_walker_cycles(const GpuListWalker& w) { return w.active ? (w.wait > 1 ? w.wait : 1) : 0xFFFFFFFFu; }

}  // namespace dma
