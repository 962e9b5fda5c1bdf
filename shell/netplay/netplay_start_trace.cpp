// The netplay facade's Start-button timing diagnostics: switches that are on
// only for the exact value "1", each announced once when it turns on, and the
// sample lines they enable (see netplay.h).
#include "shell/netplay/netplay.h"

#include "config/env_switch.h"
#include "platform/time.h"
#include "shell/netplay/netplay_internal.h"

#include <cstdio>

namespace {

// Reads the diagnostic switches by name and writes Start-button samples to stderr while they are
// on. The queries all go through switch_on, which caches its first reading in `g`, so a later
// change of the setting counts only after netplay_start_trace_reset. netplay_start_trace prints a
// line per call, while start_consumer_sample remembers the last sample of each slot and drops
// exact repeats. The enumerators index both kSwitches and the cache, so their order must match the
// table's.
enum Switch : int {
    kBisect,
    kNoGcUpdate,
    kNoTipholdCapture,
    kNoCatchup,
    kNoReplayProduce,
    kSpin,
    kConsumer,
    kSwitchCount,
};

struct SwitchInfo {
    const char* name;
    const char* announcement;  // null: none
};
constexpr SwitchInfo kSwitches[kSwitchCount] = {
    {"PSX_START_BISECT",
     "kelvane: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; hold Start 1s offline + "
     "online; compare streams)\n"},
    {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "kelvane: start-bisect NO GameControllerUpdate in admit spin\n"},
    {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "kelvane: start-bisect NO TipHold capture refresh\n"},
    {"PSX_START_BISECT_NO_CATCHUP", "kelvane: start-bisect NO catch-up budget\n"},
    {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "kelvane: start-bisect NO Replay tip produce\n"},
    {"PSX_START_BISECT_SPIN", nullptr},
    {"PSX_START_CONSUMER",
     "kelvane: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold Start offline + online; "
     "compare game-visible timelines)\n"},
};

constexpr int kConsumerSeats = 3;

struct LastSample {
    bool seen = false;
    u32 sim = 0;
    bool start = false;
};

struct TraceState {
    // A new switch needs another -1 here: an element left out would start at 0, which means off,
    // and its setting would never be read.
    s8 switches[kSwitchCount] = {-1, -1, -1, -1, -1, -1, -1};  // -1 unread, 0 off, 1 on
    u32 bisect_samples = 0;
    u32 consumer_ticks = 0;
    u32 consumer_lines = 0;
    LastSample last[kConsumerSeats];
};
TraceState g;

bool switch_on(Switch s) {
    if (g.switches[s] < 0) {
        const std::optional<std::string> raw = env_raw(kSwitches[s].name);
        // An unset switch and a text such as "true" or "01" are both stored as 0, so the lookup is
        // not repeated.
        g.switches[s] = raw && *raw == "1";
        if (g.switches[s] && kSwitches[s].announcement) {
            std::fputs(kSwitches[s].announcement, stderr);
            std::fflush(stderr);
        }
    }
    return g.switches[s] != 0;
}

// Negative stands for a reading that the caller does not have; other non-zero values print as 1.
const char* reading(int value) { return value < 0 ? "na" : value ? "1" : "0"; }

// Keeps the low 32 bits, so a millisecond count wraps after about 49.7 days.
u32 wall_ms() { return static_cast<u32>(psx_host_ms()); }

}  // namespace

// Makes every switch unread again, so one that is on is announced a second time at its next use,
// and the line numbers restart at 1.
void netplay_start_trace_reset() { g = TraceState{}; }

bool netplay_start_bisect_enabled() { return switch_on(kBisect); }
bool start_bisect_no_gc_update() { return switch_on(kNoGcUpdate); }
bool start_bisect_no_tiphold_capture() { return switch_on(kNoTipholdCapture); }
bool start_bisect_no_catchup() { return switch_on(kNoCatchup); }
bool start_bisect_no_replay_produce() { return switch_on(kNoReplayProduce); }
bool start_bisect_spin() { return switch_on(kSpin); }
bool start_consumer_enabled() { return switch_on(kConsumer); }

void netplay_start_trace(const char* path, u32 value, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                         int resim) {
    if (!switch_on(kBisect)) return;
    // Counted only while the switch is on, so a gap in `n` means lost output, not skipped calls.
    ++g.bisect_samples;
    std::fprintf(stderr,
                 "kelvane: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                 "tip_hold=%d resim=%d\n",
                 g.bisect_samples, "offline", path ? path : "?", wall_ms(), value, reading(sdl), reading(cap),
                 reading(deb), reading(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
}

// The count is raised before it is returned: the first tick is 1, and 0 tells the caller that the
// switch is off.
u32 start_consumer_tick() { return switch_on(kConsumer) ? ++g.consumer_ticks : 0; }

void start_consumer_sample(int slot, u32 sim, u16 buttons) {
    // The slot is checked before it indexes `g.last`, which has three entries.
    if (slot < 0 || slot >= kConsumerSeats || !switch_on(kConsumer)) return;
    // Pad bits are active low: a clear bit means the button is held.
    const bool start = (buttons & PAD_BUTTON_START) == 0;
    LastSample& last = g.last[slot];
    // A repeat needs the same sim and the same Start state. If sim 40 is sampled again with Start
    // changed, it prints another line.
    if (last.seen && last.sim == sim && last.start == start) return;
    // The arrow marks a change from the slot's previous sample: down for a press, up for a
    // release. A first sample has nothing to compare with and prints "-", even with Start held.
    const char* edge = last.seen && last.start != start ? (start ? "↓" : "↑") : "-";
    ++g.consumer_lines;
    std::fprintf(stderr,
                 "kelvane: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 g.consumer_lines, "offline", sim, slot, start ? 1 : 0, edge, buttons, wall_ms(), 0);
    last = LastSample{true, sim, start};
}
