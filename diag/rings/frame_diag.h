// The per-frame diagnostics step: a frame-history record of the machine's
// state, a copy of VRAM in the 64-slot display ring, and a frame-fingerprint
// record. The shell's frame step calls dbg_frame_step just before it advances
// frame_counter; the save-state loader calls dbg_fingerprint_on_load.
#pragma once

#include "gpu/display.h"
#include "kelvane/types.h"

#include <cstdio>

class DumpWriter;

inline constexpr u32 DBG_HISTORY_FRAMES = 36000;
inline constexpr u32 DBG_DISPLAY_SLOTS = 64;
inline constexpr u32 DBG_FINGERPRINTS = 32768;
inline constexpr u64 DBG_FINGERPRINT_SEED = 0x14650FB0739D0383ull;

struct FrameHistoryRecord {
    u32 frame;
    s32 verify;
    u32 diff_count;
    u32 gpr[32];
    u32 hi, lo;
    u32 sr, cause, epc;
    u32 i_stat, i_mask;
    u16 disp_x, disp_y, disp_w, disp_h;
    u8 disp_off;
    u16 pad;
    u16 sio_stat, sio_ctrl;
    u32 dispatch_count;
    u64 frame64;
    u8 reserved0[32];
    char last_func[32];
    u32 watch_addr[4];
    u8 watch_bytes[4][128];
    u8 reserved1[128];
};
static_assert(sizeof(FrameHistoryRecord) == 920);

// The four memory windows the history copies (set by the frame-history commands).
struct DebugRamSnapshotSlot {
    u32 addr;
    int enabled;
};
DebugRamSnapshotSlot* dbg_ram_snapshot_slots();

struct DisplayRingSlot {
    u32 frame;
    u8 valid;
    DisplayArea area;
    u16* vram;  // 1024 x 512
};

struct FingerprintRecord {
    u32 frame;
    u64 wr, pc, wc, ws, mmio, mc, sp, sc, qc;
    u64 cyc;
};
// The running values the fingerprint records copy.
struct FingerprintValues {
    u64 wr, pc, wc, ws, mmio, mc, sp, sc, qc;
};
FingerprintValues& dbg_fingerprint_values();

// Allocates the frame history once (the debug server's start); its write count
// is reset.
void dbg_frame_history_allocate();
const FrameHistoryRecord* dbg_frame_history();  // null until allocated
u64 dbg_frame_history_writes();

// The step; returns the new fingerprint ring index.
u32 dbg_frame_step();
void dbg_fingerprint_on_load();
void dbg_fingerprint_arm_reset_on_load();
u64 dbg_fingerprint_count();
// The ring's next index; record i of the ring.
u32 dbg_fingerprint_next();
const FingerprintRecord& dbg_fingerprint_at(u32 index);

const DisplayRingSlot& dbg_display_ring_slot(u32 index);
// Whether the display ring has its storage (taken at its first frame).
bool dbg_display_ring_started();
void dbg_capture_freeze_set(int on);
int dbg_capture_freeze();

// The newest n history records still held as a JSON array.
void dbg_write_frame_history_json(DumpWriter& out, int n);

// Fingerprints emptied, running values back to their seeds, the history's
// write count 0 (tests).
void dbg_frame_diag_reset();
