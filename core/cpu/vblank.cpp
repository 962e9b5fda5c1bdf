/*
 * Counts cycles towards the next vertical blank and does the frame's work when it falls due:
 * interrupt, GPU, speed watches and audio callback. Cycles enter through clock_advance_vblank, and
 * clock_vblank_check raises what is due unless an exception or a busy SIO port holds it back. The
 * state v also carries the video standard's timings. Calls that change the timing announce it
 * through clock_events_changed.
 */
#include "core/cpu/vblank.h"

#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/timers.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "media/spu.h"

namespace {

struct VblankState {
    u32 vblank_cycles = VBLANK_CYCLES_NTSC;
    u32 hblank_cycles = HBLANK_CYCLES_NTSC;
    u32 lines_per_frame = LINES_NTSC;
    u32 is_pal = 0;
    u32 standard_changes = 0;
    // Cycles since the last VBlank was due; it grows past vblank_cycles while a VBlank is held
    // back.
    u32 acc = 0;
    u64 raises = 0;
    void (*audio_callback)() = nullptr;
    u32 last_sio_bytes = 0;
    u64 last_sio_cycle = 0;
};

VblankState v;

constexpr u32 SIO_WAIT_FRAMES = 10;
constexpr u32 SPUCNT_IRQ_ENABLE = 1u << 6;

bool spu_sample_events_on() {
    static const EnvFlag flag{"PSX_SPU_SAMPLE_EVENTS", EnvRule::OnUnlessExactlyZero};
    return flag.on();
}

// Holds the VBlank during an SIO transfer, but only until ten frames have passed without a new
// byte, so a stalled transfer cannot stop it forever. The comparison with now keeps the
// subtraction from wrapping.
bool sio_holds_vblank() {
    if (!sio_busy()) return false;
    const u64 now = clock_now();
    const u64 since = now > v.last_sio_cycle ? now - v.last_sio_cycle : 0;
    return since < static_cast<u64>(SIO_WAIT_FRAMES) * v.vblank_cycles;
}

}  // namespace

int clock_set_video_standard(int pal) {
    clock_events_changed();
    const u32 want = pal != 0;
    if (want == v.is_pal) return 0;
    timer_catch_up();  // counts at the old HBlank length end here
    v.is_pal = want;
    v.vblank_cycles = want ? VBLANK_CYCLES_PAL : VBLANK_CYCLES_NTSC;
    v.hblank_cycles = want ? HBLANK_CYCLES_PAL : HBLANK_CYCLES_NTSC;
    v.lines_per_frame = want ? LINES_PAL : LINES_NTSC;
    ++v.standard_changes;
    return 1;
}

// acc can already exceed the period, after a hold or a change to a shorter standard, so the
// subtraction is guarded.
u32 clock_cycles_to_vblank() { return v.acc >= v.vblank_cycles ? 0 : v.vblank_cycles - v.acc; }

void clock_advance_vblank(u32 cycles) {
    v.acc += cycles;
    clock_vblank_check();
}

void clock_vblank_check() {
    const u32 bytes = sio_byte_trace_count();
    if (bytes != v.last_sio_bytes) {
        v.last_sio_bytes = bytes;
        v.last_sio_cycle = clock_now();
    }
    if (v.acc < v.vblank_cycles || cpu_in_exception()) return;
    // A held VBlank is delayed, not lost, because acc keeps its cycles. After two and a half
    // periods the loop raises two and leaves half a period.
    while (v.acc >= v.vblank_cycles) {
        if (sio_holds_vblank()) return;
        v.acc -= v.vblank_cycles;
        clock_events_changed();  // the frame work reaches into the devices
        cpu_checks_since_vblank_clear();
        const u64 now = clock_now();
        dbg_event_ring_record(10, 0x10, static_cast<u32>(now));
        dbg_event_ring_record(9, 0x10, static_cast<u32>(now + v.vblank_cycles));
        irq_raise(IRQ_VBLANK, 0);
        ++v.raises;
        dbg_event_ring_note(3, 0);
        gpu_vblank();
        clock_check_speed_watches();
        if (v.audio_callback) v.audio_callback();
    }
}

// Both ask for the callback first: without one (a headless run) neither
// reads the switch, and the scheduler's queries and advances stay cheap.
u32 clock_cycles_to_spu_sample() {
    if (!v.audio_callback || !(spu_control() & SPUCNT_IRQ_ENABLE) || !spu_sample_events_on()) return 0xFFFFFFFFu;
    // On a sample boundary the remainder is 0 and the result is a whole period, never 0; a
    // remainder of 5 gives the period less 5.
    return SPU_CYCLES_PER_SAMPLE - static_cast<u32>(clock_now() % SPU_CYCLES_PER_SAMPLE);
}

void clock_spu_sample_event() {
    // The SPU's IRQ enable is one load; the sample boundary is tested only with it on.
    if (!v.audio_callback || !(spu_control() & SPUCNT_IRQ_ENABLE) || clock_now() % SPU_CYCLES_PER_SAMPLE != 0) return;
    if (spu_sample_events_on()) v.audio_callback();
}

u32 clock_is_pal() { return v.is_pal; }
u32 clock_video_standard_changes() { return v.standard_changes; }
u32 clock_vblank_cycles() { return v.vblank_cycles; }
u32 clock_hblank_cycles() { return v.hblank_cycles; }
u32 clock_lines_per_frame() { return v.lines_per_frame; }
u64 clock_vblank_raises() { return v.raises; }
u32 clock_vblank_progress() { return v.acc; }
void clock_set_vblank_progress(u32 acc) {
    v.acc = acc;
    clock_events_changed();
}
void clock_set_audio_callback(void (*callback)()) {
    v.audio_callback = callback;
    clock_events_changed();
}

u64 vblank_state_hash(u64 seed) {
    u64 h = seed;
    auto mix = [&h](u64 value, int bytes) {
        // An FNV-1a step per byte, lowest byte first, so the hash does not depend on the host's
        // byte order.
        for (int i = 0; i < bytes; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    };
    mix(v.acc, 4);
    mix(v.last_sio_cycle, 8);
    mix(cpu_in_exception() ? 1 : 0, 1);
    return h;
}

void vblank_state_peek(u32* acc, u32* in_exception) {
    if (acc) *acc = v.acc;
    if (in_exception) *in_exception = cpu_in_exception() ? 1 : 0;
}

void vblank_rebase_sio() {
    // Taking the present count keeps the next check from mistaking old bytes for a new one.
    v.last_sio_bytes = sio_byte_trace_count();
    v.last_sio_cycle = clock_now();
}

void vblank_reset() {
    clock_events_changed();
    // The video standard, its change count and the audio callback survive this reset, unlike
    // vblank_power_on.
    v.acc = 0;
    v.raises = 0;
    vblank_rebase_sio();
}

void vblank_power_on() {
    clock_events_changed();
    timer_catch_up();  // the HBlank length may change back to NTSC's
    v = VblankState{};
    vblank_rebase_sio();
}
