// Host input and the SIO's recorders: the host time the frame step spends
// assembling two players' pads, and the bytes per second a card read moves
// through the port at register level with every diagnostics record written.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/memcard.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/pad_assembly.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "platform/host_input_double.h"
#include "platform/host_window_double.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 DATA = 0x1F801040;
constexpr u32 CTRL = 0x1F80104A;
constexpr u16 SELECTED = 0x1003;  // transmit enable, select, acknowledge interrupt enable
constexpr u16 ACK = 0x0010;
constexpr u32 IRQ_MASK = 0xFFFFFFFFu;

// Exchanges one byte and waits, in guest time, until the port is idle.
u32 exchange(u8 byte) {
    sio_write_register(DATA, byte);
    for (u32 next; (next = sio_cycles_to_event(IRQ_MASK)) != 0xFFFFFFFFu;) sio_advance(next);
    const u32 rx = sio_read_register(DATA);
    sio_write_register(CTRL, SELECTED | ACK);
    return rx;
}

}  // namespace

BENCHMARK_FN("input/pad_assembly") {
    HostInputDoubleScope host;
    HostWindowDoubleScope window;
    keybinds_reset();
    input_mapping_load_defaults();
    input_slots_reset();
    mod_input_reset();
    input_mouse_reset();
    sio_init();
    sio_pad_reset(0);
    // Player 1 on the keyboard, player 2 on an analog gamepad with its left
    // stick pushed and a button held.
    HostInputDoubleGamepad& pad = host_input_double_add_gamepad("Bench Pad", "03000000de280000ff11000001000000");
    pad.axes[HOST_GAMEPAD_AXIS_LEFTX] = 20000;
    pad.buttons[HOST_GAMEPAD_BUTTON_SOUTH] = true;
    input_player_slot(0)->kind = INPUT_SLOT_KEYBOARD;
    input_player_slot(0)->mode = 2;
    input_player_slot(1)->kind = INPUT_SLOT_GAMEPAD;
    input_player_slot(1)->mode = 1;
    input_refresh_controllers();
    host->keys[82] = 1;  // up

    constexpr int FRAMES = 200'000;
    const ControllerBackend backend = input_controller_backend();
    u32 sink = 0;
    const double t0 = bench::now_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        mod_input_begin_frame();
        for (u32 player = 0; player < 2; ++player) {
            PadFrame frame;
            if (mod_input_run_backend(&backend, player, &frame)) netplay_apply_pad_frame(player, &frame);
            sink += frame.buttons;
        }
    }
    bench::keep(sink);
    bench::report("two players' pads assembled and applied, per frame", (bench::now_seconds() - t0) * 1e9 / FRAMES,
                  "ns");
    input_close_controllers();
    input_slots_reset();
}

BENCHMARK_FN("sio/card_read") {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_cards_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("bench: writing two memory cards to %s (removed afterwards)\n", dir.string().c_str());
    sio_init();
    memcard_init(dir.string().c_str(), nullptr);

    constexpr int READS = 20'000;  // 2.8 million bytes: the byte trace wraps more than twice
    constexpr int READ_BYTES = 140;
    u32 sink = 0;
    const auto read_cards = [&] {
        for (int i = 0; i < READS; ++i) {
            const u16 sector = static_cast<u16>(i & 0x3FF);
            sio_write_register(CTRL, SELECTED);
            const u8 head[6] = {0x81, 0x52, 0x00, 0x00, static_cast<u8>(sector >> 8), static_cast<u8>(sector)};
            for (u8 b : head) sink += exchange(b);
            for (int n = 6; n < READ_BYTES; ++n) sink += exchange(0x00);
            sio_write_register(CTRL, 0);
        }
    };
    read_cards();  // the rings' pages are touched once, as in a long run
    const double t0 = bench::now_seconds();
    read_cards();
    const double seconds = bench::now_seconds() - t0;
    bench::keep(sink);
    bench::report("card read bytes through the port, recorders on", READS * READ_BYTES / seconds / 1e6, "MB/s");
    bench::report("one 140-byte card read (register level)", seconds * 1e9 / READS, "ns");

    memcard_init(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("bench: removed %s\n", dir.string().c_str());
}
