/*
 * Records what the emulated machine looked like at each frame. One step fills a history record
 * from the CPU, interrupt, display and pad state, copies VRAM into the display ring, then appends
 * the running fingerprint values to their own ring. The history and display rings are indexed by
 * frame_counter, so the step has to run before the shell advances it, while the fingerprint ring
 * keeps its own index. Storage is mapped separately and can be absent, which is why the steps test
 * for null.
 */
#include "diag/rings/frame_diag.h"

#include "config/env_switch.h"
#include "core/cpu/irq.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/crash/dump_writer.h"
#include "gl/gl_peek.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "kelvane/abi.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kVramPixels = 1024 * 512;
// One slot is 1024 x 512 pixels of 2 bytes, 1 MiB, so the 64 slots take 64 MiB.
constexpr size_t kDisplayBlock = kVramPixels * sizeof(u16) * DBG_DISPLAY_SLOTS;
// Positional, in the order of the struct's fields: wr, pc, mmio and sp start from the seed, the
// other five from 0. Reordering the fields would move the seeds.
constexpr FingerprintValues kSeeds = {DBG_FINGERPRINT_SEED, DBG_FINGERPRINT_SEED, 0, 0, DBG_FINGERPRINT_SEED, 0,
                                      DBG_FINGERPRINT_SEED, 0, 0};

struct FrameDiag {
    FrameHistoryRecord* history = nullptr;
    u64 writes = 0;
    DebugRamSnapshotSlot windows[4] = {};
    DisplayRingSlot display[DBG_DISPLAY_SLOTS] = {};
    u16* display_block = nullptr;
    int capture_freeze = 0;
    FingerprintValues values = kSeeds;
    int reset_on_load = 0;
    u32 fp_next = 0;
    u64 fp_count = 0;
};
FrameDiag g;
// 32768 x 88 bytes: mapped, not static data.
FingerprintRecord* fingerprints() {
    // The static initializer runs on the first call only, so a failed allocation is not retried
    // and later calls keep returning null.
    static FingerprintRecord* ring =
        static_cast<FingerprintRecord*>(vmem_alloc_zeroed(sizeof(FingerprintRecord) * DBG_FINGERPRINTS));
    return ring;
}

// Saturates instead of wrapping: -8 becomes 0 and 70000 becomes 65535.
u16 clamp16(s32 v) { return static_cast<u16>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); }

void fill_history(FrameHistoryRecord& rec, const CpuContext& ctx) {
    // Clearing first gives the fields that are not set below, such as diff_count and
    // dispatch_count, a value of 0 instead of what the slot held 36000 frames ago.
    std::memset(&rec, 0, sizeof rec);
    rec.frame = static_cast<u32>(frame_counter);
    rec.verify = -1;
    std::memcpy(rec.gpr, ctx.gpr, sizeof rec.gpr);
    rec.hi = ctx.hi;
    rec.lo = ctx.lo;
    // Coprocessor 0 registers 12, 13 and 14 are the MIPS status, cause and exception return
    // address.
    rec.sr = ctx.cop0[12];
    rec.cause = ctx.cop0[13];
    rec.epc = ctx.cop0[14];
    rec.i_stat = irq_stat();
    rec.i_mask = irq_mask();
    DisplayArea area{};
    gpu_get_display_area(&area);
    rec.disp_x = clamp16(area.display_x);
    rec.disp_y = clamp16(area.display_y);
    rec.disp_w = clamp16(area.width);
    rec.disp_h = clamp16(area.height);
    rec.disp_off = area.disabled ? 1 : 0;
    rec.pad = sio_pad_buttons();
    rec.sio_stat = sio_stat_reg();
    rec.sio_ctrl = sio_ctrl_reg();
    rec.frame64 = frame_counter + 1;
    std::snprintf(rec.last_func, sizeof rec.last_func, "%s", "(no tracking)");
    for (int w = 0; w < 4; ++w) {
        const DebugRamSnapshotSlot& win = g.windows[w];
        // Address 0 counts as unset even when the window is enabled, and a skipped window keeps
        // watch_addr 0.
        if (!win.enabled || win.addr == 0) continue;
        rec.watch_addr[w] = win.addr;
        for (u32 i = 0; i < 128; ++i) rec.watch_bytes[w][i] = static_cast<u8>(mem_read8(win.addr + i));
    }
}

void capture_display() {
    // The switch through the environment cache (read once; tests reset it).
    const auto raw = env_raw("PSX_DISPLAY_RING");
    // On when the variable is unset; off when it is empty or begins with 0, so "01" also turns it
    // off.
    const bool on = !raw || (!raw->empty() && raw->front() != '0');
    if (!on || g.capture_freeze) return;
    if (!g.display_block) {
        // Taken at the first frame that is captured; after a failure the next frame tries again.
        g.display_block = static_cast<u16*>(vmem_alloc_zeroed(kDisplayBlock));
        if (!g.display_block) return;
    }
    DisplayRingSlot& slot = g.display[frame_counter % DBG_DISPLAY_SLOTS];
    slot.frame = static_cast<u32>(frame_counter);
    // Cleared before the early return below, so a frame with the display off leaves a slot that
    // carries its number but is marked as holding no picture.
    slot.valid = 0;
    slot.vram = g.display_block + (frame_counter % DBG_DISPLAY_SLOTS) * kVramPixels;
    DisplayArea area{};
    gpu_get_display_area(&area);
    if (area.disabled || area.width == 0 || area.height == 0) return;
    // The display origin is packed with y in the high half: x 320, y 240 gives 0x00F00140.
    dbg_gpu_timeline_record(8, static_cast<u32>(area.display_y) << 16 | static_cast<u32>(area.display_x & 0xFFFF), 0);
    slot.area = area;
    // The GL read-back is tried only for displays that are not 24-bit; otherwise, or when it
    // reports failure, the picture comes from gpu_vram().
    if (area.depth24 || !gl_fbo_peek_queued(0, 0, 1024, 512, slot.vram))
        std::memcpy(slot.vram, gpu_vram(), kVramPixels * sizeof(u16));
    slot.valid = 1;
}

}  // namespace

DebugRamSnapshotSlot* dbg_ram_snapshot_slots() { return g.windows; }
FingerprintValues& dbg_fingerprint_values() { return g.values; }

// A repeated call keeps the existing storage and its records; only the write count goes back to 0.
void dbg_frame_history_allocate() {
    if (!g.history)
        g.history = static_cast<FrameHistoryRecord*>(vmem_alloc_zeroed(sizeof(FrameHistoryRecord) * DBG_HISTORY_FRAMES));
    g.writes = 0;
}
const FrameHistoryRecord* dbg_frame_history() { return g.history; }
u64 dbg_frame_history_writes() { return g.writes; }

u32 dbg_frame_step() {
    // frame_counter is the shell's: it advances right after this step, so the
    // values "after the advance" are frame_counter + 1.
    const u64 next = frame_counter + 1;
    if (dbg_fmv_quiet()) {
        // The count follows the frame number even when nothing is recorded, so a quiet frame's
        // slot still holds an older record; the JSON writer detects that by the frame number.
        g.writes = next;
        return g.fp_next;
    }
    const CpuContext* ctx = dbg_cpu_context();
    if (!g.history || !ctx) return g.fp_next;
    fill_history(g.history[frame_counter % DBG_HISTORY_FRAMES], *ctx);
    capture_display();
    g.writes = next;
    FingerprintRecord* ring = fingerprints();
    if (ring) {
        const FingerprintValues& v = g.values;
        // Stores the number after the advance, whereas the history record of the same step stores
        // frame_counter itself: frame 99 there is 100 here.
        ring[g.fp_next] = FingerprintRecord{static_cast<u32>(next), v.wr, v.pc, v.wc, v.ws, v.mmio, v.mc, v.sp,
                                            v.sc, v.qc, guest_clock.cycles};
        g.fp_next = (g.fp_next + 1) % DBG_FINGERPRINTS;
        ++g.fp_count;
    }
    return g.fp_next;
}

// Works once per arming: the flag is cleared first, so later loads leave the values and the ring
// position alone.
void dbg_fingerprint_on_load() {
    if (!g.reset_on_load) return;
    g.reset_on_load = 0;
    g.values = kSeeds;
    g.fp_next = 0;
    g.fp_count = 0;
}

void dbg_fingerprint_arm_reset_on_load() { g.reset_on_load = 1; }
u64 dbg_fingerprint_count() { return g.fp_count; }
u32 dbg_fingerprint_next() { return g.fp_next; }
const FingerprintRecord& dbg_fingerprint_at(u32 index) { return fingerprints()[index % DBG_FINGERPRINTS]; }

const DisplayRingSlot& dbg_display_ring_slot(u32 index) { return g.display[index % DBG_DISPLAY_SLOTS]; }
bool dbg_display_ring_started() { return g.display_block != nullptr; }
void dbg_capture_freeze_set(int on) { g.capture_freeze = on != 0; }
int dbg_capture_freeze() { return g.capture_freeze; }

void dbg_write_frame_history_json(DumpWriter& out, int n) {
    out.putc('[');
    if (g.history && n > 0) {
        const u64 end = g.writes;
        const u64 from_n = end > static_cast<u64>(n) ? end - static_cast<u64>(n) : 0;
        const u64 from_cap = end > DBG_HISTORY_FRAMES ? end - DBG_HISTORY_FRAMES : 0;
        bool first = true;
        // Starts at the later of the two limits. With 40000 writes, n = 100 starts at 39900, while
        // n = 50000 starts at 4000, the oldest frame the ring can hold.
        for (u64 f = from_n > from_cap ? from_n : from_cap; f < end; ++f) {
            const FrameHistoryRecord& r = g.history[f % DBG_HISTORY_FRAMES];
            // Passes over slots whose record belongs to another frame, such as those of quiet
            // frames.
            if (r.frame != static_cast<u32>(f)) continue;
            out.printf("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                       "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                       "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                       "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                       first ? "" : ",", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad,
                       r.sio_stat, r.sio_ctrl, r.dispatch_count, static_cast<unsigned long long>(r.frame64),
                       r.disp_x, r.disp_y, r.disp_w, r.disp_h, r.disp_off, r.last_func);
            first = false;
        }
    }
    out.putc(']');
}

// The mapped storage is kept, so dbg_display_ring_started stays true after a capture although the
// slots are cleared.
void dbg_frame_diag_reset() {
    if (g.history) std::fill_n(g.history, DBG_HISTORY_FRAMES, FrameHistoryRecord{});
    g.writes = 0;
    g.values = kSeeds;
    g.reset_on_load = 0;
    g.fp_next = 0;
    g.fp_count = 0;
    g.capture_freeze = 0;
    for (DebugRamSnapshotSlot& w : g.windows) w = {};
    for (DisplayRingSlot& s : g.display) s = {};
}
