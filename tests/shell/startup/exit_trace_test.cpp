// The end of a run: the exit trace from a scripted trace ring and memory,
// PSX_EXIT_HALT, and the shutdown and teardown that release what exists.
#include "shell/startup/exit_trace.h"

#include "core/interp/game_entry.h"
#include "platform/host_window.h"
#include "platform/host_window_double.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/startup/shutdown.h"
#include "tests/shell/scoped_env.h"

#include "tests/shell/app_folder.h"
#include "death_style.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace exit_trace_test {
namespace {

// The scripted ring: the entry in slot n carries n in every field it can, so
// each written line shows which slot it came from.
std::vector<u32> g_slots_read;
// One shared entry that each lookup overwrites, so the pointer handed to the trace writer holds
// its values only until the next lookup. The writer has to print an entry before it asks for
// another slot.
FnTraceEntry g_entry;
const FnTraceEntry* scripted_slot(u32 slot) {
    // The order of the lookups is kept too, so a test can check which slot was read first and
    // which last.
    g_slots_read.push_back(slot);
    // The high bits differ from field to field: slot 3 gives target 0x80000003, ra 0x80100003, a0
    // 0xA0000003, a1 0xA1000003 and sp 0x801F0003. Two fields printed in each other's place would
    // therefore show.
    g_entry = FnTraceEntry{slot & 0xFFFFu, 0x80000000u | slot, 0x80100000u | slot, 0xA0000000u | slot,
                           0xA1000000u | slot, 0, 0, 0, 0x801F0000u | (slot & 0xFFFFu)};
    return &g_entry;
}
// Guest memory: each word reads as its address with the top bits flipped.
u32 scripted_read32(u32 address) { return address ^ 0xFF000000u; }

// Runs the trace writer on a made-up context and returns its text. gpr[31] is printed as final_ra
// and gpr[29] as final_sp. The slot record is cleared first, so afterwards it holds this run's
// lookups alone.
std::string trace_of(u64 sequence, u32 sp) {
    CpuContext ctx{};
    ctx.pc = 0x80012345u;
    ctx.gpr[31] = 0x80054321u;
    ctx.gpr[29] = sp;
    ctx.mem.read32 = scripted_read32;
    g_slots_read.clear();
    std::FILE* f = std::tmpfile();
    shell_write_exit_trace(f, &ctx, sequence, scripted_slot);
    // The length is the file position after writing, so this relies on the writer leaving the file
    // open and positioned at its end.
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    return text;
}

// Returns capture group 1 of each match in text order, so a pattern passed here needs a group,
// even when only the number of matches is wanted.
std::vector<std::string> matches(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(ExitTrace, EmptyTraceWritesTheHeadTheClosingLineAndFortyStackWords) {
    // The stack window runs from sp - 64 to sp + 92 in steps of 4: 0x801FFEC0 to 0x801FFF5C, which
    // is 40 words. The first value is 0x801FFEC0 ^ 0xFF000000 = 0x7F1FFEC0.
    const std::string text = trace_of(0, 0x801FFF00u);
    const std::string head =
        "{\n  \"final_pc\": \"0x80012345\",\n  \"final_ra\": \"0x80054321\",\n  \"final_sp\": \"0x801FFF00\",\n"
        "  \"fntrace_seq\": 0,\n  \"tail\": [\n  ],\n  \"stack\": [\n"
        "    {\"addr\":\"0x801FFEC0\",\"val\":\"0x7F1FFEC0\"},\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // With sequence 0 no entry exists yet, so the ring must not be touched at all.
    EXPECT_TRUE(g_slots_read.empty());
    const std::vector<std::string> words = matches(text, std::regex("\\{\"addr\":\"(0x[0-9A-F]{8})\""));
    ASSERT_EQ(words.size(), 40u);
    EXPECT_EQ(words.back(), "0x801FFF5C");
    const std::string tail = "    {\"addr\":\"0x801FFF5C\",\"val\":\"0x7F1FFF5C\"}\n  ]\n}\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ExitTrace, TailHoldsTheLastEntriesOldestFirstFromTheirRingSlots) {
    struct Case {
        u64 sequence;
        u64 first, last;
    };
    // The tail is capped at 128 entries. Sequence 5 has only 0 to 4 to show; 1000000 shows 999872
    // to 999999. The last case crosses the ring's end: its slots run from FNTRACE_RING - 121 up to
    // the last one, then 0 to 6.
    for (const Case c : {Case{5, 0, 4}, Case{1000000, 999872, 999999}, Case{FNTRACE_RING + 7ull, FNTRACE_RING - 121ull,
                                                                           FNTRACE_RING + 6ull}}) {
        SCOPED_TRACE(c.sequence);
        const std::string text = trace_of(c.sequence, 0x801FFF00u);
        const std::vector<std::string> seqs = matches(text, std::regex("\\{\"seq\":(\\d+),"));
        ASSERT_EQ(seqs.size(), c.last - c.first + 1);
        EXPECT_EQ(seqs.front(), std::to_string(c.first));
        EXPECT_EQ(seqs.back(), std::to_string(c.last));
        ASSERT_EQ(g_slots_read.size(), seqs.size());
        EXPECT_EQ(g_slots_read.front(), c.first % FNTRACE_RING);
        EXPECT_EQ(g_slots_read.back(), c.last % FNTRACE_RING);
        // The last entry has no comma; it came from the slot of its number.
        const u32 slot = static_cast<u32>(c.last % FNTRACE_RING);
        char line[200];
        // The expected text runs on into the closing bracket of the tail, so it matches only if
        // this entry is the final one and no comma follows it.
        std::snprintf(line, sizeof line,
                      "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                      "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}\n  ],\n",
                      static_cast<unsigned long long>(c.last), slot & 0xFFFFu, 0x80000000u | slot,
                      0x80100000u | slot, 0x801F0000u | (slot & 0xFFFFu), 0xA0000000u | slot, 0xA1000000u | slot);
        EXPECT_NE(text.find(line), std::string::npos) << line;
        // Counts the commas between entries: 128 entries need 127. The group around the brace is
        // there only because matches returns group 1.
        EXPECT_EQ(matches(text, std::regex("(\\}),\n    \\{\"seq")).size(), seqs.size() - 1);
    }
}

TEST(ExitTrace, StackWindowStartsFromTheWordBelowAnUnalignedSp) {
    const u32 sp = 0x801FFF02u;
    const std::vector<std::string> words =
        matches(trace_of(0, sp), std::regex("\\{\"addr\":\"(0x[0-9A-F]{8})\""));
    ASSERT_EQ(words.size(), 40u);
    char first[16], last[16];
    // The sp is 2 bytes past a word, so it is rounded down to 0x801FFF00 before the window is laid
    // out. Hence sp - 66 = 0x801FFEC0 and sp + 90 = 0x801FFF5C, the same window as for the aligned
    // sp.
    std::snprintf(first, sizeof first, "0x%08X", sp - 66);
    std::snprintf(last, sizeof last, "0x%08X", sp + 90);
    EXPECT_EQ(words.front(), first);
    EXPECT_EQ(words.back(), last);
}

class EndOfRun : public ::testing::Test {
protected:
    void SetUp() override { folder_.enter("kelvane_exit_trace"); }
    void TearDown() override {
        shell_host_reset_for_tests();
        folder_.leave();
    }
    // shell_end_of_run with the completion lines in a file; returns them.
    std::string end_run(CpuContext* ctx) {
        // Opening with "wb" empties the file, so a test that ends several runs sees only the
        // latest lines. The file is closed before it is read back, which flushes what is still
        // buffered.
        std::FILE* lines = std::fopen("lines.txt", "wb");
        EXPECT_EQ(shell_end_of_run(ctx, lines), 0);
        std::fclose(lines);
        return read_text("lines.txt");
    }
    ScopedEnv env_;
    AppFolder folder_;
};

u32 zero_read32(u32) { return 0; }

TEST_F(EndOfRun, ExitHaltZeroOrEmptyDoesNotHalt) {
    // The last value shows that text after a leading zero does not turn the halt on. A halt here
    // would end the whole test process instead of returning to end_run.
    for (const char* value : {"0", "", "0yes"}) {
        SCOPED_TRACE(value);
        env_.set("PSX_EXIT_HALT", std::string(value));
        CpuContext ctx{};
        ctx.pc = 0x80030000u;
        ctx.mem.read32 = zero_read32;
        const std::string lines = end_run(&ctx);
        // rfind with position 0 tests for a prefix, so the number after slice_fired= is left open.
        EXPECT_EQ(lines.rfind("kelvane runtime: execution completed, PC=0x80030000\n"
                              "kelvane runtime: [slice diag] slice_fired=",
                              0),
                  0u)
            << lines;
        EXPECT_NE(read_text(EXIT_TRACE_FILE).find("\"final_pc\": \"0x80030000\""), std::string::npos);
    }
}

TEST_F(EndOfRun, ExitHaltOneHaltsAfterTheTraceAndBeforeTheCompletionLine) {
    // The child is forked in the test's working folder, where it writes.
    const ScopedDeathTestStyle style("fast");
    env_.set("PSX_EXIT_HALT", std::string("1"));
    CpuContext ctx{};
    ctx.pc = 0;
    ctx.mem.read32 = zero_read32;
    // The run ends in a child process, so its changes to memory are lost to the test; only the
    // exit code and the files it wrote can be checked afterwards.
    EXPECT_EXIT(
        {
            std::FILE* lines = std::fopen("lines.txt", "wb");
            shell_end_of_run(&ctx, lines);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(read_text(EXIT_TRACE_FILE).find("\"final_pc\": \"0x00000000\""), std::string::npos);
    EXPECT_EQ(read_text("lines.txt"), "");
}

TEST_F(EndOfRun, ShutdownTwiceAndTeardownReleaseOnlyWhatExists) {
    HostWindowDoubleScope scope;
    ASSERT_TRUE(host_video_init());
    ShellHost& host = shell_host();
    host.window = host_create_window("game", 640, 480, HOST_WINDOW_RESIZABLE);
    host.renderer2d = host_create_renderer(host.window);
    host.texture = host_create_texture(host.renderer2d, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, 64, 64);
    host.texture_w = host.texture_h = 64;
    // The buffer and the two flags below get non-default values, so the checks after the teardown
    // can tell a reset from a field that was never set.
    host.present_buffer.assign(16, 0);
    host.netplay_presentation = host.netplay_sw_authority = true;
    ASSERT_TRUE(host.window && host.renderer2d && host.texture);

    shell_shutdown();
    shell_shutdown();
    EXPECT_FALSE(scope->windows.front().destroyed) << "the shutdown leaves the window to the end of the run";

    EXPECT_EQ(shell_teardown(), netplay_teardown_query()) << "the facade's answer";
    // The double keeps its record of a window after the window is destroyed, so this can still be
    // read once the host's own pointer is cleared.
    EXPECT_TRUE(scope->windows.front().destroyed);
    EXPECT_EQ(host.window, nullptr);
    EXPECT_EQ(host.renderer2d, nullptr);
    EXPECT_EQ(host.texture, nullptr);
    EXPECT_EQ(host.texture_w, 0);
    EXPECT_TRUE(host.present_buffer.empty());
    EXPECT_FALSE(host.netplay_presentation || host.netplay_sw_authority);
    shell_teardown();
    EXPECT_EQ(host.window, nullptr) << "a second teardown finds nothing to release";
}

}  // namespace
}  // namespace exit_trace_test
