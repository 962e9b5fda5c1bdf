#include "compiled/runtime_cells.h"
#include "core/cpu/context.h"
#include "core/cpu/segment_miss_table.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "diag/crash/crash.h"
#include "diag/crash/crash_internal.h"
#include "diag/crash/crash_report.h"
#include "diag/crash/crash_watchdog.h"
#include "diag/rings/dbg_hooks.h"
#include "diag/server/dbg_server.h"
#include "diag/shell_diag.h"
#include "kelvane/abi.h"
#include "modules/overlay/overlay_autocompile.h"
#include "platform/net.h"
#include "tests/free_port.h"
#include "tests/diag/crash/crash_folder.h"
#include "tests/json_lite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>

namespace crash_test {

namespace fs = std::filesystem;
using json_lite::Value;

using crash_folder::read_file;

// Each test works in a fresh folder; the crash state, the attached context
// and the RAM words it wrote are put back afterwards.
class CrashReport : public crash_folder::CrashFolder {
protected:
    void SetUp() override {
        CrashFolder::SetUp();
        death_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, death_style_);
        dbg_attach_cpu_context(nullptr);
        if (ram_touched_) std::memset(mem_ram_base() + 0x10000, 0, 16);
        CrashFolder::TearDown();
    }
    Value report() {
        Value v;
        EXPECT_TRUE(json_lite::parse(read_file(dir_ / "psx_last_run_report.json"), &v))
            << read_file(dir_ / "psx_last_run_report.json");
        return v;
    }
    std::string death_style_;
    bool ram_touched_ = false;
};

TEST_F(CrashReport, ReasonsAreEscapedAndEmptyOnesReadUnknown) {
    const struct {
        const char* reason;
        const char* shown;
    } rows[] = {{"GPU: bad \"cmd\"\nline\\x", "GPU: bad \"cmd\"line\\x"}, {"", "(unknown)"}, {nullptr, "(unknown)"}};
    for (const auto& row : rows) {
        crash_write_report(row.reason);
        const Value r = report();
        EXPECT_EQ(r["reason"].text, row.shown);
        EXPECT_EQ(r["exit_origin"].text, "unknown");
        EXPECT_EQ(r["cpu"].kind, Value::Null) << "no context attached";
        for (const char* member : {"ram_peeks", "overlay_loader", "recent_fn", "native_stack", "dispatch_tail",
                                   "unknown_dispatch_tail", "segment_misses", "dirty_block_tail", "build", "timestamp"})
            EXPECT_TRUE(r.has(member)) << member;
        EXPECT_EQ(r["native_stack"].kind, Value::Object);
    }
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path() << " left behind";
}

TEST_F(CrashReport, ALongReasonStaysBelow384Bytes) {
    const std::string quotes(300, '"');
    char out[400];
    crash_escape_reason(quotes.c_str(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 382u) << "191 escaped quotes; a 192nd would pass 383";
}

TEST_F(CrashReport, PeeksFollowTheContextsRegisters) {
    // ra points 8 past a JAL whose target is the JAL itself.
    ram_touched_ = true;
    const u32 jal = (3u << 26) | ((0x80010000u >> 2) & 0x03FFFFFFu);
    std::memcpy(mem_ram_base() + 0x10000, &jal, 4);
    CpuContext ctx{};
    ctx.gpr[31] = 0x80010008u;
    ctx.gpr[16] = 0x1F000010u;  // the window starts at 0x1F000000: neither RAM nor
                                // the scratchpad
    ctx.pc = 0x80010004u;
    ctx.cop0[12] = 0x401u;
    dbg_attach_cpu_context(&ctx);
    crash_write_report("peeks");
    Value r = report();
    EXPECT_EQ(r["cpu"]["pc"].text, "0x80010004");
    EXPECT_EQ(r["cpu"]["iec"].integer(), 1);
    EXPECT_EQ(r["cpu"]["im2"].integer(), 1);
    EXPECT_EQ(r["cpu"]["gpr"][31].text, "0x80010008");
    const Value& peeks = r["ram_peeks"];
    EXPECT_EQ(peeks["jal_target"]["addr"].text, "0x80010000");
    EXPECT_EQ(peeks["jal_target"]["len"].integer(), 64);
    EXPECT_EQ(peeks["jal_target"]["hex"].text.substr(0, 8), "0040000c");
    EXPECT_EQ(peeks["ra"]["addr"].text, "0x8000FFE8");
    EXPECT_EQ(peeks["s0"]["addr"].text, "0x1F000000");
    EXPECT_EQ(peeks["s0"]["len"].integer(), 0);
    EXPECT_EQ(peeks["scratchpad"]["len"].integer(), 1024);
    EXPECT_EQ(peeks["scratchpad"]["hex"].text.size(), 2048u);

    // ra at the scratchpad's end: its window starts 32 bytes before the end.
    ctx.gpr[31] = 0x1F800400u;
    crash_write_report("pad");
    r = report();
    EXPECT_EQ(r["ram_peeks"]["ra"]["addr"].text, "0x1F8003E0");
    EXPECT_EQ(r["ram_peeks"]["ra"]["len"].integer(), 32);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"].integer(), 0);
}

// The header carries the autocompiler's recorded error and the interpreter's
// last mid-block abort: a NOP and then an undefined word (0xFC000000) at an
// overlay address stop the run on the second instruction.
TEST_F(CrashReport, AutocompileErrorAndMidBlockAbortAreReported) {
    overlay_autocompile_reset_for_tests();
    dispatch_miss_reset();
    overlay_autocompile_report("compiler exited with \"status\" %d", 3);
    constexpr u32 kOverlay = 0x800A0000u;
    const u32 words[2] = {0, 0xFC000000u};
    std::memcpy(mem_ram_base() + (kOverlay & mem_ram_mask), words, sizeof words);
    CpuContext ctx;
    cpu_context_init(&ctx);
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0x80012344u;
    ASSERT_EQ(cpu_dispatch_miss(&ctx, kOverlay, 0), 1);
    crash_write_report("abort");
    const Value r = report();
    EXPECT_EQ(r["autocompile_degraded"].integer(), 1);
    EXPECT_EQ(r["autocompile_degraded_reason"].text, "compiler exited with \"status\" 3");
    const Value& u = r["interp_unsupported"];
    EXPECT_GE(u["midblock_count"].integer(), 1);
    EXPECT_EQ(u["pc"].text, "0x800A0004");
    EXPECT_EQ(u["insn"].text, "0xFC000000");
    EXPECT_EQ(u["block_entry"].text, "0x800A0000");
    EXPECT_EQ(u["entry_ra"].text, "0x80012344");
    EXPECT_EQ(u["entry_sp"].text, "0x801FFF00");
    EXPECT_EQ(u["insns_into_block"].integer(), 1);
    EXPECT_NE(u["reason"].text, "(none)");

    std::memset(mem_ram_base() + (kOverlay & mem_ram_mask), 0, sizeof words);
    overlay_autocompile_reset_for_tests();
    dispatch_miss_reset();
    interp_reset();
    crash_write_report("clean");
    EXPECT_EQ(report()["autocompile_degraded"].integer(), 0);
    EXPECT_EQ(report()["interp_unsupported"]["reason"].text, "(none)");
}

// The heartbeat's bail members come from the dispatcher's cells and the bail
// table as the watchdog gathers them: two bails at one site to one wild pc
// and one elsewhere give the top entry with count 2 and two keys.
TEST_F(CrashReport, TheHeartbeatCarriesTheBailCellsAndTable) {
    compiled_cells_reset();
    dispatch_segment_miss_reset();
    bail_first = 3;
    bail_resolved = 1;
    bail_flattened = 7;
    dispatch_note_bail(0x80011000u, 0x801FFE00u, 0x80022000u, 0x801FFD00u);
    dispatch_note_bail(0x80011000u, 0x801FFE10u, 0x80022000u, 0x801FFD10u);
    dispatch_note_bail(0x80013000u, 0x801FFE00u, 0x80024000u, 0x801FFD00u);
    WatchdogSample s{};
    crash_watchdog_gather(&s);
    crash_watchdog_tick_sample(s);
    Value hb;
    ASSERT_TRUE(json_lite::parse(read_file(dir_ / "psx_freeze_heartbeat.json"), &hb));
    EXPECT_EQ(hb["bail_flattened"].integer(), 7);
    EXPECT_EQ(hb["bail_first"].integer(), 3);
    EXPECT_EQ(hb["bail_resolved"].integer(), 1);
    EXPECT_EQ(hb["bail_anomaly"].integer(), 0);
    EXPECT_EQ(hb["bail_top_site_ra"].text, "0x80011000");
    EXPECT_EQ(hb["bail_top_wild_pc"].text, "0x80022000");
    EXPECT_EQ(hb["bail_top_site_sp"].text, "0x801FFE00") << "the sps of the key's first bail";
    EXPECT_EQ(hb["bail_top_guest_sp"].text, "0x801FFD00");
    EXPECT_EQ(hb["bail_top_count"].integer(), 2);
    EXPECT_EQ(hb["bail_unique_keys"].integer(), 2);
    EXPECT_EQ(hb["bail_first_site_ra"].text, "0x80011000");
    EXPECT_EQ(hb["bail_first_wild_pc"].text, "0x80022000");
    compiled_cells_reset();
    dispatch_segment_miss_reset();
}

// A stack of 500 copies of one return address (after a call instruction in
// a fake text) makes one run.
TEST_F(CrashReport, EqualReturnAddressesFormOneRun) {
    alignas(8) static unsigned char text[64] = {};
    text[16] = 0xE8;  // call rel32 at 16..20: its return address is text + 21
    const uintptr_t ret = reinterpret_cast<uintptr_t>(text) + 21;
    std::vector<uintptr_t> stack(500, ret);
    stack.push_back(reinterpret_cast<uintptr_t>(text) + 30);  // not after a call
    stack.push_back(ret + 100);                               // outside the text
    NativeStackScan scan{reinterpret_cast<uintptr_t>(text), reinterpret_cast<uintptr_t>(text),
                         reinterpret_cast<uintptr_t>(text) + sizeof text, reinterpret_cast<uintptr_t>(stack.data()),
                         reinterpret_cast<uintptr_t>(stack.data() + stack.size())};
    Value v;
    const std::string member = crash_native_stack_scan_for_tests(scan);
    ASSERT_TRUE(json_lite::parse("{" + member.substr(0, member.rfind(',')) + "}", &v)) << member;
    const Value& ns = v["native_stack"];
    ASSERT_EQ(ns["frames"].items.size(), 1u);
    EXPECT_EQ(ns["frames"][0]["rva"].text, "0x15");
    EXPECT_EQ(ns["frames"][0]["n"].integer(), 500);
    EXPECT_EQ(ns["runs_emitted"].integer(), 1);
    EXPECT_EQ(ns["total_frames"].integer(), 500);
    EXPECT_EQ(ns["histogram"][0]["n"].integer(), 500);
}

TEST_F(CrashReport, AFileAtTheTemporaryNameIsReplacedNotFollowed) {
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", dir_ / "psx_last_run_report.json.tmp");
    fs::create_symlink(dir_ / "victim", dir_ / "psx_last_run_report.json");
    crash_write_report("links");
    EXPECT_EQ(read_file(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "psx_last_run_report.json"));
    EXPECT_EQ(report()["reason"].text, "links");
}

// The fault path: a write to address 0x10 dies by SIGSEGV after the report.
TEST_F(CrashReport, AWriteFaultReportsSehAndDiesBySigsegv) {
    CpuContext ctx{};
    ctx.pc = 0x80012340u;
    EXPECT_EXIT(
        {
            crash_install_handlers();
            dbg_attach_cpu_context(&ctx);
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10)) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const Value r = report();
    EXPECT_EQ(r["reason"].text, "seh");
    EXPECT_EQ(r["seh"]["access"].text, "write");
    EXPECT_EQ(r["seh"]["fault_addr"].text, "0x10");
    EXPECT_EQ(r["seh"]["code"].text, "0x0000000B");
    EXPECT_EQ(r["cpu"]["pc"].text, "0x80012340");
    EXPECT_EQ(r["native_stack"]["frames"].kind, Value::Array);
    EXPECT_GT(r["native_stack"]["total_frames"].integer(), 0) << "the test's own calls lie on the stack";
    const auto names = dumps();
    ASSERT_EQ(names.size(), 1u);
    Value dump;
    ASSERT_TRUE(json_lite::parse(read_file(dir_ / names[0]), &dump));
    EXPECT_EQ(dump["wedge_kind_name"].text, "fatal");
    EXPECT_EQ(dump["wedge_kind"].integer(), 4);
}

TEST_F(CrashReport, AnAbortReportsItsSignalAndDiesBySigabrt) {
    EXPECT_EXIT(
        {
            crash_install_handlers();
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(report()["reason"].text, "signal_6");
    EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(CrashReport, AFatalHaltWithoutServerExits1WithReportAndFatalDump) {
    // The dump is named before the halt's own line.
    EXPECT_EXIT(crash_fatal_halt(nullptr), ::testing::ExitedWithCode(1),
                "kelvane: freeze dump psx_freeze_dump_psx-runtime_[0-9]+_0\\.json written \\(fatal: the run halted "
                "on a fatal error\\)\n.*FATAL: \\(fatal\\)");
    EXPECT_EQ(report()["reason"].text, "(fatal)");
    const auto names = dumps();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(read_file(dir_ / names[0]).find("\"wedge_kind_name\": \"fatal\""), std::string::npos);
}

// A fault inside the report writer (the attached context lies on a page that
// cannot be read) raises a second fatal halt on the halting thread: it ends
// the run at once with the first reason instead of waiting for itself. The
// child gives up after 2 s with status 9.
TEST_F(CrashReport, ASecondHaltOnTheHaltingThreadEndsWithTheFirstReason) {
    EXPECT_EXIT(
        {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                std::_Exit(9);
            }).detach();
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) std::_Exit(8);
            struct sigaction fault {};
            fault.sa_handler = [](int) { crash_fatal_halt("second"); };
            sigemptyset(&fault.sa_mask);
            fault.sa_flags = SA_NODEFER;
            sigaction(SIGSEGV, &fault, nullptr);
            sigaction(SIGBUS, &fault, nullptr);
            dbg_attach_cpu_context(static_cast<CpuContext*>(page));
            crash_fatal_halt("first");
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::HasSubstr("FATAL: first"), ::testing::Not(::testing::HasSubstr("second"))));
}

// One quit request delivered twice at once (as `timeout` does, to the program
// and to its group) stays one request; a second one later ends the process
// by the signal's default action.
TEST_F(CrashReport, AQuitSignalRepeatedAtOnceIsOneRequestARepeatLaterEndsTheProcess) {
    EXPECT_EXIT(
        {
            crash_install_handlers();
            kill(getpid(), SIGTERM);
            kill(getpid(), SIGTERM);
            std::_Exit(crash_quit_signal() == SIGTERM ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            crash_install_handlers();
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            kill(getpid(), SIGINT);
            std::_Exit(5);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// With the debug server listening the halted thread keeps answering; a
// second fatal call (here from another thread) names the first reason and
// writes nothing; SIGTERM then ends the run with status 0 and no new report.
TEST_F(CrashReport, AFatalHaltKeepsServingUntilAQuitSignal) {
    const int port = test_free_loopback_port();
    const std::string line =
        "FATAL: first \xE2\x80\x94 emulation halted; TCP "
        "debug server stays live on port " +
        std::to_string(port) + " for post-mortem ring queries.";
    EXPECT_EXIT(
        {
            crash_install_handlers();
            dbg_server_start(port);
            std::thread([port] {
                while (!crash_fatal_reason()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::thread([] { crash_fatal_halt("second"); }).detach();
                const int fd = net_connect_loopback(port, nullptr);
                const char request[] = "{\"cmd\":\"frame\",\"id\":3}\n";
                net_send_all(fd, request, sizeof request - 1, 2000, 5000);
                char reply[512] = {};
                net_set_recv_timeout(fd, 5000);
                const long n = net_recv(fd, reply, sizeof reply - 1);
                if (n <= 0 || !std::strstr(reply, "\"frame\"")) std::_Exit(7);
                kill(getpid(), SIGTERM);
            }).detach();
            crash_fatal_halt("first");
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::HasSubstr(line), ::testing::Not(::testing::HasSubstr("second"))));
    const Value r = report();
    EXPECT_EQ(r["reason"].text, "first");
    EXPECT_EQ(r["exit_origin"].text, "unknown") << "written by the halt, not by the exit";
    EXPECT_EQ(dumps().size(), 1u);
}

}  // namespace crash_test
