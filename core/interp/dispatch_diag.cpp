// Fixed-entry counters, segment forms, the cross-boundary probe and the
// call/return watch (the segment-miss ring and table are in segment_miss.cpp).
#include "core/interp/dispatch_diag.h"

#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/interp/dispatch_miss.h"
#include "diag/crash/crash.h"
#include "diag/json_writer.h"
#include "platform/host_stack.h"
#include "shell/frame/frame.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

int dispatch_mixed_depth = 0;
u32 dbg_callret_low = 0, dbg_callret_high = 0;

namespace {

// Drops the three segment bits, so 0x80010000 and 0xA0010000 both compare as 0x00010000.
constexpr u32 kPhysMask = 0x1FFFFFFFu;
constexpr u32 kRegA0 = 4, kRegV0 = 2, kRegS0 = 16, kRegS3 = 19, kRegSp = 29, kRegRa = 31;
constexpr u8 kOpResume = 6;
constexpr u8 kSiteCrossing = 20;
constexpr u32 kDetailShown = 64;

const char* const kFixedNames[FIXED_COUNTERS] = {"dispatch_80046264", "dispatch_8001A954",
                                                 "reentry_interp_8001A954"};
// Indexed by a detail record's op; the crossings recorded here use kOpResume (6), shown as "RES".
const char* const kOpNames[7] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

const char* const kTripMessage =
    "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold \xE2\x80\x94 "
    "see xprobe rings)";

struct DetailRecord {
    s32 frame;
    u64 cycle;
    u32 return_pc, target, arg, sp, ra, stack_kb, imask, istat;
    u16 nesting;
    u8 op, site;
};

struct SummaryRecord {
    u32 frame, crossings, arrivals, max_nesting, max_stack_kb;
    u64 cycles;
};

// Both rings are written at count % size while the counts keep growing, so a count gives the
// newest slot and the number of records ever made. A frame field of -1 means that nothing has
// happened yet.
struct Probe {
    u32 watch[XPROBE_WATCH_MAX];
    u32 watch_count;
    // Set by the first environment read or by xprobe_set_watch, whichever comes first, so the
    // environment cannot replace a list that was given explicitly.
    bool watch_read;
    int frame_trip, stack_trip_kb, warmup;
    bool thresholds_read;
    bool tripped;
    s32 trip_frame = -1;
    s32 frame = -1;
    u32 crossings, arrivals, max_nesting, max_stack_kb;
    u64 frame_start;
    s32 first_depth_frame = -1;
    u64 first_depth_cycle;
    DetailRecord detail[XPROBE_DETAIL_RING];
    u64 detail_count;
    SummaryRecord summary[XPROBE_SUMMARY_RING];
    u64 summary_count;
};

struct DiagState {
    FixedEntryCounter fixed[FIXED_COUNTERS];
    Probe probe;
    CallRetRecord callret[CALLRET_RING];
    u64 callret_count;
};

DiagState d{};

// Counts calls per frame and closes a frame's count when the first call of another frame arrives.
// Three calls in frame 10 and then one in frame 12 store {10, 3} and restart at 1; frame 11,
// without calls, leaves no record.
void count_frame(FixedEntryCounter& c) {
    const u32 frame = static_cast<u32>(frame_counter);
    if (c.frame == static_cast<s32>(frame)) {
        ++c.count;
        return;
    }
    // The initial -1 has no count to close. The maximum is raised here alone, so it leaves out the
    // frame still being counted.
    if (c.frame >= 0) {
        c.history[c.written % FIXED_HISTORY] = FixedEntryRecord{static_cast<u32>(c.frame), c.count, clock_now()};
        ++c.written;
        c.max_per_frame = std::max(c.max_per_frame, c.count);
    }
    c.frame = static_cast<s32>(frame);
    c.count = 1;
}

void write_counter(JsonWriter& w, const char* name, const FixedEntryCounter& c) {
    w.key(name).begin_object();
    w.key("max_per_frame").value(c.max_per_frame);
    w.key("cur_frame").value(c.frame);
    w.key("cur_count").value(c.count);
    w.key("history").begin_array();
    // With 40 records written, 32 are shown, from index 8 to 39, oldest first; records 0 to 7 have
    // been overwritten.
    const u64 shown = std::min<u64>(c.written, FIXED_HISTORY);
    for (u64 i = c.written - shown; i < c.written; ++i) {
        const FixedEntryRecord& r = c.history[i % FIXED_HISTORY];
        w.begin_object().key("f").value(r.frame).key("n").value(r.count).key("cyc").value(
            static_cast<unsigned long long>(r.cycle));
        w.end_object();
    }
    w.end_array().end_object();
}

std::string hex(u32 v, bool padded) {
    char text[12];
    // The longest text, "0x" with eight digits and the terminator, takes 11 of the 12 bytes.
    std::snprintf(text, sizeof text, padded ? "0x%08X" : "0x%X", v);
    return text;
}

// A number with a base prefix (0x hexadecimal, 0 octal, else decimal) at *p;
// false when none parses or it does not fit 32 bits.
bool parse_number(const char*& p, u32* out) {
    u64 base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 is not skipped, so it counts as a digit: "0" parses as 0 and "010" as 8.
        base = 8;
    }
    u64 v = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const char c = *p;
        u64 digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<u64>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<u64>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<u64>(c - 'A' + 10);
        else
            break;
        // An 8 or 9 in an octal number fails the whole parse instead of ending the number, so "08"
        // is refused.
        if (digit >= base) return false;
        v = v * base + digit;
        // Checking after each digit keeps v within 32 bits before the next multiplication by at
        // most 16, so the 64-bit sum cannot overflow.
        if (v > 0xFFFFFFFFull) return false;
    }
    // Refuses a bare "0x" as well as text that starts with no digit; p may already have moved past
    // the prefix.
    if (digits == 0) return false;
    *out = static_cast<u32>(v);
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
void skip_blanks(const char*& p) {
    while (blank(*p)) ++p;
}

void read_watch_from_env() {
    if (d.probe.watch_read) return;
    d.probe.watch_read = true;
    const auto raw = env_raw("PSX_XPROBE_WATCH");
    if (raw) xprobe_set_watch(raw->c_str());
}

// Reads the environment once. An unset or empty variable leaves its cell alone; a set one replaces
// a value configured before this first read, while values configured later stand.
void read_thresholds() {
    Probe& p = d.probe;
    if (p.thresholds_read) return;
    p.thresholds_read = true;
    auto apply = [](const char* name, int* cell) {
        const auto raw = env_raw(name);
        if (raw && !raw->empty()) *cell = static_cast<int>(std::strtol(raw->c_str(), nullptr, 10));
    };
    apply("PSX_XPROBE_FRAME_TRIP", &p.frame_trip);
    apply("PSX_XPROBE_STK_KB", &p.stack_trip_kb);
    apply("PSX_XPROBE_WARMUP", &p.warmup);
}

void write_detail(JsonWriter& w, const DetailRecord& r) {
    w.begin_object();
    w.key("f").value(r.frame);
    w.key("cyc").value(static_cast<unsigned long long>(r.cycle));
    w.key("op").value(r.op < 7 ? kOpNames[r.op] : "?");
    w.key("site").value(static_cast<unsigned>(r.site));
    w.key("src").value(hex(r.return_pc, true));
    w.key("tgt").value(hex(r.target, true));
    w.key("ds").value(hex(r.arg, true));
    w.key("sp").value(hex(r.sp, true));
    w.key("ra").value(hex(r.ra, true));
    w.key("d").value(static_cast<unsigned>(r.nesting));
    w.key("stk").value(r.stack_kb);
    w.key("ist").value(hex(r.istat, false));
    w.key("imk").value(hex(r.imask, false));
    w.end_object();
}

}  // namespace

// --- fixed-entry counters -------------------------------------------------------------

void dispatch_count_fixed_entry(u32 pc) {
    // Any pc other than the first entry is counted as the second, so the caller has to check that
    // pc is one of the two, as note_entry in dispatch_miss.cpp does.
    count_frame(d.fixed[pc == title_profile.fixed_entry_a ? FIXED_DISPATCH_A : FIXED_DISPATCH_B]);
}

void dispatch_count_mixed_entry() { count_frame(d.fixed[FIXED_REENTRY_B]); }

// The modulo keeps any index inside the array; 3 reads counter 0.
const FixedEntryCounter& dispatch_fixed_counter(u32 which) { return d.fixed[which % FIXED_COUNTERS]; }
const char* dispatch_fixed_counter_name(u32 which) { return kFixedNames[which % FIXED_COUNTERS]; }

size_t dispatch_counter_json(char* buffer, size_t length, const char* name, const FixedEntryCounter& counter) {
    JsonWriter w;
    w.begin_object();
    write_counter(w, name, counter);
    w.end_object();
    // One member: the text between the object's braces.
    const std::string& all = w.str();
    // Turns {"name":{...}} into "name":{...}, which a caller can place inside an object of its
    // own.
    return json_copy_out(all.substr(1, all.size() - 2), buffer, length);
}

size_t dispatch_counter_report(char* buffer, size_t length) {
    JsonWriter w;
    w.begin_object();
    for (u32 i = 0; i < FIXED_COUNTERS; ++i) write_counter(w, kFixedNames[i], d.fixed[i]);
    w.end_object();
    return json_copy_out(w.str(), buffer, length);
}

// --- segment forms ----------------------------------------------------------------------

u32 dispatch_try_segments(u32 pc, int (*lookup)(u32), u32 ra, u32 sp, u32 frame) {
    // A result of 0 covers three cases: no lookup function, a pc that is accepted as it stands,
    // and no other form accepted.
    if (!lookup || lookup(pc)) return 0;
    // A pc of 0x00012340 gives itself, which the loop skips, then 0x80012340 and 0xA0012340.
    const u32 forms[3] = {pc >= 0x20000000u ? (pc & kPhysMask) : pc, pc | 0x80000000u, pc | 0xA0000000u};
    for (u32 key : forms) {
        if (key == pc || !lookup(key)) continue;
        dispatch_note_segment_miss(pc, key, ra, sp, frame, 0);
        return key;
    }
    return 0;
}

// --- cross-boundary probe ------------------------------------------------------------------

void xprobe_configure(int frame_trip, int stack_trip_kb, int warmup_frame) {
    Probe& p = d.probe;
    p.frame_trip = frame_trip;
    p.stack_trip_kb = stack_trip_kb;
    p.warmup = warmup_frame;
    p.tripped = false;
    p.trip_frame = -1;
}

void xprobe_set_watch(const char* text) {
    Probe& p = d.probe;
    // Set even for null text, so an emptied list stays empty instead of being filled from the
    // environment on the next query.
    p.watch_read = true;
    p.watch_count = 0;
    if (!text) return;
    const char* s = text;
    auto separator = [](char c) { return blank(c) || c == ',' || c == ';'; };
    while (*s && p.watch_count < XPROBE_WATCH_MAX) {
        while (separator(*s)) ++s;
        if (!*s) break;
        u32 v;
        // A number counts only when a separator or the end follows it: "0x10z" is dropped, and the
        // loop below skips what is left of the token. Duplicates are kept and take a slot each.
        if (parse_number(s, &v) && (*s == 0 || separator(*s))) p.watch[p.watch_count++] = v & kPhysMask;
        while (*s && !separator(*s)) ++s;
    }
}

u32 xprobe_watch_count() {
    read_watch_from_env();
    return d.probe.watch_count;
}

int xprobe_watch_at(u32 index, u32* address) {
    read_watch_from_env();
    if (index >= d.probe.watch_count) return 0;
    if (address) *address = d.probe.watch[index];
    return 1;
}

// Compares physical addresses, so a watched address matches in every segment form.
int xprobe_is_watched(u32 address) {
    read_watch_from_env();
    const u32 a = address & kPhysMask;
    const Probe& p = d.probe;
    return std::find(p.watch, p.watch + p.watch_count, a) != p.watch + p.watch_count ? 1 : 0;
}

// Counts one crossing to a watched target: it closes the previous frame's summary if the frame
// changed, updates the running maxima, adds a detail record and last of all tests the trip limits,
// so the crossing that trips is already in the ring.
void xprobe_on_crossing(CpuContext* ctx, u32 target, u32 return_pc, int phase) {
    if (!xprobe_is_watched(target)) return;
    Probe& p = d.probe;
    const u32 frame = static_cast<u32>(frame_counter);
    const u64 now = clock_now();
    if (p.frame != static_cast<s32>(frame)) {
        // The first crossing has no earlier frame to close. A summary's cycles run from that
        // frame's first watched crossing to the first one of a later frame, so frames without
        // crossings in between are included in the time.
        if (p.frame >= 0)
            p.summary[p.summary_count++ % XPROBE_SUMMARY_RING] = SummaryRecord{
                static_cast<u32>(p.frame), p.crossings, p.arrivals, p.max_nesting, p.max_stack_kb, now - p.frame_start};
        p.frame = static_cast<s32>(frame);
        p.crossings = 1;
        p.arrivals = p.max_nesting = p.max_stack_kb = 0;
        p.frame_start = now;
        // Starts the frame at depth 0 even when runs entered earlier are still active.
        dispatch_mixed_depth = 0;
    } else {
        ++p.crossings;
    }
    if ((target & kPhysMask) == (title_profile.fixed_entry_b & kPhysMask)) ++p.arrivals;
    // Runs entered before the reset at a new frame still decrement the depth when they leave, so
    // it can be negative here; that reads as no nesting.
    const u32 nesting = dispatch_mixed_depth > 0 ? static_cast<u32>(dispatch_mixed_depth) : 0;
    p.max_nesting = std::max(p.max_nesting, nesting);
    if (nesting > 0 && p.first_depth_frame < 0) {
        p.first_depth_frame = static_cast<s32>(frame);
        p.first_depth_cycle = now;
    }
    // Whole kilobytes, rounded down: 2047 bytes give 1.
    const u32 kb = static_cast<u32>(host_stack_in_use() / 1024);
    p.max_stack_kb = std::max(p.max_stack_kb, kb);
    // Phase 0 stores a0, the first argument, and the other phase v0, the return value; the site is
    // 20 or 21 to match. Nesting is capped at 65535 to fit its 16-bit field.
    p.detail[p.detail_count++ % XPROBE_DETAIL_RING] = DetailRecord{
        static_cast<s32>(frame), now, return_pc, target, ctx->gpr[phase == 0 ? kRegA0 : kRegV0], ctx->gpr[kRegSp],
        ctx->gpr[kRegRa], kb, irq_mask(), irq_stat(), static_cast<u16>(std::min<u32>(nesting, 0xFFFF)), kOpResume,
        static_cast<u8>(kSiteCrossing + (phase ? 1 : 0))};
    read_thresholds();
    // Warm-up frames are still counted and recorded; they just cannot trip.
    if (p.tripped || static_cast<s64>(frame) < p.warmup) return;
    // A limit of 0 or less is off, and a limit must be exceeded: with a frame limit of 100, the
    // 101st crossing trips.
    if ((p.frame_trip > 0 && p.crossings > static_cast<u32>(p.frame_trip)) ||
        (p.stack_trip_kb > 0 && kb > static_cast<u32>(p.stack_trip_kb))) {
        // Set before the halt, so a report made during it already shows the trip and its frame.
        p.tripped = true;
        p.trip_frame = static_cast<s32>(frame);
        crash_fatal_halt(kTripMessage);
    }
}

int xprobe_tripped() { return d.probe.tripped ? 1 : 0; }

size_t xprobe_report_json(char* buffer, size_t length) {
    // Loads the settings first, so a report made before any crossing shows the values in force.
    read_watch_from_env();
    read_thresholds();
    const Probe& p = d.probe;
    JsonWriter w;
    w.begin_object();
    w.key("tripped").value(p.tripped ? 1 : 0);
    w.key("trip_frame").value(p.trip_frame);
    w.key("mixed_depth_now").value(dispatch_mixed_depth);
    w.key("first_depth_frame").value(p.first_depth_frame);
    w.key("first_depth_cycle").value(static_cast<unsigned long long>(p.first_depth_cycle));
    w.key("frame_trip").value(p.frame_trip);
    w.key("stk_kb_trip").value(p.stack_trip_kb);
    w.key("warmup").value(p.warmup);
    const u64 held = std::min<u64>(p.detail_count, XPROBE_DETAIL_RING);
    w.key("watched").begin_array();
    for (u64 i = p.detail_count - held; i < p.detail_count; ++i) {
        const DetailRecord& r = p.detail[i % XPROBE_DETAIL_RING];
        // Crossing records carry kOpResume and pass whatever the list now holds, so replacing the
        // watch list does not hide older ones.
        if (r.op == kOpResume || xprobe_is_watched(r.target)) write_detail(w, r);
    }
    w.end_array();
    w.key("summary").begin_array();
    const u64 sums = std::min<u64>(p.summary_count, XPROBE_SUMMARY_RING);
    for (u64 i = p.summary_count - sums; i < p.summary_count; ++i) {
        const SummaryRecord& r = p.summary[i % XPROBE_SUMMARY_RING];
        w.begin_object().key("f").value(r.frame).key("cr").value(r.crossings).key("a954").value(r.arrivals);
        w.key("dmax").value(r.max_nesting).key("stk").value(r.max_stack_kb);
        w.key("cyc").value(static_cast<unsigned long long>(r.cycles)).end_object();
    }
    w.end_array();
    w.key("detail").begin_array();
    // The newest 64 of the held records, oldest of them first.
    const u64 shown = std::min<u64>(held, kDetailShown);
    for (u64 i = p.detail_count - shown; i < p.detail_count; ++i) write_detail(w, p.detail[i % XPROBE_DETAIL_RING]);
    w.end_array();
    w.end_object();
    return json_copy_out(w.str(), buffer, length);
}

// --- call/return watch ---------------------------------------------------------------------------

void dbg_callret_set_range(u32 low, u32 high) {
    dbg_callret_low = low & kPhysMask;
    dbg_callret_high = high & kPhysMask;
}

bool dispatch_call_watch_open(CpuContext* ctx, u32 pc, u32 target) {
    const u32 p = pc & kPhysMask;
    if (p < dbg_callret_low || p >= dbg_callret_high) return false;
    CallRetRecord& r = d.callret[d.callret_count++ % CALLRET_RING];
    // The slot may hold an old closed record; clearing its outcome to 0 is what marks the new one
    // as open.
    r = CallRetRecord{};
    r.cycle = clock_now();
    r.frame = static_cast<u32>(frame_counter);
    r.call_pc = pc;
    r.target = target;
    r.sp = ctx->gpr[kRegSp];
    r.ra = ctx->gpr[kRegRa];
    r.s0 = ctx->gpr[kRegS0];
    r.s3 = ctx->gpr[kRegS3];
    // These three hold the running totals until the close subtracts them.
    r.compiled_hits = static_hits;
    r.hand_backs = dispatch_miss_stats().hand_backs;
    r.interrupt_checks = cpu_exception_status().total_checks;
    return true;
}

// Writes nothing when no open record is left, as after a clear, or when 64 or more later calls
// have overwritten this call's record.
void dispatch_call_watch_close(CpuContext* ctx, u32 outcome) {
    // The newest record still open: calls nest, so the innermost closes first.
    const u64 held = std::min<u64>(d.callret_count, CALLRET_RING);
    // i stays one above the index, so the unsigned loop can end at 0. With 70 records opened it
    // visits indices 69 down to 6.
    for (u64 i = d.callret_count; i > d.callret_count - held; --i) {
        CallRetRecord& r = d.callret[(i - 1) % CALLRET_RING];
        if (r.outcome != 0) continue;
        // The outcome must not be 0, or the record would still count as open and be taken by the
        // next close.
        r.outcome = outcome;
        r.end_pc = ctx->pc;
        r.end_ra = ctx->gpr[kRegRa];
        r.end_sp = ctx->gpr[kRegSp];
        r.end_s0 = ctx->gpr[kRegS0];
        r.end_s3 = ctx->gpr[kRegS3];
        r.end_v0 = ctx->gpr[kRegV0];
        r.bail = static_cast<u32>(bail_pending);
        const ExceptionStatus ex = cpu_exception_status();
        r.rfe_pending = ex.rfe_pending;
        r.exit_kind = ex.exit_kind;
        r.in_exception = ex.in_exception;
        // A total of 100 at the call and 130 now leaves 30.
        r.compiled_hits = static_hits - r.compiled_hits;
        r.hand_backs = dispatch_miss_stats().hand_backs - r.hand_backs;
        r.interrupt_checks = ex.total_checks - r.interrupt_checks;
        r.last_dispatch = last_func_addr;
        return;
    }
}

// A call still open at this point is left without a close, since the search covers only records
// below the count.
void dispatch_call_watch_clear() { d.callret_count = 0; }

u64 dispatch_call_watch_count() { return d.callret_count; }
CallRetRecord dispatch_call_watch_entry(u64 index) { return d.callret[index % CALLRET_RING]; }

// --- range lists -----------------------------------------------------------------------------------

int cpu_parse_range_list(const char* text, u32 (*pairs)[2], int capacity) {
    if (!text) return 0;
    const char* p = text;
    skip_blanks(p);
    int count = 0;
    if (!*p) return 0;
    for (;;) {
        u32 low, high;
        if (*p == '-' || !parse_number(p, &low)) return -1;
        skip_blanks(p);
        if (*p != ',') return -1;
        ++p;
        skip_blanks(p);
        if (*p == '-' || !parse_number(p, &high)) return -1;
        low &= kPhysMask;
        high &= kPhysMask;
        // Compared after masking: "0x80010000,0x80020000" gives 0x10000 and 0x20000. An empty or
        // reversed range counts as a syntax error.
        if (low >= high) return -1;
        // Tested after the pair itself, so a malformed pair beyond the capacity gives -1 rather
        // than -2.
        if (count >= capacity) return -2;
        if (pairs) {
            pairs[count][0] = low;
            pairs[count][1] = high;
        }
        ++count;
        skip_blanks(p);
        if (!*p) return count;
        if (*p != ';') return -1;
        ++p;
        skip_blanks(p);
        // A semicolon promises another pair, so a trailing one is an error.
        if (!*p) return -1;
    }
}

void dispatch_diag_reset() {
    // In place: the probe's rings are too large for a temporary.
    d.~DiagState();
    // Puts the counts back to 0 and the frame fields to -1, so the next call or crossing starts a
    // frame without closing one.
    new (&d) DiagState{};
    dispatch_mixed_depth = 0;
    dbg_callret_low = dbg_callret_high = 0;
}
