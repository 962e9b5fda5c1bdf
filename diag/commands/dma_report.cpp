/*
 * Takes two snapshots, the controller's registers with its channels and the GPU list-walk
 * statistics, and writes both through one JsonWriter into a single object. Registers and addresses
 * go out as fixed-width hex text, counters as plain numbers. Objects and arrays are opened and
 * closed by hand, so a new block has to keep its begin and end calls balanced before the text is
 * taken from the writer.
 */
#include "diag/commands/dma_report.h"

#include "core/clock/dma_diag.h"
#include "diag/json_writer.h"

#include <algorithm>
#include <cstdio>

namespace {

// The 11 bytes hold "0x", eight digits and the terminator, exactly what %08X makes of a u32. Hex
// digits need no JSON escaping.
void hex_member(JsonWriter& w, const char* name, u32 v) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", v);
    w.key(name).value_unescaped(text);
}

}  // namespace

std::string dma_state_json() {
    DmaStateInfo info;
    dma_state_report(&info);
    DmaStatsBlock st;
    dma_stats_block(&st);

    JsonWriter w;
    w.begin_object();
    hex_member(w, "dpcr", info.dpcr);
    hex_member(w, "dicr", info.dicr);
    w.key("channels").begin_array();
    for (u32 ch = 0; ch < DMA_CHANNELS; ++ch) {
        const DmaChannelInfo& c = info.ch[ch];
        w.begin_object().key("ch").value(ch);
        hex_member(w, "madr", c.madr);
        hex_member(w, "bcr", c.bcr);
        hex_member(w, "chcr", c.chcr);
        w.key("active").value(c.active);
        w.key("remaining_words").value(c.remaining_words);
        w.key("cycles_accum").value(c.cycles_accum);
        w.end_object();
    }
    w.end_array();

    w.key("gpu_ot").begin_object();
    w.key("starts").value(st.starts).key("starts_dropped").value(st.starts_dropped);
    w.key("completes").value(st.completes).key("cancels").value(st.cancels);
    w.key("nodes_last").value(st.nodes_last).key("nodes_max").value(st.nodes_max);
    w.key("words_last").value(st.words_last).key("words_max").value(st.words_max);
    w.key("cycles_last").value(st.cycles_last).key("cycles_max").value(st.cycles_max);
    w.key("active").value(st.active);
    w.end_object();

    w.key("gpu_ot_chcr").begin_object();
    w.key("reads_total").value(st.chcr_reads_total).key("reads_in_walk").value(st.chcr_reads_in_walk);
    w.key("cancel_ring_count").value(st.cancel_count);
    hex_member(w, "initiator_pc", st.initiator_pc);
    w.end_object();

    // The newest stopped walks, oldest first.
    w.key("gpu_ot_cancels").begin_array();
    // The cancel count may exceed the ring, so the loop runs over absolute indices and wraps them
    // by modulo. Were the ring 8 long, a count of 11 would show records 3 to 10, from slots 3 to 7
    // and then 0 to 2.
    const u32 shown = std::min<u32>(st.cancel_count, DMA_CANCEL_RING_SIZE);
    for (u32 i = st.cancel_count - shown; i < st.cancel_count; ++i) {
        const DmaCancelRecord& r = st.cancel_ring[i % DMA_CANCEL_RING_SIZE];
        w.begin_object();
        hex_member(w, "pc", r.pc);
        hex_member(w, "chcr", r.chcr);
        w.key("nodes").value(r.nodes).key("words").value(r.words);
        w.key("cycles").value(r.cycles).key("polls").value(r.polls);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}
