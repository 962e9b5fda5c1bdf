// The freeze watchdog thread, its heartbeat file and the freeze dumps.
//
// The thread reads the emulation's counters and the guest CPU context while
// the main thread runs, each value one relaxed word read: a dump may mix
// values from slightly different moments. Its buffers are static; a tick
// allocates nothing. Files are written under a temporary name and renamed
// into place, so a reader (or a crash mid-write) never sees a cut file.
#include "diag/crash/crash_watchdog.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/timers.h"
#include "core/cpu/exception.h"
#include "core/cpu/faults.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/segment_miss_table.h"
#include "core/cpu/vblank.h"
#include "core/memory/io.h"
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_stack.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/server/dbg_server.h"
#include "diag/crash/dump_writer.h"
#include "diag/rings/frame_diag.h"
#include "diag/shell_diag.h"
#include "gpu/gpu_diag.h"
#include "gpu/mdec.h"
#include "input/sio_diag.h"
#include "platform/crash.h"
#include "shell/frame/frame.h"
#include "shell/frame/pacing.h"
#include "shell/present/present.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// The judged record is compared with the one kWindow ticks before it; at the default 100 ms tick,
// 19 ticks are 1.9 s. kWindow has to stay below kRing, or the older record would already be
// overwritten.
constexpr u32 kRing = 64;
constexpr u32 kWindow = 19;
constexpr size_t kTextBuffer = 64u << 10;
// The block needs 2048 digits for the scratchpad, up to 480 for the four peeks and some 400
// characters for the registers, so 6144 leaves room for keys and addresses. A larger peek has to
// be counted against this size.
constexpr size_t kCpuBlock = 6144;
constexpr const char* kHeartbeatFile = "psx_freeze_heartbeat.json";

// The atomic fields carry signals between the watchdog thread, the thread that starts or suspends
// it and the fatal path. The ring, its indices and the limiter are plain and advance in
// crash_watchdog_tick_sample, so ticks must not run on two threads at once.
struct WatchdogState {
    char label[32] = "psx-runtime";
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<int> suspended{0};
    // crash_write_freeze_dump takes its verdict from here rather than as an argument, so a caller
    // stores the kind before it asks for a dump.
    std::atomic<u32> kind{kFreezeNone};
    HeartbeatRecord ring[kRing]{};
    // The next slot to be written; the newest record sits one slot behind it.
    u32 write_index = 0;
    // How many records counted back from write_index belong to the current history, at most kRing.
    // Setting it to 0 or 1 drops the older history without touching the slots.
    u32 fill = 0;
    FreezeDumpLimiter limiter{};
    // Held at 1 while a dump is being written, because the dump's stream buffer and cpu block are
    // static. A second writer gives up at once instead of waiting.
    std::atomic<int> dump_guard{0};
    std::atomic<u32> dump_sequence{0};
    std::atomic<int> fatal_dump_once{0};
    std::atomic<u32> tick_ms{100};
    void (*source)(WatchdogSample*) = nullptr;
    // Judge calls this without a null test, so it has to point at a function at all times.
    int (*movie_probe)(u32) = mdec_active_within;
};
WatchdogState g_wd;

char g_heartbeat_text[kTextBuffer];
// Each ring slot's listing line, formatted once when the slot is written (a
// record never changes after that), so a tick formats one record, not 64.
constexpr size_t kRecordText = 384;
char g_record_text[kRing][kRecordText];
u16 g_record_length[kRing];
char g_dump_stream[kTextBuffer];
char g_cpu_block[kCpuBlock];

template <class T>
T relaxed(const T& value) {
    // The cells belong to running code and are not declared atomic, so a temporary atomic_ref
    // gives the load its atomicity. The const_cast just satisfies atomic_ref's non-const
    // parameter; nothing is stored.
    return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

// Appends to a fixed buffer; a piece that does not fit is dropped.
struct TextBuffer {
    char* text;
    size_t capacity;
    // The length without the terminator. It stays below capacity, which the room calculation in
    // appendf relies on.
    size_t used = 0;
    bool appendf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The bytes and then the tail text as one piece: both or nothing.
    bool append(const char* data, size_t size, const char* tail) {
        const size_t tail_size = std::strlen(tail);
        // The >= keeps one byte for the terminator. With capacity 10 and 4 bytes used, a piece of
        // 5 bytes and a tail of 1 would reach 10 and is refused; 4 bytes and the tail reach 9 and
        // fit.
        if (used + size + tail_size >= capacity) {
            text[used] = '\0';
            return false;
        }
        std::memcpy(text + used, data, size);
        std::memcpy(text + used + size, tail, tail_size);
        used += size + tail_size;
        text[used] = '\0';
        return true;
    }
    // Two lower-case digits per byte while they fit; false when cut.
    bool hex(const u8* bytes, u32 n) {
        static const char kDigits[] = "0123456789abcdef";
        for (u32 i = 0; i < n; ++i) {
            // Two digits and the terminator must fit together, so a byte is never split. Unlike
            // append, the digits written before the cut stay in the text.
            if (used + 3 > capacity) {
                text[used] = '\0';
                return false;
            }
            text[used++] = kDigits[bytes[i] >> 4];
            text[used++] = kDigits[bytes[i] & 15];
        }
        text[used] = '\0';
        return true;
    }
};
bool TextBuffer::appendf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const size_t room = capacity - used;
    const int n = std::vsnprintf(text + used, room, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole piece would have needed, so n equal to room already
    // means that the last character was lost. Putting the terminator back at the old end removes
    // the partial piece.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        text[used] = '\0';
        return false;
    }
    used += static_cast<size_t>(n);
    return true;
}

// Narrows a sample to what the history keeps: in_exc becomes 0 or 1 and mc_max is cut to a byte.
// gp0_words and kernel_calls are kept for judge and do not appear in the listing line.
HeartbeatRecord record_of(const WatchdogSample& s) {
    HeartbeatRecord r{};
    r.frame = s.frame;
    r.cycle = s.cycle;
    r.exc_re = s.reentry_blocks;
    r.dirty_insns = s.dirty_insns;
    r.cur_fn = s.cur_fn;
    r.store_pc = s.store_pc;
    r.i_stat = s.i_stat;
    r.sio_stat = s.sio_stat;
    r.sio_ctrl = s.sio_ctrl;
    r.in_exc = static_cast<u8>(s.in_exception != 0);
    r.mc_max = static_cast<u8>(s.mc_max);
    r.wall = s.wall;
    r.tcp_ms = s.tcp_ms;
    r.t1_count = s.t1_count;
    r.t1_irq_fired = s.t1_irq_fired;
    r.gp0_words = s.gp0_words;
    r.kernel_calls = s.kernel_calls;
    return r;
}

// Compares two records a window apart, and the order of the tests ranks the verdicts: no new frame
// first, then the storm, then slow frames, and a spin last.
u32 judge(const HeartbeatRecord& now, const HeartbeatRecord& old) {
    // This return also keeps the division below from dividing by zero, and the subtraction from
    // wrapping.
    if (now.frame <= old.frame) return kFreezeHard;
    const u64 frames = now.frame - old.frame;
    // The average number of blocked re-entries per frame in the window. For example, 2400000 more
    // blocks over 114 frames give 21052, which is a storm. A counter that went backwards counts as
    // no blocks.
    const u64 storm = (now.exc_re > old.exc_re ? now.exc_re - old.exc_re : 0) / frames;
    if (storm > 20000) return kFreezeReentryStorm;
    // A game that waits for the vertical blank in one place every frame looks
    // the same at every sample (same function, same last store), and so does
    // one spinning in a loop. The one that still sends the GPU its frames is
    // alive, and so is one that idles in the kernel's wait: it comes back from
    // the wait and calls the kernel again every frame, where a guest stuck in
    // a wait (or a loop) makes no call but from its interrupt handler. Only a
    // guest that does neither is judged spinning.
    const bool changed = now.cur_fn != old.cur_fn || now.store_pc != old.store_pc ||
                         now.dirty_insns != old.dirty_insns || now.gp0_words != old.gp0_words ||
                         now.kernel_calls != old.kernel_calls;
    // Fewer than 10 frames is slow even when the guest's state changed: 9 frames give
    // kFreezeSlowFrames, while 10 frames with a change give kFreezeNone. What goes on to the next
    // line had enough frames and no change in the five values.
    if (changed || frames < 10) return frames < 10 ? kFreezeSlowFrames : kFreezeNone;
    // The last excuse for an unchanged guest is the movie probe, asked about one frame more than
    // the window covers: 115 for a window of 114 frames. A nonzero answer clears the verdict.
    return g_wd.movie_probe(static_cast<u32>(frames + 1)) ? kFreezeNone : kFreezeSpin;
}

// The listing line of the record in slot (without its separator).
void format_record(u32 slot, const HeartbeatRecord& r) {
    // The line must be formatted again whenever its ring slot is written, because list_ring reads
    // this text and not the record. The length is stored beside it so that the listing needs no
    // strlen.
    const int n = std::snprintf(
        g_record_text[slot], kRecordText,
        "    "
        "{\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,"
        "\"dirty_insns\":%llu,"
        "\"cur_fn\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%"
        "08X\",\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,\"mc_max\":%u,\"t1_"
        "count\":%u,\"t1_irq_fired\":%llu,"
        "\"tcp_ms\":%llu}",
        static_cast<long long>(r.wall), static_cast<unsigned long long>(r.frame),
        static_cast<unsigned long long>(r.cycle), static_cast<unsigned long long>(r.exc_re),
        static_cast<unsigned long long>(r.dirty_insns), r.cur_fn, r.store_pc, r.i_stat, r.sio_stat, r.sio_ctrl,
        static_cast<unsigned>(r.in_exc), static_cast<unsigned>(r.mc_max), static_cast<unsigned>(r.t1_count),
        static_cast<unsigned long long>(r.t1_irq_fired), static_cast<unsigned long long>(r.tcp_ms));
    // Every field has a bounded width: the line always fits.
    g_record_length[slot] = static_cast<u16>(n > 0 ? n : 0);
}

// Hands the listing of the fill count's records, oldest first, to the sink
// (line, length, separator "," or ""), until the sink refuses one.
template <class Sink>
void list_ring(Sink&& sink) {
    const u32 n = g_wd.fill;
    for (u32 i = 0; i < n; ++i) {
        // Starts at the oldest valid record and wraps at the end of the ring. With write_index 5
        // and fill 3 the slots are 2, 3 and 4; with write_index 1 and fill 3 they are 62, 63 and
        // 0. Adding kRing first keeps the difference from going below zero.
        const u32 slot = (g_wd.write_index + kRing - n + i) % kRing;
        if (!sink(g_record_text[slot], g_record_length[slot], i + 1 < n ? ",\n" : "\n")) return;
    }
}

// The cpu block's peek: one window under the run report's rule.
bool crash_cpu_block_peek(TextBuffer& b, const char* name, u32 address, u32 length, bool comma) {
    // The length goes in by pointer and is printed afterwards, so "len" shows the value the call
    // leaves there. A null result still writes the member, with an empty hex string.
    const u8* bytes = crash_peek_bytes(address, &length);
    if (!b.appendf("%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", comma ? "," : "", name, address, length))
        return false;
    if (bytes && !b.hex(bytes, length)) return false;
    return b.appendf("\"}");
}

// A failed write discards the temporary file and leaves the file under the final name as it was.
// The sync flag is passed on to the commit; the heartbeat passes false.
bool write_text_file(const char* name, const char* data, size_t size, bool sync) {
    char temp[160];
    const int fd = crash_platform_open_temp(name, temp, sizeof temp);
    if (fd < 0) return false;
    if (!crash_platform_write_all(fd, data, size)) {
        crash_platform_discard(fd, temp);
        return false;
    }
    return crash_platform_commit(fd, temp, name, sync);
}

// Builds the text in the static buffer in four steps: the counters in one piece, the ring lines,
// the cpu block written straight into the remaining space, and the closing brace. The counters
// come from the sample, except for the limiter's counts, the tripwire record and the fatal reason,
// which are read here.
void write_heartbeat(const WatchdogSample& s) {
    TextBuffer b{g_heartbeat_text, kTextBuffer};
    const FreezeDumpLimiter& l = g_wd.limiter;
    const RaTripwireRecord tw = cpu_ra_tripwire();
    // Holds a complete JSON value, either the bare word null or a quoted string, so the format
    // below prints it without adding quotes.
    char fatal[400] = "null";
    if (const char* reason = crash_fatal_reason()) {
        size_t n = 0;
        fatal[n++] = '"';
        for (; *reason && n < 383; ++reason) {
            const unsigned char c = static_cast<unsigned char>(*reason);
            if (c == '\\' || c == '"') {
                // An escaped character needs two places, and stopping here keeps a backslash from
                // being left alone before the closing quote. With the text ending at 383 at the
                // latest, the quote and the terminator still fit in the 400 bytes.
                if (n + 2 > 383) break;
                fatal[n++] = '\\';
            }
            // JSON does not allow raw control characters inside a string, so a newline in the
            // reason becomes a space.
            fatal[n++] = c < 0x20 ? ' ' : static_cast<char>(c);
        }
        fatal[n++] = '"';
        fatal[n] = '\0';
    }
    // One appendf call, so the counters go in whole or not at all. Two keys are taken from
    // t1_mode: bits 8 and 9 give t1_clock_src and bit 4 gives t1_irq_on_target, so a mode of
    // 0x0110 yields 1 for both. The dump limit of 2 is literal text and must follow the limiter,
    // which allows one written dump for each of its two classes.
    const bool ok = b.appendf(
        "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  "
        "\"frame_count\": %llu,\n"
        "  \"psx_cycle_count\": %llu,\n  \"current_func\": \"0x%08X\",\n  "
        "\"last_store_pc\": \"0x%08X\",\n"
        "  \"total_checks\": %llu,\n  \"dispatch_count\": %u,\n  "
        "\"in_exception\": %d,\n"
        "  \"post_exception_cooldown\": %d,\n  \"exception_entries\": %llu,\n  "
        "\"exception_reentry_blocks\": %llu,\n"
        "  \"sio_irq_pending\": %d,\n  \"sio_irq_countdown\": %d,\n  "
        "\"sio_stat\": \"0x%04X\",\n"
        "  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %d,\n  \"i_stat\": "
        "\"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n"
        "  \"mc_max_state\": %u,\n  \"tx_writes\": %u,\n  \"dirty_ram_blocks\": "
        "%llu,\n  \"dirty_ram_insns\": %llu,\n"
        "  \"dirty_pump_max_gap_insns\": %llu,\n  \"dirty_pump_count\": %llu,\n  "
        "\"t1_count\": %u,\n"
        "  \"t1_target\": %u,\n  \"t1_mode\": \"0x%04X\",\n  \"t1_clock_src\": "
        "%u,\n  \"t1_irq_on_target\": %u,\n"
        "  \"t1_irq_fired\": %llu,\n  \"bail_top_site_ra\": \"0x%08X\",\n  "
        "\"bail_top_wild_pc\": \"0x%08X\",\n"
        "  \"bail_top_site_sp\": \"0x%08X\",\n  \"bail_top_guest_sp\": "
        "\"0x%08X\",\n  \"bail_top_count\": %llu,\n"
        "  \"bail_unique_keys\": %u,\n  \"bail_first_site_ra\": \"0x%08X\",\n"
        "  \"bail_first_wild_pc\": \"0x%08X\",\n  \"bail_first_frame\": %u,\n "
        " \"bail_first_in_exc\": %u,\n"
        "  \"ra_tw_latched\": %u,\n  \"ra_tw_site\": \"0x%08X\",\n  "
        "\"ra_tw_pc\": \"0x%08X\",\n"
        "  \"ra_tw_prev_ra\": \"0x%08X\",\n  \"ra_tw_frame\": %u,\n  "
        "\"ra_tw_in_exc\": %u,\n  \"ra_tw_sp\": \"0x%08X\",\n"
        "  \"vblank_raise_count\": %llu,\n  \"vblank_deliver_count\": %llu,\n  "
        "\"vblank_ack_count\": %llu,\n"
        "  \"irq_deliver_count\": %llu,\n  \"tcp_send_stall_ms\": %llu,\n  "
        "\"tcp_clients_dropped\": %llu,\n"
        "  \"bail_first\": %llu,\n  \"bail_resolved\": %llu,\n  \"bail_flattened\": "
        "%llu,\n  \"bail_anomaly\": %llu,\n"
        "  \"automatic_freeze_dumps\": %u,\n  \"failed_freeze_dumps\": %u,\n  "
        "\"suppressed_freeze_events\": %u,\n"
        "  \"automatic_freeze_dump_limit\": 2,\n  \"fatal\": %s",
        g_wd.label, static_cast<long long>(s.wall), static_cast<unsigned long long>(s.frame),
        static_cast<unsigned long long>(s.cycle), s.cur_fn, s.store_pc, static_cast<unsigned long long>(s.total_checks),
        s.dispatch_count, s.in_exception, s.cooldown, static_cast<unsigned long long>(s.exception_entries),
        static_cast<unsigned long long>(s.reentry_blocks), s.sio_pending, s.sio_countdown, s.sio_stat, s.sio_ctrl,
        s.sio_card_active, s.i_stat, s.i_mask, s.mc_max, s.tx_writes, static_cast<unsigned long long>(s.dirty_blocks),
        static_cast<unsigned long long>(s.dirty_insns), static_cast<unsigned long long>(s.dirty_max_gap),
        static_cast<unsigned long long>(s.dirty_pumps), s.t1_count, s.t1_target, s.t1_mode, (s.t1_mode >> 8) & 3u,
        (s.t1_mode >> 4) & 1u, static_cast<unsigned long long>(s.t1_irq_fired), s.bail_top_site_ra,
        s.bail_top_wild_pc, s.bail_top_site_sp, s.bail_top_guest_sp, static_cast<unsigned long long>(s.bail_top_count),
        s.bail_unique_keys, s.bails.first_site_ra, s.bails.first_wild_pc, s.bails.first_frame,
        s.bails.first_in_exception, tw.latched, tw.site, tw.pc, tw.prev_ra, tw.frame, tw.in_exception, tw.sp,
        static_cast<unsigned long long>(s.vblank_raises), static_cast<unsigned long long>(s.vblank_deliveries),
        static_cast<unsigned long long>(s.vblank_acks), static_cast<unsigned long long>(s.irq_deliveries),
        static_cast<unsigned long long>(s.tcp_ms), static_cast<unsigned long long>(s.tcp_dropped),
        static_cast<unsigned long long>(s.bails.first), static_cast<unsigned long long>(s.bails.resolved),
        static_cast<unsigned long long>(s.bails.flattened), static_cast<unsigned long long>(s.bails.anomaly),
        l.dumps_written, l.dumps_failed, l.suppressed, fatal);
    // Without the counters nothing is written, and the heartbeat file of an earlier tick stays in
    // place.
    if (!ok || b.used == 0) return;
    b.appendf(",\n  \"ring\":[\n");
    list_ring([&](const char* line, size_t size, const char* tail) { return b.append(line, size, tail); });
    b.appendf("  ],\n");
    // The block is written behind the text already there, within the space that is left, and its
    // length is then added by hand because it bypasses this TextBuffer.
    b.used += crash_write_cpu_block(b.text + b.used, b.capacity - b.used);
    b.appendf("\n}\n");
    write_text_file(kHeartbeatFile, b.text, b.used, false);
}

void watchdog_main() {
    crash_platform_thread_enter();
    pthread_setname_np(pthread_self(), "psx-watchdog");
    while (!g_wd.stop.load(std::memory_order_acquire)) {
        // Cleared on each pass, so a test source may fill in just the fields it cares about and
        // the others read as zero.
        WatchdogSample s{};
        if (g_wd.source)
            g_wd.source(&s);
        else
            crash_watchdog_gather(&s);
        crash_watchdog_tick_sample(s);
        const u32 ms = g_wd.tick_ms.load(std::memory_order_relaxed);
        // Sleeps in slices of at most 10 ms so that a stop request is noticed soon: a tick of 25
        // ms sleeps 10, 10 and 5. The time spent gathering and writing comes on top of the tick
        // length.
        for (u32 slept = 0; slept < ms && !g_wd.stop.load(std::memory_order_acquire); slept += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms - slept < 10 ? ms - slept : 10));
    }
    // Has to be the thread's last access to the shared state: crash_watchdog_reset_for_tests waits
    // for this flag and then clears fields that have no lock.
    g_wd.running.store(false, std::memory_order_release);
}

}  // namespace

const char* freeze_kind_name(u32 kind) {
    switch (kind) {
    case kFreezeNone: return "none";
    case kFreezeHard: return "hard_freeze";
    case kFreezeReentryStorm: return "reentry_storm";
    case kFreezeSlowFrames: return "slow_frames";
    case kFreezeFatal: return "fatal";
    case kFreezeSpin: return "spin_freeze";
    default: return "unknown";
    }
}

// Groups bad verdicts into episodes and asks for a dump when one opens, or when a milder one turns
// into a hard freeze. Slow frames that become a hard freeze can therefore give two dumps, one for
// each class. When it returns true, the caller must report the outcome through
// freeze_limiter_note_result.
bool freeze_limiter_should_dump(FreezeDumpLimiter* l, u32 verdict, bool fatal_recorded) {
    if (fatal_recorded) return false;
    if (verdict == kFreezeNone) {
        // An episode ends after 20 quiet ticks in a row, about 2 s at the default tick, since a
        // bad verdict sets the count back to zero. A shorter pause continues the same episode.
        if (l->episode_active && ++l->quiet_ticks >= 20) l->quiet_ticks = l->episode_kind = l->episode_active = 0;
        return false;
    }
    // Fatal and unknown kinds open no episode here; the fatal dump takes its own path through
    // crash_freeze_dump_now.
    if (verdict != kFreezeHard && verdict != kFreezeReentryStorm && verdict != kFreezeSlowFrames &&
        verdict != kFreezeSpin)
        return false;
    l->quiet_ticks = 0;
    if (l->episode_active) {
        // Inside an episode, the one change let through is from a milder kind to a hard freeze.
        // This also stops a repeated verdict from asking again on each tick.
        if (verdict != kFreezeHard || l->episode_kind == kFreezeHard) return false;
        l->episode_kind = kFreezeHard;
    } else {
        l->episode_active = 1;
        l->episode_kind = verdict;
    }
    // Class 0 is the hard freeze, and class 1 is shared by the storm, slow frames and the spin. A
    // written storm dump therefore uses up the dump for slow frames too.
    const u32 cls = verdict == kFreezeHard ? 0 : 1;
    if (l->class_exhausted[cls]) {
        // Counted once per episode or escalation rather than per tick, because the episode is
        // already marked active and later ticks return above.
        ++l->suppressed;
        return false;
    }
    l->pending_kind = verdict;
    return true;
}

void freeze_limiter_note_result(FreezeDumpLimiter* l, bool written) {
    if (!l->pending_kind) return;
    const u32 cls = l->pending_kind == kFreezeHard ? 0 : 1;
    if (written) {
        l->class_exhausted[cls] = 1;
        ++l->dumps_written;
    } else {
        ++l->dumps_failed;
        // With a disk that refuses writes, three ticks in a row try and fail. The third failure
        // exhausts the class, and the next bad tick is counted as suppressed.
        if (++l->class_failures[cls] >= 3) l->class_exhausted[cls] = 1;
        // Closing the episode is what allows the retry: the next bad tick opens a new one and asks
        // for the dump again.
        l->quiet_ticks = l->episode_kind = l->episode_active = 0;
    }
    l->pending_kind = 0;
}

// Fills the sample from the running emulation without stopping it. Both the watchdog thread and
// the fatal path call this, so it keeps no state of its own and writes just to the caller's
// sample.
void crash_watchdog_gather(WatchdogSample* s) {
    *s = WatchdogSample{};
    s->wall = static_cast<s64>(std::time(nullptr));
    s->frame = relaxed(frame_counter);
    // The cycle count is held in two parts, and their sum is the current time. The two loads are
    // separate, so the main thread may move cycles between them.
    s->cycle = relaxed(guest_clock.cycles) + relaxed(guest_clock.pending);
    s->cur_fn = relaxed(current_func);
    s->store_pc = relaxed(last_store_pc);
    u32 since_vblank = 0;
    cpu_irq_stats(&s->total_checks, &since_vblank, &s->in_exception, &s->cooldown, &s->exception_entries,
                  &s->reentry_blocks);
    s->dispatch_count = since_vblank;
    sio_timing_info(&s->sio_pending, &s->sio_countdown, &s->sio_stat, &s->sio_ctrl, &s->sio_card_active);
    s->i_stat = irq_stat();
    s->i_mask = irq_mask();
    s->mc_max = memcard_max_state();
    s->tx_writes = sio_tx_writes();
    const TimerPeek t1 = timer_peek(1);
    s->t1_count = t1.counter;
    s->t1_target = t1.target;
    s->t1_mode = t1.mode;
    s->t1_irq_fired = t1.irq_count;
    s->tcp_ms = dbg_tcp_send_stall_ms();
    s->tcp_dropped = dbg_tcp_clients_dropped();
    // This count and kernel_calls are the signs of life that judge uses to tell a waiting game
    // from a spinning one; without them an idle game would look frozen.
    s->gp0_words = gpu_gp0_write_count();
    s->kernel_calls = dbg_bioscall_main_flow_total();
    s->bails = dispatch_bail_counters();
    dispatch_bail_top(&s->bail_top_site_ra, &s->bail_top_wild_pc, &s->bail_top_site_sp, &s->bail_top_guest_sp,
                      &s->bail_top_count, &s->bail_unique_keys);
    const ExceptionStatus e = cpu_exception_status();
    s->vblank_raises = clock_vblank_raises();
    s->vblank_deliveries = e.vblank_deliver_count;
    s->vblank_acks = irq_vblank_ack_count();
    s->irq_deliveries = e.deliveries;
    s->present_slow = present_slow_count();
}

// Records the sample, judges it against the one a window earlier, writes a dump if the limiter
// agrees, and then refreshes the heartbeat. A suspended tick still records and still writes the
// heartbeat, but is not judged.
void crash_watchdog_tick_sample(const WatchdogSample& s) {
    const HeartbeatRecord now = record_of(s);
    // The fill count before this record, which is also the number of older records available for
    // comparison.
    const u32 c = g_wd.fill;
    const u32 previous = (g_wd.write_index + kRing - 1) % kRing;
    // The count is tested first because after a suspend or a reset the previous slot no longer
    // belongs to the history.
    const bool rewound = c > 0 && now.frame < g_wd.ring[previous].frame;
    g_wd.ring[g_wd.write_index] = now;
    format_record(g_wd.write_index, now);
    g_wd.write_index = (g_wd.write_index + 1) % kRing;
    u32 verdict = kFreezeNone;
    const bool suspended = g_wd.suspended.load(std::memory_order_acquire) != 0;
    if (suspended) {
        // Keeps the suspended time out of the window: after the resume, 19 records must build up
        // before the next one is judged.
        g_wd.fill = 0;
        g_wd.kind.store(kFreezeNone, std::memory_order_relaxed);
    } else if (rewound) {
        // A state load restored an older frame counter: the history starts
        // again from this record, as after a resume.
        g_wd.fill = 1;
    } else {
        if (c < kRing) g_wd.fill = c + 1;
        // write_index has already moved on, so one is taken off to get back to the new record. If
        // slot 25 was just written, the index is 26 and the older record is in slot 6, which is 19
        // before it.
        if (c >= kWindow) verdict = judge(now, g_wd.ring[(g_wd.write_index + kRing - 1 - kWindow) % kRing]);
    }
    if (!suspended && freeze_limiter_should_dump(&g_wd.limiter, verdict, crash_fatal_reason() != nullptr)) {
        // Stored before the dump is written, because the writer reads its kind from there. The
        // result then goes straight back to the limiter, which clears its pending request.
        g_wd.kind.store(verdict, std::memory_order_relaxed);
        freeze_limiter_note_result(&g_wd.limiter, crash_write_freeze_dump(s));
    }
    // Written last so that the file shows the limiter's counts with this tick's dump included.
    write_heartbeat(s);
}

// Writes the "cpu", "scratchpad" and "ram_peeks" members without enclosing braces, and returns the
// length so that the caller can place them inside its own object. It is shared by the heartbeat
// and the freeze dump. When a piece does not fit, the length up to that point is returned.
size_t crash_write_cpu_block(char* buffer, size_t size) {
    if (size < 64) {
        if (size) buffer[0] = '\0';
        return 0;
    }
    TextBuffer b{buffer, size};
    buffer[0] = '\0';
    // Without a context the registers are written as zeros, so the members keep their shape.
    const CpuContext* ctx = dbg_cpu_context();
    u32 gpr[32] = {};
    u32 pc = 0, hi = 0, lo = 0, sr = 0, cause = 0, epc = 0;
    if (ctx) {
        for (int i = 0; i < 32; ++i) gpr[i] = relaxed(ctx->gpr[i]);
        pc = relaxed(ctx->pc), hi = relaxed(ctx->hi), lo = relaxed(ctx->lo);
        // Coprocessor 0 registers 12, 13 and 14 are the MIPS status, cause and exception return
        // address. Below, "iec" is bit 0 of the status and "im2" is bit 10, so a status of
        // 0x00000401 shows 1 for both.
        sr = relaxed(ctx->cop0[12]), cause = relaxed(ctx->cop0[13]), epc = relaxed(ctx->cop0[14]);
    }
    if (!b.appendf("  \"cpu\": "
                   "{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\","
                   "\"sr\":\"0x%08X\","
                   "\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%"
                   "u,\"gpr\":[",
                   pc, hi, lo, sr, cause, epc, sr & 1u, (sr >> 10) & 1u))
        return b.used;
    for (int i = 0; i < 32; ++i)
        if (!b.appendf("%s\"0x%08X\"", i ? "," : "", gpr[i])) return b.used;
    if (!b.appendf("]},\n  \"scratchpad\": \"")) return b.used;
    u32 pad_length = 1024;
    if (const u8* pad = crash_peek_bytes(0x1F800000u, &pad_length))
        if (!b.hex(pad, pad_length)) return b.used;
    if (!b.appendf("\",\n  \"ram_peeks\": {")) return b.used;
    const u32 ra = gpr[31], s0 = gpr[16];
    // Shows 32 bytes on each side of the aligned return address: 0x80012346 is aligned to
    // 0x80012344, and the window starts at 0x80012324. Below 32 the subtraction would wrap to the
    // top of the address space, so the window starts at the address itself.
    if (!crash_cpu_block_peek(b, "ra", ra >= 32 ? (ra & ~3u) - 32 : ra & ~3u, 64, false)) return b.used;
    if (!crash_cpu_block_peek(b, "s0", s0 >= 16 ? (s0 & ~3u) - 16 : s0 & ~3u, 48, true)) return b.used;
    u32 target = 0;
    const bool jal = crash_jal_target(ra, &target);
    // When no jump target is found, the member is still written, with address 0 and length 0.
    if (!crash_cpu_block_peek(b, "jal_target", jal ? target : 0, jal ? 64 : 0, true)) return b.used;
    if (!crash_cpu_block_peek(b, "overlay_80165000", 0x80165000u, 64, true)) return b.used;
    // Closes "ram_peeks" alone; the caller adds the brace of the enclosing object.
    b.appendf("}");
    return b.used;
}

namespace {

// What a verdict saw, for the line that names its dump.
const char* freeze_kind_cause(u32 kind) {
    // These texts repeat numbers set elsewhere: 1.9 s is kWindow times the default tick, and 20000
    // and 10 are the limits in judge. A change there has to be made here too.
    switch (kind) {
    case kFreezeHard: return "no frame for 1.9 s";
    case kFreezeReentryStorm: return "the exception handler re-entered more than 20000 times a frame";
    case kFreezeSlowFrames: return "fewer than 10 frames in 1.9 s";
    case kFreezeFatal: return "the run halted on a fatal error";
    case kFreezeSpin: return "frames went on while the guest sat in one place";
    default: return "unknown";
    }
}

// One line on standard error naming a dump just written. Formatted into a
// stack buffer and written with one write: the fatal paths call this from a
// signal handler, where stdio is not safe.
void say_dump_written(const char* name, u32 kind) {
    char line[320];
    const int n = std::snprintf(line, sizeof line, "kelvane: freeze dump %s written (%s: %s)\n", name,
                                freeze_kind_name(kind), freeze_kind_cause(kind));
    // snprintf reports the full length even when it cut the line, so the count is limited to the
    // 319 characters that are really in the buffer.
    if (n > 0) crash_platform_write_all(2, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace

// The sequence number keeps two dumps of the same second apart, for example
// psx_freeze_dump_psx-runtime_1000_0.json and the same name ending in _1. A cut name gives false,
// so a file is not created under it.
bool crash_freeze_dump_name(char* out, size_t size, s64 wall, u32 sequence) {
    const int n =
        std::snprintf(out, size, "psx_freeze_dump_%s_%lld_%u.json", g_wd.label, static_cast<long long>(wall), sequence);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Streams the dump into a temporary file and renames it when complete. Returns false when another
// dump is in progress or a file step fails, and the limiter counts that as a failed attempt.
bool crash_write_freeze_dump(const WatchdogSample& s) {
    int free_guard = 0;
    if (!g_wd.dump_guard.compare_exchange_strong(free_guard, 1, std::memory_order_acq_rel)) return false;
    const u32 kind = g_wd.kind.load(std::memory_order_relaxed);
    char name[128];
    // The number is used up even when the dump then fails, so gaps in the sequence are normal.
    const bool named = crash_freeze_dump_name(name, sizeof name, s.wall, g_wd.dump_sequence.fetch_add(1));
    char temp[160];
    const int fd = named ? crash_platform_open_temp(name, temp, sizeof temp) : -1;
    if (fd < 0) {
        g_wd.dump_guard.exchange(0, std::memory_order_acq_rel);
        return false;
    }
    DumpWriter out(fd, g_dump_stream, sizeof g_dump_stream);
    out.printf(
        "{\n  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n  "
        "\"frame_count\": %llu,\n"
        "  \"psx_cycle_count\": %llu,\n  \"current_func\": \"0x%08X\",\n  "
        "\"last_store_pc\": \"0x%08X\",\n"
        "  \"total_checks\": %llu,\n  \"dispatch_count\": %u,\n  "
        "\"in_exception\": %d,\n"
        "  \"exception_entries\": %llu,\n  \"exception_reentry_blocks\": %llu,\n "
        " \"sio_stat\": \"0x%04X\",\n"
        "  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %d,\n  \"i_stat\": "
        "\"0x%08X\",\n"
        "  \"i_mask\": \"0x%08X\",\n  \"mc_max_state\": %u,\n  \"tx_writes\": "
        "%u,\n",
        g_wd.label, static_cast<long long>(s.wall), static_cast<unsigned long long>(s.frame),
        static_cast<unsigned long long>(s.cycle), s.cur_fn, s.store_pc, static_cast<unsigned long long>(s.total_checks),
        s.dispatch_count, s.in_exception, static_cast<unsigned long long>(s.exception_entries),
        static_cast<unsigned long long>(s.reentry_blocks), s.sio_stat, s.sio_ctrl, s.sio_card_active, s.i_stat,
        s.i_mask, s.mc_max, s.tx_writes);
    // The two tcp values are read again here, while the heartbeat takes them from the sample, so
    // they can be newer than the rest. The "caps" text repeats the numbers of the kRings table
    // below and must be changed together with it.
    out.printf(
        "  \"dirty_ram_blocks\": %llu,\n  \"dirty_ram_insns\": %llu,\n  "
        "\"dirty_pump_max_gap_insns\": %llu,\n"
        "  \"dirty_pump_count\": %llu,\n  \"tcp_send_stall_ms\": %llu,\n  "
        "\"tcp_clients_dropped\": %llu,\n"
        "  \"bail_first\": %llu,\n  \"bail_resolved\": %llu,\n  "
        "\"bail_flattened\": %llu,\n  \"bail_anomaly\": %llu,\n"
        "  \"present_slow_count\": %u,\n  \"present_vsync_disabled\": "
        "%d,\n  \"wedge_kind\": %u,\n"
        "  \"wedge_kind_name\": \"%s\",\n  \"caps\": "
        "{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,"
        "\"sio_pc\":65536,\"thread\":65536,\"restore\":65536,\"fn_entry\":"
        "65536,\"dirty_block\":262144},\n",
        static_cast<unsigned long long>(s.dirty_blocks), static_cast<unsigned long long>(s.dirty_insns),
        static_cast<unsigned long long>(s.dirty_max_gap), static_cast<unsigned long long>(s.dirty_pumps),
        static_cast<unsigned long long>(dbg_tcp_send_stall_ms()),
        static_cast<unsigned long long>(dbg_tcp_clients_dropped()), static_cast<unsigned long long>(s.bails.first),
        static_cast<unsigned long long>(s.bails.resolved), static_cast<unsigned long long>(s.bails.flattened),
        static_cast<unsigned long long>(s.bails.anomaly), s.present_slow, present_vsync_disabled() ? 1 : 0, kind,
        freeze_kind_name(kind));
    out.put("  \"heartbeat_ring\":[\n");
    list_ring([&](const char* line, size_t size, const char* tail) {
        out.put(line, size);
        out.put(tail);
        // The stream has no fixed end as the heartbeat's buffer has, so the sink accepts each
        // line.
        return true;
    });
    out.put("  ],\n");
    static const struct {
        const char* name;
        int cap;
    } kRings[] = {{"wtrace_all", 262144},  {"wtrace", 65536},        {"frame_history", 3600}, {"sio_pc_trace", 65536},
                  {"thread_trace", 65536}, {"restore_trace", 65536}, {"fn_entry", 65536},     {"dirty_block", 262144}};
    for (const auto& r : kRings) {
        out.printf("  \"%s\":", r.name);
        if (std::strcmp(r.name, "frame_history") == 0)
            dbg_write_frame_history_json(out, r.cap);
        else
            dbg_write_ring_json(out, r.cap);
        // The comma can follow the last ring too, because "main_stack" comes next.
        out.put(",\n");
    }
    out.put("  \"main_stack\":");
    // A hard freeze gets one stack here, while the kinds in which frames still advance get eight
    // samples below. A fatal dump has both members empty, so it does not take the sampler's lock
    // or signal the main thread.
    if (kind == kFreezeHard)
        crash_sample_main_stack(out);
    else
        out.put("[]");
    out.put(",\n  \"main_stack_samples\":");
    if (kind == kFreezeReentryStorm || kind == kFreezeSlowFrames || kind == kFreezeSpin) {
        out.putc('[');
        for (int i = 0; i < 8; ++i) {
            if (i) out.putc(',');
            crash_sample_main_stack(out);
            // The pause lets the main thread run on between samples so that they can show
            // different places. It follows the last sample as well, so the series takes at least
            // 16 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        out.putc(']');
    } else {
        out.put("[]");
    }
    out.put("\n,\n");
    const size_t block = crash_write_cpu_block(g_cpu_block, sizeof g_cpu_block);
    out.put(g_cpu_block, block);
    out.put("\n}\n");
    bool ok = out.flush();
    // The file gets its final name only after a successful flush, and a failed one is discarded.
    // The line on standard error follows the commit, so it names a file that is in place.
    if (ok)
        ok = crash_platform_commit(fd, temp, name, true);
    else
        crash_platform_discard(fd, temp);
    if (ok) say_dump_written(name, kind);
    // Released once the static stream buffer and cpu block are no longer needed; each return after
    // the guard was taken has to release it.
    g_wd.dump_guard.exchange(0, std::memory_order_acq_rel);
    return ok;
}

void crash_freeze_dump_now(const char*) {
    // The flag is taken before any work, so a second fatal error during the dump returns at once.
    // It stays set for the rest of the process, apart from the reset for tests.
    if (g_wd.fatal_dump_once.exchange(1) != 0) return;
    WatchdogSample s{};
    crash_watchdog_gather(&s);
    g_wd.kind.store(kFreezeFatal, std::memory_order_relaxed);
    crash_write_freeze_dump(s);
}

// Must be called on the main thread, because the calling thread is recorded as the one whose stack
// is sampled. Once started, further calls change nothing, not even the label.
void crash_watchdog_start(const char* label) {
    if (g_wd.started.load()) return;
    if (label && label[0]) {
        std::strncpy(g_wd.label, label, sizeof g_wd.label - 1);
        g_wd.label[sizeof g_wd.label - 1] = '\0';
    }
    crash_platform_thread_enter();
    crash_stack_set_main_thread();
    g_wd.stop.store(false);
    // Never joined: it runs until the process ends.
    try {
        // Set before the thread exists, so that a reset right after the start waits for it even if
        // it has not run yet.
        g_wd.running.store(true);
        std::thread(watchdog_main).detach();
        g_wd.started.store(true);
    } catch (...) {
        // A thread that could not be created leaves started false, so a later call can try again.
        g_wd.running.store(false);
    }
}

// A flag and not a count: one call with 0 ends the suspension however many calls with 1 came
// before.
void crash_watchdog_suspend(int on) { g_wd.suspended.store(on ? 1 : 0, std::memory_order_release); }

// A plain pointer that the thread reads on each tick, so set it before the watchdog starts. Null
// selects the real gather.
void crash_watchdog_set_source_for_tests(void (*source)(WatchdogSample*)) { g_wd.source = source; }
void crash_watchdog_set_tick_ms_for_tests(u32 ms) { g_wd.tick_ms.store(ms); }
void crash_watchdog_set_movie_probe_for_tests(int (*probe)(u32)) {
    // Null restores the default, which keeps judge's unchecked call valid.
    g_wd.movie_probe = probe ? probe : mdec_active_within;
}
const FreezeDumpLimiter& crash_watchdog_limiter() { return g_wd.limiter; }
u32 crash_watchdog_fill_count() { return g_wd.fill; }

// Stops the thread and waits until it is out of its loop before clearing the unlocked state. The
// stop flag stays set here; crash_watchdog_start clears it before it starts a new thread.
void crash_watchdog_reset_for_tests() {
    if (g_wd.started.load()) {
        g_wd.stop.store(true, std::memory_order_release);
        while (g_wd.running.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_wd.started.store(false);
    }
    crash_stack_forget_main_thread();
    std::strcpy(g_wd.label, "psx-runtime");
    g_wd.suspended.store(0);
    g_wd.kind.store(kFreezeNone);
    for (HeartbeatRecord& r : g_wd.ring) r = {};
    // The formatted lines need no clearing, because list_ring reads just the slots that fill
    // covers.
    g_wd.write_index = g_wd.fill = 0;
    g_wd.limiter = {};
    g_wd.dump_guard.store(0);
    g_wd.dump_sequence.store(0);
    g_wd.fatal_dump_once.store(0);
    g_wd.tick_ms.store(100);
    g_wd.source = nullptr;
    g_wd.movie_probe = mdec_active_within;
}
