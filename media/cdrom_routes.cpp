// Warm read routes (known loading sequences read at a configured rate), the
// load-activity query and the delay caps applied after a saved state loads.
#include <algorithm>

#include "config/env_switch.h"
#include "diag/log.h"
#include "media/cdrom_internal.h"
#include "shell/frame/frame.h"

namespace cdrom_detail {

// Returns the matcher to idle. The -1 in armed_lba equals no route's arm address, since
// cdrom_add_warm_route refuses negative ones. The routes, switches and counters stay as they are.
void warm_routes_disarm() {
    WarmRoutes& w = cd.warm;
    w.armed = 0;
    w.armed_lba = -1;
    w.active = 0;
    w.active_route = -1;
    w.next_entry = 0;
    w.last_matched = -1;
}

// Moves the matcher on by one sector address: idle, then armed, then active. With arm address 100
// and entries 200, 201, the calls 100, 200, 201 leave next_entry at 2; a following 300 disarms and
// counts a mismatch.
void warm_route_match(s32 lba) {
    WarmRoutes& w = cd.warm;
    if (w.configured != 1 || !w.enabled) return;
    // Arm addresses are looked up before the current state, so one of them restarts matching even
    // in the middle of an active route.
    for (s32 i = 0; i < w.routes; ++i) {
        if (w.route[i].arm_lba != lba) continue;
        w.armed = 1;
        w.armed_lba = lba;
        w.active = 0;
        w.active_route = -1;
        w.next_entry = 0;
        w.last_matched = lba;
        return;
    }
    if (w.active) {
        // Reading the sector just matched again keeps the position and is not a mismatch.
        if (lba == w.last_matched) return;
        const s32 r = w.active_route;
        if (r < 0 || r >= w.routes || w.next_entry >= w.route[r].count || lba != w.route[r].lba[w.next_entry]) {
            warm_routes_disarm();
            ++w.mismatches;
            return;
        }
        w.last_matched = lba;
        ++w.next_entry;
        return;
    }
    if (w.armed) {
        // Routes may share an arm address; the first one added whose entry 0 fits wins. That entry
        // is used up here, so matching goes on at entry 1.
        for (s32 i = 0; i < w.routes; ++i) {
            if (w.route[i].arm_lba != w.armed_lba || w.route[i].lba[0] != lba) continue;
            w.armed = 0;
            w.armed_lba = -1;
            w.active = 1;
            w.active_route = i;
            w.next_entry = 1;
            w.last_matched = lba;
            ++w.matches;
            return;
        }
        w.armed = 0;
        w.armed_lba = -1;
        ++w.mismatches;
    }
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

void cdrom_add_warm_route(s32 arm_lba, const s32* lbas, s32 count, s32 rate) {
    WarmRoutes& w = cd.warm;
    if (w.routes >= kMaxRoutes || count < 1 || count > kMaxRouteEntries || arm_lba < 0 || !lbas) return;
    WarmCdRoute& r = w.route[w.routes++];
    r = WarmCdRoute{};
    r.arm_lba = arm_lba;
    std::copy(lbas, lbas + count, r.lba);
    r.count = count;
    // Rates end up in 1..4096: 0 and negative values become 1, 5000 becomes 4096.
    r.rate = rate < 2 ? 1 : std::min(rate, 4096);
    w.configured = 1;
    w.enabled = 1;
    warm_routes_disarm();
}

void cdrom_warm_routes_enable(int enable) {
    cd.warm.enabled = enable != 0;
    if (!enable) warm_routes_disarm();
}

int cdrom_load_active() {
    // An XA stream keeps the drive reading without being a load, so it is ruled out before the
    // reading test.
    if (cd.xa_stream_active) return 0;
    if (cd.reading) return 1;
    CdromBurst newest{};
    // The answer stays 1 for 30 frames after a burst: one that ended at frame 100 counts up to
    // frame 130.
    if (cdrom_burst_history(&newest, 1) == 1 && newest.end_frame + 30 >= static_cast<u32>(frame_counter)) return 1;
    return 0;
}

void cdrom_clamp_delays(int verbose) {
    const u64 t = now();
    if (cd.pending && cd.pending_due > t + kBoostCap) {
        if (verbose) {
            const u64 old = cd.pending_due - t;
            log_printf(LogStream::Out, "cdrom: ", "savestate clamped pending cmd=0x%02X delay %d -> %d\n", cd.pending_cmd,
                        static_cast<int>(std::min<u64>(old, 0x7FFFFFFF)), static_cast<int>(kBoostCap));
        }
        cd.pending_due = t + kBoostCap;
    }
    // The delay and its deadline are cut together so that they agree. XA streams keep their own
    // pace.
    if (cd.reading && !cd.xa_stream_active && cd.read_delay > static_cast<s32>(kBoostCap)) {
        if (verbose)
            log_printf(LogStream::Out, "cdrom: ", "savestate clamped read_delay %d -> %d\n", cd.read_delay, static_cast<int>(kBoostCap));
        cd.read_delay = static_cast<s32>(kBoostCap);
        cd.read_due = t + kBoostCap;
    }
    if (cd.irq_not_before > t + kBoostCap) cd.irq_not_before = t + kBoostCap;
}

void cdrom_arm_savestate_boost() {
    cd.boost_frames = 180;
    const auto probe = env_raw("PSX_POST_LOAD_PROBE");
    const bool verbose = probe && !probe->empty() && (*probe)[0] == '1';
    cdrom_clamp_delays(verbose ? 1 : 0);
    if (verbose) log_printf(LogStream::Out, "cdrom: ", "savestate boost armed for %d vblanks (delay cap %d)\n", 180, static_cast<int>(kBoostCap));
}

void cdrom_savestate_boost_tick() {
    if (cd.boost_frames <= 0) return;
    // Clamping again on each tick also catches long delays set after the load, until the count
    // runs out.
    cdrom_clamp_delays(0);
    --cd.boost_frames;
}

int cdrom_savestate_boost_active() {
    if (cd.boost_frames <= 0) return 0;
    const bool pending_ahead = cd.pending && cd.pending_due > now();
    return pending_ahead || (cd.reading && !cd.xa_stream_active) ? 1 : 0;
}

s32 cdrom_savestate_boost_frames() { return cd.boost_frames; }
