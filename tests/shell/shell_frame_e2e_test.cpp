// The start-up procedure run in this process on the demo, headless, ended by a
// frame callback that asks the scheduler to quit at frame 600: the run's end
// (exit trace, completion and slice lines, the memory cards flushed by the
// shutdown) and the headless frames (pads released, nothing presented).
#include "core/cpu/run_loop.h"
#include "diag/crash/crash_internal.h"
#include "input/sio_pad.h"
#include "kelvane/abi.h"
#include "shell/frame/frame.h"
#include "shell/shell_service.h"
#include "shell/startup/startup.h"
#include "shell/startup/startup_utils.h"
#include "app_folder.h"
#include "demo_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

// The program's built-in BIOS comes with the compiled OpenBIOS unit; this
// reference links it in, as the program's entry does.
extern "C" const CompiledModule openbios_module;
extern const CompiledModule* const shell_frame_e2e_builtin_bios;
const CompiledModule* const shell_frame_e2e_builtin_bios = &openbios_module;

namespace shell_frame_e2e_test {
namespace {

namespace stdfs = std::filesystem;

constexpr u64 kQuitFrame = 600;

u64 g_frames_seen = 0;
u64 g_pads_held = 0;  // frames whose pads were not both released at the callback

void quit_at_frame_600() {
    ++g_frames_seen;
    if ((sio_pad_port_buttons(0) & sio_pad_port_buttons(1)) != 0xFFFF) ++g_pads_held;
    if (frame_counter == kQuitFrame) sched_request_quit();
}

TEST(ShellFrameRun, HeadlessDemoEndsWhenAFrameCallbackQuitsAtFrame600) {
    const DemoFolder demo("kelvane_frame");
    const stdfs::path& root = demo.root;

    shell_service_reset();  // no frame callback of an earlier run in this process
    g_frames_seen = g_pads_held = 0;
    shell_register_frame_callback(quit_at_frame_600);
    char arg0[] = "kelvane";
    char arg1[] = "--headless";
    char* argv[] = {arg0, arg1, nullptr};
    testing::internal::CaptureStdout();
    const int status = shell_main(2, argv);
    // The run installed the crash handlers and started the watchdog: both
    // go, so nothing writes reports or heartbeats after the run.
    crash_reset_for_tests();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(frame_counter, kQuitFrame);
    EXPECT_EQ(g_frames_seen, kQuitFrame);
    EXPECT_EQ(g_pads_held, 0u);
    EXPECT_EQ(frame_presented_frames(), 0u);  // every headless frame ended as skipped
    const size_t completed = out.find("kelvane runtime: execution completed, PC=0x");
    ASSERT_NE(completed, std::string::npos) << out;
    EXPECT_NE(out.find("kelvane runtime: [slice diag] slice_fired=", completed), std::string::npos) << out;
    EXPECT_FALSE(read_text(root / "psx_cps_exit_trace.json").empty());
    // The shutdown flushed the card the demo saved its high score on (at its
    // scene frame 300).
    EXPECT_NE(read_text(root / "card1.mcd").find("BESLES-15001DEMO"), std::string::npos);

    sched_clear_quit();
    shell_service_reset();
}

}  // namespace
}  // namespace shell_frame_e2e_test
