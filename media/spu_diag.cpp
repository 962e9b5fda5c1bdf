// SPU event ring and the status records read by the diagnostics.
#include "media/spu_diag.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "media/spu_internal.h"
#include "shell/frame/frame.h"

namespace {

// The records live on the heap, allocated at the first event: the ring is
// large (32 MiB) and most runs of the test programs never record into it.
struct SpuEventRing {
    std::unique_ptr<SpuEvent[]> records;
    // Next slot to fill. It is reset and advanced together with total, so it equals total modulo
    // the ring size.
    u32 write;
    // Events since the last reset; it also supplies each record's sequence number, starting at 0.
    u64 total;
};
SpuEventRing g_events;

}  // namespace

namespace spu_detail {

// Overwrites the oldest record once the ring is full. The voice's registers are copied as they
// stand at the event, so later writes don't alter the record.
void spu_event(u8 kind, u32 slot, u32 addr) {
    if (!g_events.records) g_events.records.reset(new SpuEvent[SPU_EVENT_RING]);
    SpuEvent& e = g_events.records[g_events.write];
    // Clears what an overwritten event left behind; an IRQ record fills in no pitch, ADSR or
    // volume fields.
    e = SpuEvent{};
    e.seq = g_events.total;
    e.frame = static_cast<u32>(frame_counter);
    e.kind = kind;
    e.addr = addr;
    // An IRQ comes with slot 0xFF, which voice_regs must not see: it would index far outside
    // sample_params.
    if (kind == EV_IRQ) {
        e.v = 0xFF;
    } else {
        const u16* regs = voice_regs(slot);
        e.v = static_cast<u8>(slot);
        e.pitch = regs[V_PITCH];
        e.adsr_lo = regs[V_ADSR_LO];
        e.adsr_hi = regs[V_ADSR_HI];
        e.vol_l = regs[V_VOL_L];
        e.vol_r = regs[V_VOL_R];
    }
    // The mask replaces a modulo and needs SPU_EVENT_RING to stay a power of two.
    g_events.write = (g_events.write + 1) & (SPU_EVENT_RING - 1);
    ++g_events.total;
}

// Records past `total` are never read, so a reset need not wipe the ring.
void spu_events_reset() {
    g_events.write = 0;
    g_events.total = 0;
}

}  // namespace spu_detail

using namespace spu_detail;

u64 spu_event_count() { return g_events.total; }

// Copies the newest events, oldest of them first. With total at 1,048,580 and n = 10, first is
// 1,048,570: six records come from the end of the ring and four from its start. Before any event
// the count is 0, so the unallocated records are not touched.
u32 spu_events_copy(SpuEvent* out, u32 n) {
    if (!out) return 0;
    const u64 count = std::min<u64>({n, g_events.total, SPU_EVENT_RING});
    const u64 first = g_events.total - count;
    for (u64 i = 0; i < count; ++i) out[i] = g_events.records[(first + i) & (SPU_EVENT_RING - 1)];
    return static_cast<u32>(count);
}

// Wipes the records but keeps the allocation for later events.
void spu_events_clear() {
    if (g_events.records) std::memset(g_events.records.get(), 0, sizeof(SpuEvent) * SPU_EVENT_RING);
    spu_events_reset();
}

namespace {

// Covers the hardware voices only; spu_sample_active_mask reports the sample voices.
u32 active_mask() {
    u32 mask = 0;
    for (u32 v = 0; v < SPU_HW_VOICES; ++v)
        if (g_spu.p.voices[v].active) mask |= 1u << v;
    return mask;
}

}  // namespace

// Does not call spu_render, so the figures stand as of the last render.
void spu_get_status(SpuStatus* out) {
    if (!out) return;
    const SpuPersist& p = g_spu.p;
    *out = SpuStatus{};
    out->spucnt = p.regs[R_SPUCNT];
    out->active_mask = active_mask();
    // Halving undoes the doubling in volreg::fixed: a register of 0x3FFF gives 0x7FFE and is
    // reported as 0x3FFF again.
    out->main_l = static_cast<s16>(current_volume(p.main_sweep, 0, p.regs[R_MAIN_VOL_L]) >> 1);
    out->main_r = static_cast<s16>(current_volume(p.main_sweep, 1, p.regs[R_MAIN_VOL_R]) >> 1);
    out->cd_vol_l = p.regs[R_CD_VOL_L];
    out->cd_vol_r = p.regs[R_CD_VOL_R];
    out->keyon_count = p.keyon_count;
    out->rendered_samples = g_spu.rendered_samples;
    out->nonsilent_samples = g_spu.nonsilent_samples;
    out->last_peak = g_spu.last_peak;
    out->max_peak = g_spu.max_peak;
    out->cd_queued = spu_cd_audio_queued();
    spu_cd_audio_counters(&out->cd_pushed, &out->cd_dropped, &out->cd_underruns);
}

void spu_get_registers(SpuRegisterInfo* out) {
    if (!out) return;
    const SpuPersist& p = g_spu.p;
    // Joins a low and high register pair into one bit per hardware voice: 0x0003 and 0x0081 give
    // 0x810003. It relies on the high half directly following the low one.
    auto word = [&p](u32 lo) { return (p.regs[lo] | static_cast<u32>(p.regs[lo + 1]) << 16) & 0xFFFFFF; };
    *out = SpuRegisterInfo{};
    out->ctrl = p.regs[R_SPUCNT];
    out->main_l = p.regs[R_MAIN_VOL_L];
    out->main_r = p.regs[R_MAIN_VOL_R];
    // last_kon and last_koff keep the whole high halfword as written, so the bits beyond voice 23
    // are cut off here.
    out->kon = p.last_kon & 0xFFFFFF;
    out->koff = p.last_koff & 0xFFFFFF;
    out->pmon = word(R_PMON_LO);
    out->non = word(R_NON_LO);
    out->eon = word(R_EON_LO);
    out->endx = p.end_flags & 0xFFFFFF;
    out->active_mask = active_mask();
    out->irq_flag = p.irq_flag;
    out->reverb_enable = spucnt::reverb_write(p.regs[R_SPUCNT]);
    // The register counts 8-byte units: 0x1000 means byte address 0x8000.
    out->reverb_base = static_cast<u32>(p.regs[R_REVERB_BASE]) * 8;
    out->irq_address = static_cast<u32>(p.regs[R_IRQ_ADDR]) * 8;
    out->reverb_pos = p.reverb_pos;
    out->capture_pos = p.capture_pos;
    out->noise_level = p.noise_level;
    for (u32 v = 0; v < SPU_HW_VOICES; ++v) {
        // Needs a 64-bit one: the right side of voice 23 is bit 47.
        if (volreg::sweep(p.regs[v * 8 + V_VOL_L])) out->sweep_mask |= 1ull << (2 * v);
        if (volreg::sweep(p.regs[v * 8 + V_VOL_R])) out->sweep_mask |= 1ull << (2 * v + 1);
    }
    out->main_sweep = (volreg::sweep(p.regs[R_MAIN_VOL_L]) ? 1u : 0u) | (volreg::sweep(p.regs[R_MAIN_VOL_R]) ? 2u : 0u);
}

// An invalid voice number still leaves a zeroed record, so the caller never reads stale data.
void spu_voice_info(u32 voice, SpuVoiceInfo* out) {
    if (!out) return;
    *out = SpuVoiceInfo{};
    if (voice >= SPU_HW_VOICES) return;
    const SpuPersist& p = g_spu.p;
    const SpuVoice& v = p.voices[voice];
    const u16* regs = &p.regs[voice * 8];
    out->active = v.active;
    out->vol_l = regs[V_VOL_L];
    out->vol_r = regs[V_VOL_R];
    out->pitch = regs[V_PITCH];
    out->start = regs[V_START];
    out->adsr_lo = regs[V_ADSR_LO];
    out->adsr_hi = regs[V_ADSR_HI];
    out->loop = regs[V_REPEAT];
    // The live position of the voice, unlike start and loop, which are the raw registers.
    out->cur_addr = v.address;
    out->repeat_addr = v.repeat_address;
    out->flags = v.block_flags;
    out->sample_idx = static_cast<u8>(v.position);
    out->phase = static_cast<u16>(v.counter);
    out->env = v.level;
    out->env_phase = v.phase;
    // Full scale, not halved as the main volume is in spu_get_status.
    out->vol_cur_l = static_cast<u16>(current_volume(p.sweeps[voice], 0, regs[V_VOL_L]));
    out->vol_cur_r = static_cast<u16>(current_volume(p.sweeps[voice], 1, regs[V_VOL_R]));
}

// Reads RAM directly, so unlike spu_dma_read it neither moves the transfer pointer nor checks for
// an IRQ.
u32 spu_ram_copy(u32 address, u8* out, u32 length) {
    if (!out || address > RAM_MASK) return 0;
    // Cut at the end of RAM rather than wrapped: 64 bytes asked at 0x7FFF0 give 16.
    const u32 n = std::min(length, SPU_RAM_SIZE - address);
    std::memcpy(out, &g_spu.ram[address], n);
    return n;
}
