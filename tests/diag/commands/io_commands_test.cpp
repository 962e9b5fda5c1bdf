// Debug commands over devices, injected input, save states, the frame
// history, the overlay dumps and the instruction watches: the edge cases of
// their members and the mend of read_frame_ram, through the command table.
#include "core/clock/clock.h"
#include "core/clock/dma_diag.h"
#include "core/clock/dma_internal.h"
#include "core/interp/dirty_log.h"
#include "core/interp/dispatch_diag.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "diag/commands/device_commands.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/rings/dbg_recorders.h"
#include "diag/rings/frame_diag.h"
#include "input/gamepad_slots.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "modules/overlay/overlay_loader.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"
#include "shell/startup/startup_config.h"

#include "tests/diag/dbg_reply_check.h"
#include "json_lite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace io_commands_test {
namespace {

using dbg_reply_check::has;
using dbg_reply_check::run;

// A reply that fails to parse is a non-fatal failure, so the test goes on with whatever value is
// left and the later member checks report too. Replies end in one or two newlines, as the literal
// comparisons below show, so the parser has to accept trailing white space.
json_lite::Value parsed(const std::string& reply) {
    json_lite::Value v;
    EXPECT_TRUE(json_lite::parse(reply, &v)) << reply.substr(0, 300);
    return v;
}

// Gives back the error text and nothing else; the "ok" member is not looked at here, so a test
// that cares about it parses the reply itself.
std::string error_of(const std::string& request) { return parsed(run(request))["error"].text; }

// The commands work on process-wide state (overrides, route, watches, frame counter), so the
// fixture clears it both before and after a test. Without that, an override or an armed watch left
// by one test would change the answers of the next.
class IoCommands : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Static because it touches global state alone. Tests lean on the values set here: an empty
    // route, an instant rate of 32, no disc list and frame 0. State a test changes beyond this
    // list, such as the memory card paths or the dirty bitmap, has to be put back by that test.
    static void reset() {
        dbg_pad_override() = DebugPadOverride{};
        DebugInputRoute& route = dbg_input_route();
        route.active = 0;
        // A count of 0 is what makes the route empty: input_route_start then answers "input route
        // is empty".
        route.count = route.index = route.remaining = 0;
        route.start_frame = 0;
        dbg_dirty_catch() = DebugDirtyCatch{};
        dbg_dispatch_watch_rearm();
        // Four slots, the same 0-3 range that set_snapshot accepts.
        for (int s = 0; s < 4; ++s) dbg_ram_snapshot_slots()[s] = DebugRamSnapshotSlot{};
        dirty_logs_reset();
        dbg_insn_watch_reset();
        dbg_callret_set_range(0, 0);
        dispatch_call_watch_clear();
        overlay_native_block_clear();
        clock_set_conservative_events(0);
        // LoadSwitchesIgnoreValuesTheyDoNotApply expects this 32 back after its refused values, so
        // the two have to change together.
        cdrom_set_instant_rate(32);
        dma_diag_reset();
        cdrom_set_disc_list(nullptr, 0, 0);
        // The frame history fixture records frames 0 to 5 counting from here, and an input route
        // without a usable at_frame starts at this counter.
        frame_counter = 0;
    }
};

TEST_F(IoCommands, SetInputReadsButtonsAsHexTextAndPressAsANumber) {
    // Quoted text is read as hex with or without the 0x prefix, while a bare JSON number is
    // decimal: "1234" gives 0x1234, but 1234 gives 4 * 256 + 210 = 0x04D2.
    struct Case {
        const char* request;
        int word;
    } cases[] = {
        {"{\"cmd\":\"set_input\",\"buttons\":\"0x1234\"}", 0x1234},
        {"{\"cmd\":\"set_input\",\"buttons\":\"1234\"}", 0x1234},
        {"{\"cmd\":\"set_input\",\"buttons\":1234}", 0x04D2},
        {"{\"cmd\":\"press\",\"buttons\":1234}", 0x04D2},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(parsed(run(c.request))["ok"].boolean) << c.request;
        EXPECT_EQ(dbg_pad_override().buttons, c.word) << c.request;
    }
    // The buttons here are valid, so the refusal comes from pad_type alone; 3 is the first value
    // above the accepted range.
    EXPECT_EQ(error_of("{\"cmd\":\"set_input\",\"buttons\":\"0x1\",\"pad_type\":3}"),
              "pad_type must be -1 (automatic), 0, 1, or 2");
    EXPECT_EQ(error_of("{\"cmd\":\"press\"}"), "missing buttons");
}

TEST_F(IoCommands, OnlyTheExactWordHostSelectsTheHostLayer) {
    // A near miss falls through to the ordinary layer, where buttons are required. That is why the
    // expected error is about buttons and not about the layer.
    for (const char* layer : {"hostx", "HOST"}) {
        EXPECT_EQ(error_of(std::string("{\"cmd\":\"set_input\",\"layer\":\"") + layer + "\"}"), "missing buttons");
        EXPECT_EQ(dbg_pad_override().host_active, 0) << layer;
    }
    // The host layer accepts a request without buttons. The axes are packed one byte each with lx
    // lowest: 300 becomes 0xFF, and ry = -4 counts as not given, so it takes the centre 0x80 like
    // the two axes left out.
    EXPECT_TRUE(parsed(run("{\"cmd\":\"set_input\",\"layer\":\"host\",\"lx\":300,\"ry\":-4,\"lt\":9}"))["ok"].boolean);
    u16 buttons = 0;
    u32 axes = 0;
    u8 lt = 0, rt = 0;
    ASSERT_EQ(dbg_host_pad_override(&buttons, &axes, &lt, &rt), 1);
    EXPECT_EQ(buttons, 0xFFFF) << "no buttons: none pressed";
    EXPECT_EQ(axes, 0x808080FFu) << "300 capped at 255, negative the centre";
    EXPECT_EQ(lt, 9);

    // The same cap applies on the ordinary layer. Giving lx alone is enough to turn the analog
    // override on, with the other three axes centred.
    EXPECT_TRUE(parsed(run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFFE\",\"lx\":300}"))["ok"].boolean);
    ASSERT_EQ(dbg_analog_override(&axes), 1);
    EXPECT_EQ(axes, 0x808080FFu) << "{255, 128, 128, 128}";
    EXPECT_EQ(dbg_trigger_override(&lt, &rt), 0) << "no trigger given";
}

TEST_F(IoCommands, TimedPressesAndClearingPerPort) {
    // Port 1 gets a word, an axis and a pad type first, so that the port 2 press has something it
    // could wrongly overwrite.
    run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFF0\",\"lx\":10,\"pad_type\":1}");
    // 65519 is 0xFFEF, sent as a number because a bare number is read as decimal.
    run("{\"cmd\":\"press\",\"buttons\":65519,\"frames\":3,\"port\":2}");
    EXPECT_EQ(dbg_pad_override().buttons, 0xFFF0) << "port 2 leaves port 1";
    EXPECT_EQ(dbg_pad_override().initial_pad_type, 1);
    EXPECT_EQ(dbg_pad_override().lx, 10);
    // The getter itself counts the press down: each call uses up one of the three frames, and -1
    // then means that no override is in force. An extra call anywhere before this loop would make
    // it fail.
    for (int read = 0; read < 3; ++read) EXPECT_EQ(dbg_pad2_buttons_override(), 0xFFEF) << read;
    EXPECT_EQ(dbg_pad2_buttons_override(), -1) << "the fourth read";

    // Port 2 is set again because its timed press has just run out; otherwise clearing port 1
    // would have nothing on port 2 to spare.
    run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFEF\",\"port\":2}");
    run("{\"cmd\":\"clear_input\",\"port\":1}");
    EXPECT_EQ(dbg_pad_override().buttons, -1);
    EXPECT_EQ(dbg_pad_override().analog_on, 0);
    EXPECT_EQ(dbg_pad_override().buttons2, 0xFFEF) << "port 1 keeps port 2";

    // The route is running when port 1 is set and port 2 is cleared, to show that neither request
    // stops it. A clear without a port does stop it, but leaves the step list ready for another
    // start.
    run("{\"cmd\":\"input_route_append\",\"frames\":2,\"buttons\":1}");
    run("{\"cmd\":\"input_route_start\"}");
    run("{\"cmd\":\"set_input\",\"buttons\":\"0xFFF0\"}");
    run("{\"cmd\":\"clear_input\",\"port\":2}");
    EXPECT_EQ(dbg_pad_override().buttons2, -1);
    // Read from the structure and not through dbg_pad_buttons_override, since that getter plays
    // the route while one is active.
    EXPECT_EQ(dbg_pad_override().buttons, 0xFFF0) << "port 2 keeps port 1";
    EXPECT_EQ(dbg_input_route().active, 1) << "and the route";
    run("{\"cmd\":\"clear_input\"}");
    EXPECT_EQ(dbg_input_route().active, 0);
    EXPECT_EQ(dbg_input_route().count, 1u) << "steps are kept";
}

TEST_F(IoCommands, InputRouteIsRefusedWhilePlayingAndPlaysFromItsStartFrame) {
    EXPECT_EQ(error_of("{\"cmd\":\"input_route_start\"}"), "input route is empty");
    // The upper bound is tested one past the largest 16-bit word, 65535. A missing word gets the
    // same message as one out of range.
    struct Refusal {
        const char* request;
        const char* error;
    } refusals[] = {
        {"{\"cmd\":\"input_route_append\",\"frames\":0,\"buttons\":1}", "frames must be positive"},
        {"{\"cmd\":\"input_route_append\",\"frames\":1}", "buttons must be a 16-bit pad word"},
        {"{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":65536}", "buttons must be a 16-bit pad word"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(error_of(r.request), r.error) << r.request;
    // The step words are 4369 = 0x1111 for one frame and 8738 = 0x2222 for two; 13107 = 0x3333 is
    // added further down. Distinct words let the playback check show both order and length.
    for (const char* step : {"{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":4369}",
                             "{\"cmd\":\"input_route_append\",\"frames\":2,\"buttons\":8738}"})
        run(step);
    // A negative at_frame means the current frame, so the reply must name 7, not -2 or 0.
    frame_counter = 7;
    EXPECT_EQ(run("{\"cmd\":\"input_route_start\",\"id\":3,\"at_frame\":-2}"),
              "{\"id\":3,\"ok\":true,\"steps\":2,\"start_frame\":7}\n\n");
    // Appending is refused while the route is active. Stopping keeps the steps, so the next append
    // brings the list to 3 and not back to 1.
    EXPECT_EQ(error_of("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}"), "input route is active");
    run("{\"cmd\":\"input_route_stop\"}");
    EXPECT_EQ(parsed(run("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":13107}"))["steps"].integer(), 3);

    // A restart plays from the first step again, here with a start frame two ahead of the counter.
    EXPECT_EQ(parsed(run("{\"cmd\":\"input_route_start\",\"at_frame\":9}"))["start_frame"].integer(), 9);
    // A read before the start frame answers -1 and uses up no step: 0x1111 is still the first word
    // once the counter reaches 9.
    EXPECT_EQ(dbg_pad_buttons_override(), -1) << "frame 7: the route waits";
    frame_counter = 9;
    // One read plays one frame of a step, even though frame_counter stays at 9. The frame lengths
    // 1, 2 and 1 give four words, and the fifth read finds the route finished, which also makes it
    // inactive.
    const int expected[] = {0x1111, 0x2222, 0x2222, 0x3333, -1};
    for (int e : expected) EXPECT_EQ(dbg_pad_buttons_override(), e);
    EXPECT_EQ(run("{\"cmd\":\"input_route_status\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"active\":false,\"steps\":3,\"index\":3,\"remaining\":0}\n\n");
}

// A port's "connected" is its rumble-enable bit, which the start-up sets from
// the pad mode, not from the plug: a digital keyboard pad on port 1 answers
// false, the empty analog port 2 true.
TEST_F(IoCommands, PadStatusConnectedIsTheRumbleEnableBitTheStartUpSets) {
    // Both the serial port and the slot table start fresh, so the bits read below come from
    // shell_apply_controller_ports and not from an earlier test.
    sio_init();
    input_slots_reset();
    ShellStartupConfig config;
    config.players[0] = {"keyboard", 2, -1};
    config.players[1] = {"none", 1, -1};
    shell_apply_controller_ports(config, false);
    // These pin the real plug state first: slot 0 is plugged in and slot 1 is not. The command's
    // "connected" then answers the exact opposite, which shows that it reads another bit.
    ASSERT_EQ(sio_pad_connected(0), 1);
    ASSERT_EQ(sio_pad_connected(1), 0);
    const json_lite::Value status = parsed(run("{\"cmd\":\"pad_status\"}"));
    EXPECT_FALSE(status["slot0"]["connected"].boolean);
    EXPECT_EQ(status["slot0"]["analog"].boolean, false);
    EXPECT_TRUE(status["slot1"]["connected"].boolean);
    EXPECT_TRUE(status["slot1"]["analog"].boolean);
    // The fixture's reset covers neither of these, so the configured ports are undone by hand.
    input_slots_reset();
    sio_init();
}

TEST_F(IoCommands, MdecTraceCountIsClampedAndAnEmptyTraceListsNothing) {
    // Counts below 1 are raised to 1 and large ones cut to 4096. With an empty trace the reply is
    // the same for all three, so the clamp can be seen only through dbg_mdec_trace_last_count.
    for (auto [count, asked] : {std::pair{0, 1u}, {-5, 1u}, {100000, 4096u}}) {
        const std::string reply = run("{\"cmd\":\"mdec_trace\",\"id\":2,\"count\":" + std::to_string(count) + "}");
        EXPECT_EQ(reply, "{\"id\":2,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],"
                         "\"emitted\":0}\n");
        EXPECT_EQ(dbg_mdec_trace_last_count(), asked) << count;
    }
}

TEST_F(IoCommands, SaveStateRequestsAreCheckedBeforeTheShellSeesThem) {
    // A negative slot counts as absent, while 12, the first number past the end, is reported as
    // out of range. The op is matched as a whole word in lower case, so "saves" and "SAVE" both
    // fail.
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"{\"cmd\":\"savestate\",\"slot\":-1,\"op\":\"save\"}", "missing slot"},
        {"{\"cmd\":\"savestate\",\"op\":\"save\"}", "missing slot"},
        {"{\"cmd\":\"savestate\",\"slot\":12,\"op\":\"save\"}", "slot 12 out of range (0..11)"},
        {"{\"cmd\":\"savestate\",\"slot\":0}", "missing op"},
        {"{\"cmd\":\"savestate\",\"slot\":0,\"op\":\"SAVE\"}", "op must be save|load"},
        {"{\"cmd\":\"savestate\",\"slot\":0,\"op\":\"saves\"}", "op must be save|load"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;
    // Only the presence of the members is checked; their values are left open here.
    const json_lite::Value status = parsed(run("{\"cmd\":\"savestate_status\"}"));
    for (const char* member : {"generation", "pending", "last_ok", "last_op", "last_slot"})
        EXPECT_TRUE(status.has(member)) << member;
    // 0x0B is slot 11: in range, so the shell decides.
    const json_lite::Value v = parsed(run("{\"cmd\":\"savestate\",\"slot\":\"0x0B\",\"op\":\"load\"}"));
    // Either outcome passes, because the answer depends on the state of the shell. What is fixed
    // is that an accepted request reports slot 11, read from hex text, and that a refused one
    // carries this message.
    if (v["ok"].boolean) EXPECT_EQ(v["slot"].integer(), 11);
    else EXPECT_EQ(v["error"].text, "savestate request refused (LLE run cannot load states; check slot / "
                                    "configuration / netplay host)");
}

TEST_F(IoCommands, TurboTakesTheFirstUsableMember) {
    // "enabled" is looked at before "on". A negative value is unusable and falls through to "on",
    // but 0 is a usable answer and hides "on"; any positive value is stored as 1.
    EXPECT_EQ(run("{\"cmd\":\"turbo\",\"id\":1,\"enabled\":-1,\"on\":1}"), "{\"id\":1,\"ok\":true,\"enabled\":1}\n");
    EXPECT_EQ(run("{\"cmd\":\"turbo\",\"id\":1,\"enabled\":0,\"on\":1}"), "{\"id\":1,\"ok\":true,\"enabled\":0}\n");
    EXPECT_EQ(run("{\"cmd\":\"turbo\",\"id\":1,\"enabled\":7}"), "{\"id\":1,\"ok\":true,\"enabled\":1}\n");
    EXPECT_EQ(error_of("{\"cmd\":\"turbo\",\"on\":-3}"), "missing enabled");
    // The refused request above must not change the setting, so it is still 1 from the request
    // with 7.
    EXPECT_EQ(dbg_turbo_enabled(), 1);
}

TEST_F(IoCommands, DirtyBreakNeedsARangeAndKeepsItsHits) {
    EXPECT_EQ(error_of("{\"cmd\":\"dirty_break_range\",\"hi\":\"0x10\"}"), "missing lo");
    EXPECT_EQ(error_of("{\"cmd\":\"dirty_break_range\",\"lo\":\"0x10\"}"), "missing hi");
    // Equal bounds are refused: hi has to lie above lo.
    EXPECT_EQ(error_of("{\"cmd\":\"dirty_break_range\",\"lo\":\"0x80010000\",\"hi\":\"0x80010000\"}"),
              "invalid range");
    // Planted values tell the two fields apart: arming a range clears the captured target but
    // leaves the hit count at 5.
    dbg_dirty_catch().hits = 5;
    dbg_dirty_catch().target = 0x1234;
    run("{\"cmd\":\"dirty_break_range\",\"lo\":\"0x80010000\",\"hi\":\"0x80010100\"}");
    const json_lite::Value v = parsed(run("{\"cmd\":\"dirty_break_state\"}"));
    EXPECT_TRUE(v["active"].boolean);
    EXPECT_EQ(v["hits"].integer(), 5);
    EXPECT_EQ(v["target"].text, "0x00000000");
    EXPECT_EQ(v["lo"].text, "0x80010000");
    EXPECT_EQ(v["hi"].text, "0x80010100");
}

// The frame history over guest RAM with snapshot windows at 0x80000100 and
// 0x80000180; frames 0..4 are recorded, frame 5 only counted (FMV quiet).
class FrameHistory : public IoCommands {
protected:
    // The order matters. The base reset puts frame_counter at 0, the history must exist before a
    // step records into it, and the CPU context and snapshot windows must be in place before the
    // loop so that the records contain them.
    void SetUp() override {
        IoCommands::SetUp();
        mem_reset();
        dbg_frame_history_allocate();
        dbg_frame_diag_reset();
        // Register 12 of coprocessor 0 is the status register; get_frame has to give this value
        // back as cop0_sr.
        ctx.cop0[12] = 0x401;
        dbg_attach_cpu_context(&ctx);
        run("{\"cmd\":\"set_snapshot\",\"slot\":0,\"addr\":\"0x80000100\"}");
        run("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"0x80000180\"}");
        for (u32 f = 0; f < 6; ++f) {
            // The 256 bytes span both windows, and the pattern differs by 16 from frame to frame,
            // so a byte tells which frame it came from. At offset 4 in frame 3 it is 4 + 48 =
            // 0x34.
            for (u32 i = 0; i < 256; ++i) mem_write8(0x80000100 + i, (i + f * 16) & 0xFF);
            // Set before the step, because the step decides whether to record. Frame 5 thus moves
            // the history on without leaving a record of its own.
            dbg_set_fmv_quiet(f == 5);
            dbg_frame_step();
            // Raised after the step, so step f runs at frame f and the counter ends at 6.
            ++frame_counter;
        }
        dbg_set_fmv_quiet(0);
    }
    void TearDown() override {
        // The context is a member of this fixture, so it is detached before the fixture is
        // destroyed; the global pointer would dangle otherwise. The base teardown comes last, in
        // reverse of SetUp.
        dbg_attach_cpu_context(nullptr);
        clock_sampler = nullptr;
        clock_sampler_period = 0;
        dbg_frame_diag_reset();
        mem_reset();
        IoCommands::TearDown();
    }
    CpuContext ctx{};
};

TEST_F(FrameHistory, ReadFrameRamServesOnlyTheRequestedFramesWindows) {
    // The quiet frame still counts: the history reports 6 frames and names 5 as the newest,
    // although no record exists for it.
    EXPECT_EQ(run("{\"cmd\":\"history\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"count\":6,\"oldest\":0,\"newest\":5}\n");
    // Offset 4 in frame 3 gives bytes 4 + 48 = 0x34 up to 0x37. The later read in frame 2 at
    // offset 0x90 gives 0x90 + 0x20 = 0xB0.
    EXPECT_EQ(run("{\"cmd\":\"read_frame_ram\",\"id\":1,\"frame\":3,\"addr\":\"0x80000104\",\"len\":4}"),
              "{\"id\":1,\"ok\":true,\"frame\":3,\"addr\":\"0x80000104\",\"len\":4,\"hex\":\"34353637\"}\n");
    EXPECT_EQ(parsed(run("{\"cmd\":\"read_frame_ram\",\"frame\":2,\"addr\":\"0x80000190\",\"len\":0}"))["hex"].text,
              "b0")
        << "len 0 reads one byte, from the second window";
    // Mend: frame 5's index holds no record of frame 5; another frame's memory
    // is not served as if it were its own.
    EXPECT_EQ(error_of("{\"cmd\":\"read_frame_ram\",\"frame\":5,\"addr\":\"0x80000100\"}"), "frame record mismatch");
    EXPECT_EQ(error_of("{\"cmd\":\"get_frame\",\"frame\":5}"), "frame record mismatch");
    // A read has to fit inside one window: 0x178 to 0x187 is refused even though the second window
    // begins at 0x180. Both ends of a frame range count, so 10 to 210 is 201 frames, one too many.
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"{\"cmd\":\"read_frame_ram\",\"frame\":3,\"addr\":\"0x80000178\",\"len\":16}",
         "address not in any snapshot region for this frame"},  // crosses the first window's end
        {"{\"cmd\":\"read_frame_ram\",\"frame\":6,\"addr\":\"0x80000100\"}", "frame not in buffer"},
        {"{\"cmd\":\"read_frame_ram\",\"frame\":-1,\"addr\":\"0x80000100\"}", "missing frame"},
        {"{\"cmd\":\"read_frame_ram\",\"frame\":1}", "missing addr"},
        {"{\"cmd\":\"set_snapshot\",\"slot\":4,\"addr\":\"0x1\"}", "invalid slot (0-3)"},
        {"{\"cmd\":\"frame_range\",\"start\":10,\"end\":210}", "max 200 frames per request"},
        {"{\"cmd\":\"frame_timeseries\",\"start\":10}", "missing start/end"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request;

    // Frame 4 is the last one with a full record.
    const json_lite::Value frame = parsed(run("{\"cmd\":\"get_frame\",\"frame\":4}"));
    EXPECT_EQ(frame["cop0_sr"].text, "0x00000401");
    EXPECT_EQ(frame["gpr"].items.size(), 32u);

    // Address 0 is how a slot is switched off; the listing then shows it as inactive.
    run("{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"0\"}");
    EXPECT_TRUE(has(run("{\"cmd\":\"get_snapshots\"}"), "{\"slot\":1,\"addr\":\"0x00000000\",\"active\":0}"));
}

// get_frame answers the frame's own record: the full frame counter the step
// kept (one past the counter it ran at, 700..702), as the history file does.
TEST_F(IoCommands, GetFrameAfterThreeFrameStepsAnswersTheRecordedTotal) {
    // This test uses the plain fixture, so it prepares memory, history and context itself and has
    // to undo them at the end.
    mem_reset();
    dbg_frame_history_allocate();
    dbg_frame_diag_reset();
    CpuContext ctx{};
    dbg_attach_cpu_context(&ctx);
    const u64 saved = frame_counter;
    // A start far from 0 keeps the counter value apart from a count of steps: after three steps a
    // plain step count would say 3, not 702.
    frame_counter = 700;
    for (int f = 0; f < 3; ++f) {
        dbg_frame_step();
        ++frame_counter;
    }
    for (int f = 0; f < 3; ++f) {
        const json_lite::Value frame =
            parsed(run("{\"cmd\":\"get_frame\",\"frame\":" + std::to_string(700 + f) + "}"));
        EXPECT_EQ(frame["frame"].integer(), 700 + f);
        EXPECT_EQ(frame["total_dispatches"].integer(), 701 + f);
    }
    frame_counter = saved;
    // The context is a local variable, so it must be detached before the function returns. The
    // checks above are non-fatal, so this cleanup is reached even when one of them fails.
    dbg_attach_cpu_context(nullptr);
    dbg_frame_diag_reset();
    mem_reset();
}

TEST_F(FrameHistory, RangesListObjectsOrNullOutsideTheWindow) {
    // 10 to 209 is exactly 200 frames, the largest range allowed. Frames outside the history still
    // get an entry, marked as not available, so the list stays aligned with the request.
    const json_lite::Value range = parsed(run("{\"cmd\":\"frame_range\",\"start\":10,\"end\":209}"));
    ASSERT_EQ(range["frames"].items.size(), 200u);
    // The kind is checked before the value, so that false is a real answer and not just a member
    // that is absent.
    EXPECT_EQ(range["frames"][0]["available"].kind, json_lite::Value::Bool);
    EXPECT_FALSE(range["frames"][0]["available"].boolean);
    // Both ends are included, so 3 to 6 gives four entries. This listing uses null for a frame
    // without data, where frame_range uses an object.
    const json_lite::Value ts = parsed(run("{\"cmd\":\"frame_timeseries\",\"start\":3,\"end\":6}"));
    ASSERT_EQ(ts["ts"].items.size(), 4u);
    EXPECT_EQ(ts["ts"][0]["f"].integer(), 3);
    EXPECT_EQ(ts["ts"][3].kind, json_lite::Value::Null) << "frame 6 is not recorded yet";
    // A start beyond the end is an empty list, not an error.
    EXPECT_EQ(run("{\"cmd\":\"frame_range\",\"id\":1,\"start\":5,\"end\":4}"), "{\"id\":1,\"ok\":true,\"frames\":[]}\n");
}

TEST_F(IoCommands, OverlayDumpWritesEachDirtyRunAndSaysWhetherItWasWritten) {
    std::vector<u32> words(mem_dirty_word_count(), 0);
    ASSERT_FALSE(words.empty());
    // The bitmap holds one bit for each 4096-byte page, 32 to a word, so the top bit of the last
    // word is the highest page. With 16 words, for instance, that is page 511 at 0x001FF000.
    const u32 last_page = static_cast<u32>(words.size()) * 32 - 1;
    words.back() = 1u << 31;
    mem_load_dirty_bitmap(words.data(), static_cast<u32>(words.size()));
    // The address is used as given, with its segment bits: 0x80010000 / 4096 is page 0x80010. The
    // scan has to start from 0 to reach the dirty page, as the next request does.
    EXPECT_EQ(run("{\"cmd\":\"overlay_dump\",\"id\":1,\"lo\":\"0x80010000\",\"dir\":\"ovl_dump_test\"}"),
              "{\"id\":1,\"ok\":true,\"regions\":[]}\n\n")
        << "page 0x80010 lies beyond the bitmap";
    const json_lite::Value v = parsed(run("{\"cmd\":\"overlay_dump\",\"lo\":\"0\",\"dir\":\"ovl_dump_test\"}"));
    ASSERT_EQ(v["regions"].items.size(), 1u);
    const json_lite::Value& region = v["regions"][0];
    EXPECT_EQ(region["addr"].text, "0x" + [&] {
        // Room for eight hex digits and the terminator.
        char t[9];
        std::snprintf(t, sizeof t, "%08X", last_page * 4096);
        return std::string(t);
    }());
    EXPECT_EQ(region["size"].integer(), 4096);
    EXPECT_TRUE(region["written"].boolean);
    // A single dirty page makes a file of exactly one page, and the path is relative to the
    // working directory.
    EXPECT_EQ(std::filesystem::file_size("ovl_dump_test/" + region["file"].text), 4096u);
    // A folder the output rule refuses: the region is listed, not written.
    const json_lite::Value refused = parsed(run("{\"cmd\":\"overlay_dump\",\"lo\":\"0\",\"dir\":\"/tmp\"}"));
    ASSERT_EQ(refused["regions"].items.size(), 1u);
    EXPECT_FALSE(refused["regions"][0]["written"].boolean);
    std::filesystem::remove_all("ovl_dump_test");
    // Drops the dirty bit loaded above, which the fixture's reset leaves alone.
    mem_code_tracking_reset();
}

TEST_F(IoCommands, CdReadLogFiltersByLbaAndStopsAtMaxEntries) {
    // The destination carries the sector number in its low bits, so an entry can be matched to its
    // record: sector 200 is 0xC8 and lands at 0x801000C8.
    for (s32 lba : {50, 100, 150, 200, 250}) dma::diag::cd_read_log_add(lba, 0x80100000u + static_cast<u32>(lba), 2048);
    // Both filter bounds are included, leaving 100, 150 and 200. "total" still counts the five
    // logged reads, not the three listed.
    const json_lite::Value v = parsed(run("{\"cmd\":\"cd_read_log\",\"lba_lo\":100,\"lba_hi\":200}"));
    EXPECT_EQ(v["total"].integer(), 5);
    ASSERT_EQ(v["entries"].items.size(), 3u);
    EXPECT_EQ(v["entries"][0]["lba"].integer(), 100);
    EXPECT_EQ(v["entries"][2]["dest"].text, "0x801000C8");
    // A limit of 0 is taken literally and lists nothing.
    EXPECT_EQ(parsed(run("{\"cmd\":\"cd_read_log\",\"max_entries\":0}"))["entries"].items.size(), 0u);
    EXPECT_EQ(parsed(run("{\"cmd\":\"cd_read_log\",\"tail\":2}"))["entries"].items.size(), 2u);
}

TEST_F(IoCommands, DiscSelectReportsTheListAndAFailedSwap) {
    EXPECT_EQ(error_of("{\"cmd\":\"disc_select\"}"), "no multi-disc roster registered");
    // The quote inside the first name checks that names are escaped in the reply; unescaped, it
    // would break the JSON.
    const char* discs[] = {"disc\"1.cue", "disc2.cue"};
    cdrom_set_disc_list(discs, 2, 1);
    // With n = 0 the command reports without swapping, and disc 1 stays selected. An n of 3 lies
    // beyond the two discs and is the failed swap.
    const json_lite::Value report = parsed(run("{\"cmd\":\"disc_select\",\"n\":0}"));
    EXPECT_TRUE(report["ok"].boolean);
    EXPECT_EQ(report["count"].integer(), 2);
    EXPECT_EQ(report["selected"].integer(), 1);
    EXPECT_EQ(report["discs"][0].text, "disc\"1.cue");
    EXPECT_FALSE(parsed(run("{\"cmd\":\"disc_select\",\"n\":3}"))["ok"].boolean);
}

TEST_F(IoCommands, LoaderSwitchesAndTheirMend) {
    // The mode is compared exactly, and another word selects "normal" with "ok" set. Only leaving
    // the mode out is an error.
    EXPECT_EQ(run("{\"cmd\":\"overlay_native_event_granularity\",\"id\":1,\"mode\":\"CONSERVATIVE\"}"),
              "{\"id\":1,\"ok\":true,\"event_granularity\":\"normal\"}\n\n");
    run("{\"cmd\":\"overlay_native_event_granularity\",\"mode\":\"conservative\"}");
    EXPECT_EQ(clock_conservative_events(), 1);
    EXPECT_EQ(error_of("{\"cmd\":\"overlay_native_event_granularity\"}"), "missing mode (conservative|normal)");
    // A rate limit of 0 is raised to 1.
    EXPECT_EQ(parsed(run("{\"cmd\":\"overlay_irq_ratelimit\",\"n\":0}"))["ratelimit"].integer(), 1);
    run("{\"cmd\":\"overlay_irq_suppress_off\"}");
    // Mend: a path that cannot be created is an error, not "ok" with -1.
    EXPECT_EQ(error_of("{\"cmd\":\"overlay_fp_dump\",\"path\":\"no_such_dir/fp.json\"}"), "overlay_fp file open failed");
    const json_lite::Value fp = parsed(run("{\"cmd\":\"overlay_fp_dump\",\"path\":\"fp_dump_test.json\"}"));
    EXPECT_TRUE(fp["ok"].boolean);
    EXPECT_EQ(fp["entries"].integer(), 0);
    std::remove("fp_dump_test.json");
    // This answer holds for a test program built without a static overlay dispatcher.
    EXPECT_EQ(error_of("{\"cmd\":\"overlay_static_entries\"}"),
              "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

TEST_F(IoCommands, InstructionFreezeStoresThePhysicalAddressAndStopsTheLog) {
    // The segment bits are stripped, so 0xA0012344 and 0x80012344 name the same physical address
    // 0x00012344. Without "nth" the first hit freezes.
    EXPECT_EQ(run("{\"cmd\":\"insn_freeze\",\"id\":1,\"addr\":\"0xA0012344\"}"),
              "{\"id\":1,\"ok\":true,\"freeze_addr\":\"0x00012344\",\"nth\":1}\n\n");
    run("{\"cmd\":\"insn_freeze\",\"addr\":\"0x80012344\",\"nth\":2}");
    // The first record is logged before the freeze. Then 0x80012340 does not match, while the next
    // two addresses are the same physical word and bring the count to nth = 2. The second record
    // arrives when the log is frozen, so insn_log_seq stays at 1.
    dirty_insn_log_note(DirtyInsnRecord{});
    insn_freeze_count(0x80012340);
    insn_freeze_count(0x80012344);
    insn_freeze_count(0x00012344);
    dirty_insn_log_note(DirtyInsnRecord{});
    EXPECT_EQ(run("{\"cmd\":\"insn_freeze_status\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"freeze_addr\":\"0x00012344\",\"nth\":2,\"count\":2,\"frozen\":1,"
              "\"insn_log_seq\":1}\n\n");
    // The request with a target sets it; the one without reads it back.
    run("{\"cmd\":\"insn_freeze_target\",\"target\":\"0x1000\"}");
    EXPECT_EQ(parsed(run("{\"cmd\":\"insn_freeze_target\"}"))["freeze_on_target"].text, "0x00001000");
    EXPECT_EQ(insn_freeze.frozen, 0) << "the target request clears the freeze";
    // Like the call and return watch, this one does not arm on a lower bound alone.
    EXPECT_FALSE(parsed(run("{\"cmd\":\"s3_smear_watch\",\"lo\":\"0x100\"}"))["armed"].boolean);
}

TEST_F(IoCommands, CallReturnWatchArmsOnlyWithBothBounds) {
    // An inverted window is not an error reply, but it leaves the watch unarmed and says so in a
    // note.
    const json_lite::Value empty = parsed(run("{\"cmd\":\"callret_watch\",\"lo\":\"0x2000\",\"hi\":\"0x1000\"}"));
    EXPECT_FALSE(empty["armed"].boolean);
    EXPECT_EQ(empty["note"].text, "empty window (hi <= lo) - NOT recording");
    run("{\"cmd\":\"callret_watch\",\"lo\":\"0x1000\",\"hi\":\"0x2000\"}");
    // Parsed whole and not through error_of, because the refusal also reports the window, which
    // must still be the one set just before.
    const json_lite::Value lone = parsed(run("{\"cmd\":\"callret_watch\",\"lo\":\"0x3000\"}"));
    EXPECT_FALSE(lone["ok"].boolean);
    EXPECT_EQ(lone["error"].text, "lo without hi");
    EXPECT_EQ(lone["hi"].text, "0x00002000") << "window left unchanged";
    // "disarm" with 0 does not disarm; the request just lists the watch. Only the true value below
    // switches it off.
    const json_lite::Value listing = parsed(run("{\"cmd\":\"callret_watch\",\"disarm\":0}"));
    EXPECT_TRUE(listing["armed"].boolean);
    EXPECT_EQ(listing["total"].integer(), 0);
    EXPECT_FALSE(parsed(run("{\"cmd\":\"callret_watch\",\"disarm\":true}"))["armed"].boolean);
    EXPECT_FALSE(dbg_callret_watch_active());
}

TEST_F(IoCommands, NativeBlockListClearsThenAddsAndHoldsAtMost64) {
    // One address more than the list can hold; the last add must leave the count at 64.
    for (u32 i = 0; i < 65; ++i)
        run("{\"cmd\":\"overlay_native_block\",\"addr\":\"" + std::to_string(0x80020000u + i * 4) + "\"}");
    EXPECT_EQ(parsed(run("{\"cmd\":\"overlay_native_block\"}"))["count"].integer(), 64);
    // Clearing comes before adding within one request. The other order would end with a count of
    // 0.
    EXPECT_EQ(parsed(run("{\"cmd\":\"overlay_native_block\",\"clear\":1,\"addr\":\"0x80030000\"}"))["count"].integer(),
              1);
}

TEST_F(IoCommands, LoadSwitchesIgnoreValuesTheyDoNotApply) {
    // Zero and negative rates leave the 32 from the fixture's reset in place, whereas a rate that
    // is too large is applied, capped at 4096.
    for (const char* n : {"0", "-3"})
        EXPECT_EQ(parsed(run(std::string("{\"cmd\":\"cdrom_instant_rate\",\"n\":") + n + "}"))["instant_max_per_frame"]
                      .integer(),
                  32);
    EXPECT_EQ(parsed(run("{\"cmd\":\"cdrom_instant_rate\",\"n\":5000}"))["instant_max_per_frame"].integer(), 4096);
    // Passing -1 asks for the setting without changing it. The value is kept because the fixture
    // does not restore it, and n = 2 has to leave it as it was.
    const s32 before = shell_turbo_loads_enabled(-1);
    EXPECT_EQ(parsed(run("{\"cmd\":\"turbo_loads\",\"n\":2}"))["enabled"].integer(), before);
    EXPECT_EQ(parsed(run("{\"cmd\":\"turbo_loads\",\"n\":1}"))["enabled"].integer(), 1);
    shell_turbo_loads_enabled(before);
    const json_lite::Value run_reply = parsed(run("{\"cmd\":\"autocompile_run\"}"));
    EXPECT_EQ(run_reply["backend"].text, "gcc");
    EXPECT_EQ(run_reply["started"].integer(), 0);
    const json_lite::Value status = parsed(run("{\"cmd\":\"autocompile_status\"}"));
    EXPECT_EQ(status["autocapture"]["wedged"].integer(), 0);
    EXPECT_EQ(status["compile"]["state"].text, "idle");
    EXPECT_TRUE(parsed(run("{\"cmd\":\"cdrom_bursts\",\"count\":500}"))["bursts"].items.empty());
    const json_lite::Value timing = parsed(run("{\"cmd\":\"cdrom_timing\",\"reset\":2}"));
    EXPECT_TRUE(timing.has("stream_starts"));
    EXPECT_TRUE(timing.has("late_bins"));
}

TEST_F(IoCommands, DeviceListingsClampAndFilter) {
    // With no context the status register reads as 0, so the three bits taken from it must be 0
    // too; one sum checks them together.
    const json_lite::Value irq = parsed(run("{\"cmd\":\"irq_state\"}"));
    EXPECT_EQ(irq["cop0_sr"].text, "0x00000000") << "no CPU context attached";
    EXPECT_EQ(irq["IEc"].integer() + irq["IM2"].integer() + irq["BEV"].integer(), 0);

    // A negative offset becomes 0 and the length is capped at 2340. The length may be shorter, so
    // the hex text is compared with the reported length at two digits per byte.
    const json_lite::Value sector = parsed(run("{\"cmd\":\"cdrom_sector_dump\",\"offset\":-8,\"len\":5000}"));
    EXPECT_EQ(sector["offset"].integer(), 0);
    EXPECT_LE(sector["len"].integer(), 2340);
    EXPECT_EQ(sector["hex"].text.size(), static_cast<size_t>(sector["len"].integer()) * 2);

    // Listing B: the window is the newest "count" records; a filter that
    // matches none of them finds nothing older instead.
    cdrom_clear_event_trace();
    frame_counter = 1;
    // Five writes at frame 1 are followed by twenty reads at frame 50. The newest ten of the 25
    // records are then all from frame 50, so a filter for frames 0 to 1 finds none, although
    // "total" still says 25.
    for (int i = 0; i < 5; ++i) cdrom_trace_event('W', 0x1F801800, i, 1);
    const json_lite::Value early = parsed(run("{\"cmd\":\"cdrom_trace_dump\",\"count\":10,\"frame_lo\":0,\"frame_hi\":1}"));
    const size_t matching = early["entries"].items.size();
    frame_counter = 50;
    for (int i = 0; i < 20; ++i) cdrom_trace_event('R', 0x1F801800, i, 1);
    const json_lite::Value trace =
        parsed(run("{\"cmd\":\"cdrom_trace_dump\",\"count\":10,\"frame_lo\":0,\"frame_hi\":1}"));
    EXPECT_EQ(trace["total"].integer(), 25);
    EXPECT_EQ(trace["entries"].items.size(), 0u) << "the " << matching << " older matches lie outside the window";
    EXPECT_EQ(parsed(run("{\"cmd\":\"cdrom_trace_dump\",\"count\":10}"))["emitted"].integer(), 10);
    cdrom_clear_event_trace();
    EXPECT_EQ(run("{\"cmd\":\"cdrom_trace_dump\",\"id\":1}"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");

    // A plain sweep: these commands must succeed on idle devices and carry the request's id back.
    for (const char* cmd : {"dma_state", "timers_state", "vblank_rate", "cycles_to_next_event", "cdrom_state",
                            "spu_status", "spu_voices", "audio_stats", "sio_state", "pace_state", "mdec_state",
                            "fmv_state", "pad_status", "snapshot_status", "savestate_status", "overlay_loader_status"}) {
        const json_lite::Value v = parsed(run(std::string("{\"cmd\":\"") + cmd + "\",\"id\":9}"));
        EXPECT_EQ(v["id"].integer(), 9) << cmd;
        EXPECT_TRUE(v["ok"].boolean) << cmd;
    }
    const json_lite::Value dma = parsed(run("{\"cmd\":\"dma_state\"}"));
    EXPECT_EQ(dma["channels"].items.size(), 7u);
    EXPECT_TRUE(dma.has("gpu_ot_cancels"));
}

TEST_F(IoCommands, CardsSpuRamAndAudioAnswers) {
    // A writable array and not a string constant, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/kelvane_io_cmd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        // The inner scope closes the file, so its bytes are on disk before the card code opens it.
        std::ofstream zero(dir + "/zero.mcd", std::ios::binary);
        zero << std::string(131072, '\0');
    }
    memcard_init(dir.c_str(), nullptr);
    memcard_set_slot_path(1, (dir + "/zero.mcd").c_str());
    memcard_reload();
    const json_lite::Value mc = parsed(run("{\"cmd\":\"mc_status\"}"));
    EXPECT_EQ(mc["slot0"]["magic"].text, "MC");
    EXPECT_EQ(mc["slot0"]["magic_hex"].text, "4D43");
    EXPECT_EQ(mc["slot1"]["magic"].text, "??");
    EXPECT_EQ(mc["slot1"]["magic_hex"].text, "0000");

    // The length is cut at the end of the 131072-byte card: 131072 - 131000 = 72 bytes, or 144 hex
    // digits.
    const json_lite::Value tail = parsed(run("{\"cmd\":\"card_buffer_dump\",\"offset\":131000,\"len\":256}"));
    EXPECT_EQ(tail["len"].integer(), 72);
    EXPECT_EQ(tail["hex"].text.size(), 144u);
    EXPECT_EQ(error_of("{\"cmd\":\"card_buffer_dump\",\"slot\":2}"), "bad slot");
    // An offset equal to the card size passes the offset check and fails at the read, with nothing
    // left to return; one byte further is already a bad offset.
    EXPECT_EQ(error_of("{\"cmd\":\"card_buffer_dump\",\"offset\":131073}"), "bad offset");
    EXPECT_EQ(error_of("{\"cmd\":\"card_buffer_dump\",\"len\":0}"), "bad len");
    EXPECT_EQ(error_of("{\"cmd\":\"card_buffer_dump\",\"offset\":131072}"), "slot empty or read failed");
    // The cards are detached before their folder is deleted.
    memcard_init(nullptr, nullptr);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(parsed(run("{\"cmd\":\"spu_ram\",\"len\":0}"))["len"].integer(), 1);
    EXPECT_EQ(parsed(run("{\"cmd\":\"spu_ram\",\"len\":9999}"))["len"].integer(), 4096);
    // This command reports failure under "err" and not "error", so the reply is compared
    // literally; error_of looks under the other name.
    EXPECT_EQ(run("{\"cmd\":\"audio_wav\",\"id\":3,\"path\":\"a.wav\"}"),
              "{\"id\":3,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}\n");
    EXPECT_EQ(run("{\"cmd\":\"audio_wav\",\"id\":3}"), "{\"id\":3,\"ok\":false,\"err\":\"missing path\"}\n");

    // The audit comes in seven pieces and an empty line; joined they are one object.
    const std::string audit = run("{\"cmd\":\"sio_arm_audit\",\"id\":2}");
    // Seven newlines for the pieces and one for the empty line make 8. The pieces are not objects
    // by themselves, so a client has to join them up to the empty line before parsing.
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 8);
    EXPECT_EQ(audit.substr(audit.size() - 2), "\n\n");
    const json_lite::Value joined = parsed(audit);
    EXPECT_TRUE(joined["by_device"].has("none"));
    EXPECT_EQ(error_of("{\"cmd\":\"sio_trace_window\"}"), "missing seq");
    EXPECT_EQ(error_of("{\"cmd\":\"restore_trace_window\"}"), "missing byte_seq");
}

}  // namespace
}  // namespace io_commands_test
