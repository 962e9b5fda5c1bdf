// The guest event ring: the last 65536 interrupt, DMA and scheduling events of
// the emulated machine, each stamped with the guest cycle, the guest program
// position and the execution mode. Recording (dbg_event_ring_record/_note,
// declared in diag/rings/dbg_hooks.h) is always on; the writers below serve the
// debug commands. Everything runs on the emulation thread.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

inline constexpr u32 GUEST_EVENT_RING_SIZE = 65536;

struct GuestEventRecord {
    u64 seq;
    u64 cycle;
    u32 pc;
    u32 func;
    u32 ovl;
    u32 istat;
    u32 imask;
    u32 detail;
    u16 kind;
    u8 mode;
    u8 aux;
};
static_assert(sizeof(GuestEventRecord) == 48);

enum GuestEventKind : u16 {
    GEV_IRQ_DELIVER = 1,
    GEV_IRQ_GATE = 2,
    GEV_ISTAT_RAISE = 3,
    GEV_ISTAT_CHANGE = 4,
    GEV_DMA_KICK = 5,
    GEV_DMA_DONE = 6,
    GEV_MODE = 7,
    GEV_DMA_SCHED = 8,
    GEV_ENQ = 9,
    GEV_DEQ = 10,
};

enum GuestEventMode : u8 { GEV_MODE_STATIC = 1, GEV_MODE_NATIVE_OVERLAY = 2, GEV_MODE_INTERP = 3 };

const char* dbg_event_kind_name(u32 kind);
const char* dbg_event_mode_name(u32 mode);

void dbg_event_ring_clear();
u64 dbg_event_ring_total();
// Newest min(total, 65536) events, oldest first, as a JSON array; null path
// means "event_ring.json". The path goes through the debug output rule
// (relative, no "..", no links). Events written, or -1 when the file cannot
// be opened.
long long dbg_event_ring_write_file(const char* path);
// {"total":N,"events":[...]} with the newest n events (256 when n <= 0);
// characters written (the text is NUL-terminated).
int dbg_event_ring_tail_json(char* buffer, size_t size, int n);
