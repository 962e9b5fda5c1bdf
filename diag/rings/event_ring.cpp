/*
 * Keeps a ring of guest events and renders it as JSON. Recording stamps each event with a running
 * sequence number that also selects its slot, so the total alone tells which events are still
 * held. The file writer and the tail writer both walk sequence numbers from oldest to newest and
 * share one formatter; the first writes to a debug output file, the second fills a caller's buffer
 * and stops early when it runs short.
 */
#include "diag/rings/event_ring.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/interp/dispatch_miss.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_output.h"
#include "modules/overlay/overlay_loader.h"
#include "platform/memory.h"

#include <cstdio>
#include <cstring>

namespace {

struct GuestEventRing {
    GuestEventRecord slot[GUEST_EVENT_RING_SIZE];
};
// 3 MiB in mapped memory, in place before any device records.
GuestEventRing& g_events = psx_map_zeroed_object<GuestEventRing>("the guest event ring");
GuestEventRecord* const g_ring = g_events.slot;
u64 g_total = 0;

// One event as text; at most 511 characters.
int event_text(char* out, size_t size, const GuestEventRecord& e) {
    return std::snprintf(out, size,
                         "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                         "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                         "\"detail\":%u,\"aux\":\"0x%08X\"}",
                         static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle),
                         dbg_event_kind_name(e.kind), dbg_event_mode_name(e.mode), e.pc, e.func, e.ovl, e.istat,
                         e.imask, e.detail, static_cast<u32>(e.aux));
}

}  // namespace

// The mask works as a modulo because the ring size is a power of two: event 65536 lands in slot 0
// and replaces event 0. The overlay address is read once, so the ovl field and the mode agree; a
// nonzero one takes precedence over an active interpreter.
void dbg_event_ring_record(u16 kind, u8 aux, u32 detail) {
    GuestEventRecord& e = g_ring[g_total & (GUEST_EVENT_RING_SIZE - 1)];
    const u32 ovl = overlay_in_progress_pc();
    e.seq = g_total++;
    e.cycle = clock_now();
    e.pc = last_store_pc;
    e.func = current_func;
    e.ovl = ovl;
    e.istat = irq_stat();
    e.imask = irq_mask();
    e.detail = detail;
    e.kind = kind;
    e.aux = aux;
    e.mode = ovl ? GEV_MODE_NATIVE_OVERLAY : cpu_interp_active() ? GEV_MODE_INTERP : GEV_MODE_STATIC;
}

void dbg_event_ring_note(u16 kind, u8 aux) { dbg_event_ring_record(kind, aux, 0); }

const char* dbg_event_kind_name(u32 kind) {
    static const char* const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                        "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};
    // The table has 11 names, so kind 11 and above read as "NONE", just as kind 0 does.
    return kind < sizeof names / sizeof names[0] ? names[kind] : "NONE";
}

const char* dbg_event_mode_name(u32 mode) {
    switch (mode) {
        case GEV_MODE_STATIC: return "STATIC";
        case GEV_MODE_NATIVE_OVERLAY: return "NATIVE_OVERLAY";
        case GEV_MODE_INTERP: return "INTERP";
        default: return "UNKNOWN";
    }
}

void dbg_event_ring_clear() {
    g_total = 0;
    // g_ring is a pointer, so the byte count has to come from g_events.
    std::memset(g_ring, 0, sizeof g_events);
}

u64 dbg_event_ring_total() { return g_total; }

long long dbg_event_ring_write_file(const char* path) {
    DbgOutputFile out;
    if (!dbg_output_open(path ? path : "event_ring.json", &out)) return -1;
    const u64 n = g_total < GUEST_EVENT_RING_SIZE ? g_total : GUEST_EVENT_RING_SIZE;
    char text[512];
    std::fputs("[", out.file);
    // With 70000 events recorded, n is 65536 and the walk starts at 4464, the oldest one held.
    for (u64 s = g_total - n; s < g_total; ++s) {
        event_text(text, sizeof text, g_ring[s & (GUEST_EVENT_RING_SIZE - 1)]);
        if (s != g_total - n) std::fputs(",\n", out.file);
        std::fputs(text, out.file);
    }
    std::fputs("]\n", out.file);
    // A failed commit also returns -1, so a count means that the file was completed.
    if (!dbg_output_commit(&out)) return -1;
    return static_cast<long long>(n);
}

int dbg_event_ring_tail_json(char* buffer, size_t size, int n) {
    if (!buffer || size == 0) return 0;
    if (n <= 0) n = 256;
    u64 want = static_cast<u64>(n);
    if (want > GUEST_EVENT_RING_SIZE) want = GUEST_EVENT_RING_SIZE;
    const u64 first = g_total > want ? g_total - want : 0;
    size_t at = 0;
    auto put = [&](const char* text) {
        const size_t len = std::strlen(text);
        // A piece goes in whole or not at all, and the test keeps one byte for the terminator.
        if (at + len >= size) return false;
        std::memcpy(buffer + at, text, len + 1);
        at += len;
        return true;
    };
    char text[512];
    std::snprintf(text, sizeof text, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(g_total));
    put(text);
    for (u64 s = first; s < g_total; ++s) {
        // The reserve of 600 covers a comma, an event of up to 511 characters, the closing "]}"
        // and the terminator. Testing size first keeps size - 600 from wrapping. As the walk
        // begins with the oldest event, a short buffer loses the newest ones.
        if (size < 600 || at > size - 600) break;
        if (s != first) put(",");
        event_text(text, sizeof text, g_ring[s & (GUEST_EVENT_RING_SIZE - 1)]);
        put(text);
    }
    put("]}");
    buffer[at] = '\0';
    return static_cast<int>(at);
}
