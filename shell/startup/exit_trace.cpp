// The exit trace and the end of a normal run (see exit_trace.h).
#include "shell/startup/exit_trace.h"

#include "config/env_switch.h"
#include "core/interp/game_entry.h"
#include "core/interp/precise_slice.h"
#include "diag/crash/crash.h"
#include "gl/gl_renderer.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/startup/shutdown.h"

#include <algorithm>

namespace {

// Records where a finished run stopped, then takes the host side down. The trace is written and
// closed first, so it is on file even when the halt switch keeps control from going further. The
// completion lines come next, then the shutdown, and only after that the renderer, the windows and
// the video system. The trace writer takes its stream and slot reader as arguments, so it doesn't
// depend on the live ring.
constexpr u64 kTailEntries = 128;
constexpr int kStackFirst = -64;
constexpr int kStackLast = 92;
constexpr const char* kHaltReason = "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)";

}  // namespace

void shell_write_exit_trace(std::FILE* out, CpuContext* ctx, u64 sequence, ExitTraceSlotReader slot) {
    const u32 sp = ctx->gpr[29];
    std::fprintf(out,
                 "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
                 "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
                 ctx->pc, ctx->gpr[31], sp, static_cast<unsigned long long>(sequence));
    // The sequence is one past the newest entry: 300 writes entries 172 to 299, 5 writes 0 to 4,
    // and 0 leaves the tail an empty array.
    const u64 count = std::min(sequence, kTailEntries);
    for (u64 s = sequence - count; s < sequence; ++s) {
        const FnTraceEntry* e = slot ? slot(static_cast<u32>(s % FNTRACE_RING)) : nullptr;
        const FnTraceEntry zero{};
        // A missing slot is written as zeros instead of being skipped, so the sequence numbers in
        // the tail have no gaps.
        if (!e) e = &zero;
        std::fprintf(out,
                     "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                     static_cast<unsigned long long>(s), e->frame, e->target, e->ra, e->sp, e->a0, e->a1,
                     s + 1 < sequence ? "," : "");
    }
    std::fputs("  ],\n  \"stack\": [\n", out);
    // Rounds down to a word boundary for the reads: an sp of 0x801FFF02 gives 0x801FFF00, while
    // final_sp above keeps the raw value.
    const u32 base = sp & ~3u;
    for (int offset = kStackFirst; offset <= kStackLast; offset += 4) {
        // The cast makes a negative offset wrap, so adding -64 as 0xFFFFFFC0 subtracts 64. The
        // steps from -64 to 92 give (92 + 64) / 4 + 1 = 40 words.
        const u32 address = base + static_cast<u32>(offset);
        const u32 value = ctx->mem.read32 ? ctx->mem.read32(address) : 0;
        std::fprintf(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", address, value,
                     offset < kStackLast ? "," : "");
    }
    std::fputs("  ]\n}\n", out);
}

void shell_write_completion_lines(std::FILE* out, const CpuContext* ctx) {
    std::fprintf(out, "kelvane runtime: execution completed, PC=0x%08X\n", ctx->pc);
    // The slices' counts (the dirty instructions are those the slices
    // stepped in place of compiled code) and the last slice's record.
    const PreciseSliceRecord& s = precise_slice_record();
    std::fprintf(out,
                 "kelvane runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
                 "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                 static_cast<unsigned long long>(s.slices), static_cast<unsigned long long>(s.deliveries),
                 static_cast<unsigned long long>(s.instructions),
                 s.exit_pc, s.reason, s.iterations, unsigned{s.exit_dispatchable}, unsigned{s.exit_dirty},
                 unsigned{s.exit_in_game}, unsigned{s.deliverable_at_entry});
    std::fflush(out);
}

int shell_end_of_run(CpuContext* ctx, std::FILE* lines) {
    if (std::FILE* trace = std::fopen(EXIT_TRACE_FILE, "wb")) {
        shell_write_exit_trace(trace, ctx, fntrace_sequence(), fntrace_slot);
        std::fclose(trace);
    }
    const std::optional<std::string> halt = env_read_uncached("PSX_EXIT_HALT");
    // Any non-empty value that doesn't begin with 0 halts: "1" and "yes" do, "0" and "01" don't.
    if (halt && !halt->empty() && (*halt)[0] != '0') crash_fatal_halt(kHaltReason);

    shell_write_completion_lines(lines, ctx);
    shell_shutdown();

    ShellHost& host = shell_host();
    // The renderer goes before the windows it draws to, and the video system last. Clearing each
    // flag keeps the host state in step with what is still open.
    if (host.gl_initialised) {
        gl_renderer_shutdown();
        host.gl_initialised = false;
    }
    host.vulkan_initialised = false;  // its initialisation always fails in this build
    shell_destroy_windows();
    if (host.sdl_video) {
        host_video_quit();
        host.sdl_video = false;
    }
    return shell_shutdown_status();
}
