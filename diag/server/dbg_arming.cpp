/*
 * Holds the settings of the debug aids (pad overrides, an input route, probes, watches, filters
 * and trace ranges) and the large record rings, and fills them from the environment.
 * dbg_arm_from_environment sets up the pad type, read recorder, pc probe and cycle watch;
 * dbg_rings_allocate maps the rings and sets up the function filter and trace ranges. Most
 * settings are handed out by reference and changed in place, so code that alters the armed flag of
 * the cycle watch or the dirty catch must then call dbg_dispatch_watch_rearm. The button getters
 * are not plain reads: a call can use up one frame of an override.
 */
#include "diag/server/dbg_arming.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/interp/game_entry.h"
#include "core/pgxp/pgxp.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/frame_diag.h"
#include "platform/vmem.h"
#include "shell/frame/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DebugPadOverride g_pad;
DebugInputRoute g_route;
DbgPcProbe g_probe;
DbgCycWatch g_cyc;
DebugDirtyCatch g_catch;
DbgReadRecorder g_recorder;
DbgWriteTraceRanges g_wtrace;
DbgReadTraceRanges g_rtrace;
DbgFnFilter g_filter{0, 0, 0xFFFFFFFFu};
u8 g_watch_list[128];

struct RingSpec {
    u64 records;
    u64 bytes;
};
// Record count and record size, indexed by DbgRingId, so the order must follow that enum. The
// third ring, for example, takes 4194304 x 32 = 134217728 bytes.
constexpr RingSpec kRings[DBG_RING_COUNT] = {
    {262144, 104}, {262144, 104}, {4194304, 32}, {1048576, 72}, {262144, 72}, {262144, 40},
    {1048576, 208}, {4096, 960}, {262144, 80}, {524288, 80}, {262144, 80},
};
void* g_rings[DBG_RING_COUNT];

void probe_add(u32 phys) {
    // Address 0, duplicates and addresses past the limit are dropped silently.
    if (phys == 0 || g_probe.count >= DBG_PC_PROBE_MAX) return;
    for (int i = 0; i < g_probe.count; ++i)
        if (g_probe.addr[i] == phys) return;
    g_probe.addr[g_probe.count++] = phys;
}

// The environment value, or null when unset or empty.
const char* env_text(const char* name, std::string& keep) {
    const auto raw = env_raw(name);
    if (!raw || raw->empty()) return nullptr;
    // The returned pointer points into keep, so it holds only until keep is assigned again or
    // destroyed.
    keep = *raw;
    return keep.c_str();
}

// A signed number with base prefixes that must be the whole text.
bool whole_signed(const char* text, long long* out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 reads 0x10 as 16 and 010 as 8. Text left over after the number, as in "2x", is
    // refused below.
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0') return false;
    *out = v;
    return true;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// An unsigned number with base prefixes at p (saturating); false when none.
bool read_unsigned(const char*& p, int base, u64* out) {
    char* end = nullptr;
    // strtoull would accept a minus sign and wrap the value, so a sign at p is refused first. p
    // moves on only when a number was read.
    if (*p == '-' || *p == '+') return false;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    if (end == p) return false;
    *out = v;
    p = end;
    return true;
}

void arm_pad_type() {
    std::string keep;
    const char* text = env_text("PSX_DEBUG_INITIAL_PAD_TYPE", keep);
    if (!text) return;
    long long v;
    if (!whole_signed(text, &v) || v < 0 || v > 2) {
        std::fprintf(stderr, "kelvane: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", text);
        return;
    }
    // PlayStation pads report a pressed button as 0, so 0xFFFF means none pressed. With frames 0
    // the override does not run out, and 0x80 centres each stick axis.
    g_pad.buttons = 0xFFFF;
    g_pad.frames = 0;
    g_pad.analog_on = 1;
    g_pad.lx = g_pad.ly = g_pad.rx = g_pad.ry = 0x80;
    g_pad.initial_pad_type = static_cast<int>(v);
    std::printf("kelvane: debug cold-boot pad type=%ld\n", static_cast<long>(v));
}

void arm_recorder() {
    std::string keep;
    if (const char* text = env_text("PSX_RECORD_FRAME", keep)) {
        errno = 0;
        dbg_read_recorder_arm(std::strtoll(text, nullptr, 0));
    }
    if (const char* text = env_text("PSX_READ_WATCH", keep)) {
        char buf[64];
        // A private copy, because the comma is overwritten to split the text into lo and hi.
        // Without a comma the range stays as it was.
        std::snprintf(buf, sizeof buf, "%s", text);
        char* comma = std::strchr(buf, ',');
        if (comma) {
            *comma = '\0';
            g_recorder.lo = static_cast<u32>(std::strtoull(buf, nullptr, 0));
            g_recorder.hi = static_cast<u32>(std::strtoull(comma + 1, nullptr, 0));
            dbg_read_recorder_update();
        }
    }
}

void arm_pc_probe() {
    std::string intro_keep, list_keep;
    const char* intro = env_text("PSX_QV_INTRO_PROBE", intro_keep);
    const char* list = env_text("PSX_PC_PROBE", list_keep);
    const bool intro_on = intro && intro[0] != '0';
    if (!intro_on && !list) return;
    // Cleared only after the early return, so an environment that names no probe leaves the
    // present one untouched. The preset and the list add to the same table, preset first.
    g_probe = DbgPcProbe{};
    g_probe.sample_max = 48;
    if (intro_on) dbg_pc_probe_add_preset(std::strtol(intro, nullptr, 0));
    if (list) dbg_pc_probe_add_list(list);
    if (g_probe.count > 0) {
        g_probe.armed = 1;
        std::printf("kelvane: pc_probe armed (%d pcs)\n", g_probe.count);
    }
}

void arm_cyc_watch() {
    std::string keep;
    const char* text = env_text("PSX_CYC_WATCH", keep);
    if (!text) return;
    const char* p = text;
    u64 pc = 0, end = 0;
    read_unsigned(p, 0, &pc);
    // The text is pc or pc-end; without the second part, end stays 0.
    if (*p == '-') {
        ++p;
        read_unsigned(p, 0, &end);
    }
    long long n = 16;
    std::string nkeep;
    if (const char* ntext = env_text("PSX_CYC_WATCH_N", nkeep)) {
        errno = 0;
        n = std::strtoll(ntext, nullptr, 0);
    }
    // Kept within 1 to 1024: 0 and negative counts become 1, and 5000 becomes 1024.
    n = n < 2 ? 1 : n > 1024 ? 1024 : n;
    g_cyc = DbgCycWatch{};
    g_cyc.anchor_req = static_cast<u32>(pc);
    // The anchor is kept in physical form, while anchor_req holds the address as it was given.
    g_cyc.anchor = static_cast<u32>(pc) & 0x1FFFFFFFu;
    g_cyc.end = static_cast<u32>(end);
    g_cyc.limit = static_cast<u32>(n);
    g_cyc.last_target = 0xFFFFFFFFu;
    g_cyc.last_cycle = ~u64{0};
    g_cyc.armed = 1;
    // Needed after setting armed, since the combined dispatch flag is worked out only there.
    dbg_dispatch_watch_rearm();
    std::printf("kelvane: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", g_cyc.anchor, g_cyc.end,
                g_cyc.limit);
}

void arm_lists() {
    g_filter = DbgFnFilter{0, 0, 0xFFFFFFFFu};
    std::string keep;
    if (const char* text = env_text("PSX_FN_FILTER", keep)) {
        u32 lo, hi;
        if (dbg_parse_fn_filter(text, &lo, &hi)) g_filter = DbgFnFilter{1, lo, hi};
    }
    pgxp_set_debug_pointers(&last_store_pc, &frame_counter);
    g_wtrace = DbgWriteTraceRanges{};
    const TitleProfile& title = title_profile;
    // The title's presets fill the table from the front; those beyond its size are left out.
    for (u32 i = 0; i < title.wtrace_preset_count && g_wtrace.count < DBG_WTRACE_RANGES; ++i)
        g_wtrace.range[g_wtrace.count++] = {title.wtrace_presets[i].lo, title.wtrace_presets[i].hi};
    g_wtrace.boot_ring_ranges = 1;
    g_wtrace.trans_ring_ranges = 1;
    if (const char* text = env_text("PSX_WTRACE_BOOT_RANGES", keep)) {
        std::string error;
        const int n = dbg_parse_boot_ranges(text, &error);
        // One bad range refuses the whole text: the ring range counts stay at 1 and the reason is
        // kept in boot_error.
        if (n < 0) {
            std::snprintf(g_wtrace.boot_error, sizeof g_wtrace.boot_error, "%s", error.c_str());
            std::printf("kelvane: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n",
                        g_wtrace.boot_error);
            std::fflush(stdout);
        } else {
            g_wtrace.boot_ring_ranges += n;
            g_wtrace.trans_ring_ranges += n;
            g_wtrace.env_ranges = n;
        }
    }
    g_rtrace = DbgReadTraceRanges{};
    // Two fixed ranges, each end one past the last address: the four CD-ROM register bytes, and
    // the interrupt status and mask words.
    g_rtrace.range[0] = {0x1F801800, 0x1F801804};
    g_rtrace.range[1] = {0x1F801070, 0x1F801078};
    g_rtrace.count = 2;
    std::memset(g_watch_list, 0, sizeof g_watch_list);
}

}  // namespace

DebugPadOverride& dbg_pad_override() { return g_pad; }
DebugInputRoute& dbg_input_route() { return g_route; }

int dbg_pad_buttons_override() {
    DebugInputRoute& r = g_route;
    // A running route wins over the plain override, but only from its start frame on; until then
    // the plain one applies.
    if (r.active && r.index < r.count && frame_counter >= r.start_frame) {
        // Read before the step moves on, so the last call of a step still returns its own buttons.
        const int result = r.steps[r.index].buttons;
        // Each call uses up one frame: a remaining count of 3 returns the step three times. A
        // count of 0 is not stepped down, so that step is held without end.
        if (r.remaining != 0 && --r.remaining == 0) {
            if (++r.index < r.count)
                r.remaining = r.steps[r.index].frames;
            else
                r.active = 0;
        }
        return result;
    }
    const int result = g_pad.buttons;
    // A count of 1 serves this call and then leaves -1, meaning no override. A count of 0 holds
    // the buttons until they are changed.
    if (result >= 0 && g_pad.frames > 0 && --g_pad.frames == 0) g_pad.buttons = -1;
    return result;
}

int dbg_pad2_buttons_override() {
    const int result = g_pad.buttons2;
    if (result >= 0 && g_pad.frames2 > 0 && --g_pad.frames2 == 0) g_pad.buttons2 = -1;
    return result;
}

int dbg_analog_override(u32* axes) {
    if (!g_pad.analog_on) return 0;
    // lx is the lowest byte and ry the highest; only lx at 0xFF and the rest at 0 gives
    // 0x000000FF.
    if (axes) *axes = g_pad.lx | u32{g_pad.ly} << 8 | u32{g_pad.rx} << 16 | u32{g_pad.ry} << 24;
    return 1;
}

int dbg_trigger_override(u8* lt, u8* rt) {
    if (!g_pad.trigger_on) return 0;
    if (lt) *lt = static_cast<u8>(g_pad.lt);
    if (rt) *rt = static_cast<u8>(g_pad.rt);
    return 1;
}

int dbg_host_pad_override(u16* buttons, u32* axes, u8* lt, u8* rt) {
    if (!g_pad.host_active) return 0;
    if (buttons) *buttons = g_pad.host_buttons;
    if (axes) *axes = g_pad.host_axes;
    if (lt) *lt = g_pad.host_lt;
    if (rt) *rt = g_pad.host_rt;
    return 1;
}

int dbg_initial_pad_type() { return g_pad.initial_pad_type; }
int dbg_turbo_enabled() { return g_pad.turbo; }

DbgPcProbe& dbg_pc_probe() { return g_probe; }

void dbg_pc_probe_add_list(const char* text) {
    // strtok_r writes into its text, so it works on a copy, cut at 511 characters. Tokens that do
    // not start with a number are skipped, and addresses go in as physical ones: 0x80010000
    // becomes 0x00010000.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", text);
    char* save = nullptr;
    for (char* tok = strtok_r(buf, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save)) {
        const char* p = tok;
        u64 v;
        if (read_unsigned(p, 0, &v)) probe_add(static_cast<u32>(v) & 0x1FFFFFFFu);
    }
}

DbgCycWatch& dbg_cyc_watch() { return g_cyc; }

void dbg_pc_probe_add_preset(long which) {
    // Values 2 to 5 pick lists 1 to 4; any other value picks list 0.
    const u32 list = which >= 2 && which <= 5 ? static_cast<u32>(which - 1) : 0;
    const TitleProfile& title = title_profile;
    for (u32 i = 0; i < title.pc_probe_counts[list]; ++i) probe_add(title.pc_probe_lists[list][i]);
}
DebugDirtyCatch& dbg_dirty_catch() { return g_catch; }

int dbg_dispatch_watch_armed = 0;
// Two watches share one flag, so disarming one must not clear it while the other is armed.
void dbg_dispatch_watch_rearm() {
    dbg_dispatch_watch_armed = g_cyc.armed || g_catch.armed;
    dispatch_rare.by.watch = dbg_dispatch_watch_armed != 0;
}

DbgReadRecorder& dbg_read_recorder() { return g_recorder; }

DbgWriteTraceRanges& dbg_wtrace_ranges() { return g_wtrace; }
DbgReadTraceRanges& dbg_rtrace_ranges() { return g_rtrace; }
DbgFnFilter& dbg_fn_filter() { return g_filter; }
u8* dbg_watch_list() { return g_watch_list; }

void dbg_arm_from_environment() {
    arm_pad_type();
    arm_recorder();
    arm_pc_probe();
    arm_cyc_watch();
}

// Accepts lo and hi with a comma, dash, colon or semicolon between them, such as
// "0x80010000-0x80020000". Both must fit 32 bits and hi must be the larger. Text after hi is
// ignored, and the outputs are written only on success.
bool dbg_parse_fn_filter(const char* text, u32* lo, u32* hi) {
    const char* p = skip_blanks(text);
    u64 a, b;
    if (!read_unsigned(p, 0, &a)) return false;
    p = skip_blanks(p);
    if (*p != ',' && *p != '-' && *p != ':' && *p != ';') return false;
    p = skip_blanks(p + 1);
    if (!read_unsigned(p, 0, &b)) return false;
    if (b > 0xFFFFFFFFu || a > 0xFFFFFFFFu || b <= a) return false;
    *lo = static_cast<u32>(a);
    *hi = static_cast<u32>(b);
    return true;
}

int dbg_parse_boot_ranges(const char* text, std::string* error) {
    const char* p = skip_blanks(text);
    int n = 0;
    char msg[96];
    while (*p) {
        // Tested before the next range is read, so exactly DBG_BOOT_RANGES_MAX ranges still pass.
        if (n == DBG_BOOT_RANGES_MAX) {
            std::snprintf(msg, sizeof msg, "more than %d ranges", DBG_BOOT_RANGES_MAX);
            *error = msg;
            return -1;
        }
        u64 lo, hi;
        bool ok = read_unsigned(p, 16, &lo);
        p = skip_blanks(p);
        ok = ok && *p == '-';
        if (ok) {
            p = skip_blanks(p + 1);
            ok = read_unsigned(p, 16, &hi);
        }
        p = skip_blanks(p);
        if (!ok || (*p != ',' && *p != '\0')) {
            std::snprintf(msg, sizeof msg, "range %d: expected hex lo-hi", n + 1);
            *error = msg;
            return -1;
        }
        // Compared without the top three bits, so 9FFFFFFF-A0000000 is refused: its ends become
        // 1FFFFFFF and 0.
        if ((hi & 0x1FFFFFFFu) <= (lo & 0x1FFFFFFFu)) {
            std::snprintf(msg, sizeof msg, "range %d: hi must exceed lo (physical)", n + 1);
            *error = msg;
            return -1;
        }
        ++n;
        // A comma at the very end is accepted, since the loop then finds no more text.
        if (*p == ',') p = skip_blanks(p + 1);
    }
    return n;
}

void dbg_rings_allocate() {
    dbg_frame_history_allocate();
    for (int i = 0; i < DBG_RING_COUNT; ++i) {
        const u64 bytes = kRings[i].records * kRings[i].bytes;
        // A second call keeps the rings already mapped and their records, and tries again those
        // that failed; arm_lists still starts the lists afresh.
        if (!g_rings[i]) g_rings[i] = vmem_alloc_zeroed(bytes);
    }
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    arm_lists();
}

// Null for an id out of range, before the rings are allocated, or when the mapping failed, so
// callers must test the result.
void* dbg_ring(DbgRingId id) { return id >= 0 && id < DBG_RING_COUNT ? g_rings[id] : nullptr; }

void dbg_ring_clear(DbgRingId id) {
    if (void* ring = dbg_ring(id)) std::memset(ring, 0, kRings[id].records * kRings[id].bytes);
}
