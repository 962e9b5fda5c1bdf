// What an idle SIO0 port costs the guest: a scheduler-shaped loop runs guest
// blocks and, at every slice end, asks the port for its next event and
// advances it, against the same loop without the port.
#include "bench/bench.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"

namespace {

constexpr u64 GUEST_CYCLES = 400'000'000;  // about 12 guest seconds
constexpr u32 BLOCK_CYCLES = 24;           // cycles a compiled block charges
constexpr u32 SLICE_CYCLES = 2048;         // scheduler slice when nothing is due
constexpr u32 IRQ_MASK = 0xFFFFFFFFu;

// Stand-in for the work of one guest block.
inline u32 guest_block(u32 x) { return x * 1664525u + 1013904223u; }

template <bool WithSio>
double run_guest() {
    u32 state = 1;
    const double t0 = bench::now_seconds();
    u64 now = 0;
    while (now < GUEST_CYCLES) {
        u32 slice = SLICE_CYCLES;
        if constexpr (WithSio) {
            const u32 next = sio_cycles_to_event(IRQ_MASK);
            if (next < slice) slice = next;
        }
        for (u32 c = 0; c < slice; c += BLOCK_CYCLES) state = guest_block(state);
        if constexpr (WithSio) sio_advance(slice);
        now += slice;
    }
    const double seconds = bench::now_seconds() - t0;
    bench::keep(state);
    return static_cast<double>(GUEST_CYCLES) / seconds;
}

}  // namespace

BENCHMARK_FN("sio/idle_port") {
    sio_init();
    memcard_init(nullptr, nullptr);
    sio_pad_reset(0);
    run_guest<false>();  // warm up
    const double absent = run_guest<false>();
    const double idle = run_guest<true>();
    bench::report("guest cycles per second, port absent", absent / 1e6, "Mcycles/s");
    bench::report("guest cycles per second, port idle", idle / 1e6, "Mcycles/s");
    bench::report("idle relative to absent", 100.0 * idle / absent, "%");

    constexpr int CALLS = 50'000'000;
    const double t0 = bench::now_seconds();
    u32 sink = 0;
    for (int i = 0; i < CALLS; ++i) {
        sink += sio_cycles_to_event(IRQ_MASK);
        sio_advance(SLICE_CYCLES);
    }
    bench::keep(sink);
    bench::report("idle event query and advance", (bench::now_seconds() - t0) * 1e9 / CALLS, "ns");
}

BENCHMARK_FN("sio/pad_poll") {
    sio_init();
    memcard_init(nullptr, nullptr);
    sio_pad_reset(0);
    constexpr int POLLS = 200'000;
    const double t0 = bench::now_seconds();
    u32 sink = 0;
    for (int i = 0; i < POLLS; ++i) {
        sio_write_register(0x1F80104A, 0x1003);
        for (u8 b : {0x01, 0x42, 0x00, 0x00, 0x00}) {
            sio_write_register(0x1F801040, b);
            while (sio_cycles_to_event(IRQ_MASK) != 0xFFFFFFFFu) sio_advance(sio_cycles_to_event(IRQ_MASK));
            sink += sio_read_register(0x1F801040);
            sio_write_register(0x1F80104A, 0x1013);
        }
        sio_write_register(0x1F80104A, 0);
    }
    bench::keep(sink);
    bench::report("one digital pad poll (5 bytes, register level)",
                  (bench::now_seconds() - t0) * 1e9 / POLLS, "ns");
}
