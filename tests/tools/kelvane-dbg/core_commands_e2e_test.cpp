// The machine-core debug commands on the running demo: the function trace of
// hud_text, the cycle watch on a function entered every frame, our BIOS's open
// events, the guest TTY, the freeze check, the dispatch statistics, and quit,
// which answers the client and ends the run with status 0 and a run report
// that names it.
#include "tests/tools/kelvane-dbg/dbg_ask.h"
#include "free_port.h"
#include "platform/net.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace core_commands_e2e_test {
namespace {

using dbg_ask::ask;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The demo function's address as "8001XXXX" (upper-case hex), from the ELF.
std::string demo_symbol(const std::string& name) {
#if defined(KELVANE_DEMO_ELF) && defined(KELVANE_MIPS_NM)
    const ProcessResult r = process_run({KELVANE_MIPS_NM, "--defined-only", KELVANE_DEMO_ELF});
    const std::string suffix = " T " + name + "\n";
    const size_t at = r.out.find(suffix);
    if (at == std::string::npos || at < 8) return "";
    std::string hex = r.out.substr(at - 8, 8);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
#else
    (void)name;
    return "";
#endif
}

// Asks until the reply holds the text (bounded; each try is one request).
std::string ask_until(int port, const std::string& request, const std::string& text) {
    std::string reply;
    for (int attempt = 0; attempt < 400 && !has(reply, text); ++attempt) {
        reply = ask(port, request);
        if (!has(reply, text)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reply;
}

TEST(CoreCommandsE2E, TracesTheRunningDemoAndQuitEndsTheRun) {
    const std::string hud_text = demo_symbol("hud_text");
    ASSERT_EQ(hud_text.size(), 8u) << "hud_text in the demo's symbol table";
    const int port = test_free_loopback_port();
    // The run report goes to the run's working folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kelvane-core-commands-" + std::to_string(port));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ProcessResult run;
    std::thread runner([&] {
        ProcessOptions options;
        options.working_dir = folder.string();
        run = process_run({std::filesystem::absolute(KELVANE_RUN_PROGRAM).string(), "--disc",
                           std::filesystem::absolute(DEMO_DISC_CUE).string(), "--frames", "20000", "--debug-port",
                           std::to_string(port)},
                          options);
    });
    dbg_ask::wait_for_listener(port);

    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"fntrace_arm\",\"id\":1,\"target\":\"" + hud_text + "\"}"),
                    "{\"id\":1,\"ok\":true,\"target\":\"0x" + hud_text + "\",\"armed\":1}"));
    const std::string trace = ask_until(port, "{\"cmd\":\"fntrace_dump\",\"id\":2,\"count\":4}", "\"ra\":\"0x8001");
    EXPECT_TRUE(has(trace, "\"target\":\"0x" + hud_text + "\",\"ra\":\"0x8001")) << trace.substr(0, 600);
    EXPECT_TRUE(has(trace, "\"frame\":"));

    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"cyc_watch\",\"id\":3,\"pc\":\"" + hud_text + "\",\"n\":3}"), "\"max_hits\":3}"));
    const std::string watch = ask_until(port, "{\"cmd\":\"cyc_watch_dump\",\"id\":4}", "\"armed\":0,");
    EXPECT_TRUE(has(watch, "\"armed\":0,\"max_hits\":3,\"hits\":3,")) << watch;

    const std::string events = ask(port, "{\"cmd\":\"evcb_snapshot\",\"id\":5}");
    EXPECT_TRUE(has(events, "\"class\":\"0xF2000003\"")) << "the demo's VBlank event\n" << events.substr(0, 800);
    const std::string tty = ask(port, "{\"cmd\":\"guest_tty_dump\",\"id\":6}");
    EXPECT_TRUE(has(tty, "64656d6f3a20")) << "\"demo: \" in the guest's console output\n" << tty.substr(0, 300);
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"freeze_check\",\"id\":7}"), "\"window\":256,"));
    EXPECT_EQ(ask(port, "{\"cmd\":\"dispatch_stats\",\"id\":8}").rfind("{\"id\":8,\"ok\":true,\"static_hits\":", 0), 0u);
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"segment_misses\",\"id\":9}"), "\"summary\":["));

    EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":10}"), "{\"id\":10,\"ok\":true}\n");
    runner.join();
    EXPECT_EQ(run.exit_status, 0) << run.error << " signal " << run.signal << "\n"
                                  << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
    EXPECT_FALSE(has(run.err, " guest cycles (")) << "quit ends the process before the run's own summary";
    std::ifstream report_file(folder / "psx_last_run_report.json");
    std::stringstream report;
    report << report_file.rdbuf();
    EXPECT_TRUE(has(report.str(), "\"exit_origin\": \"tcp_quit\"")) << report.str().substr(0, 1500);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace core_commands_e2e_test
