// Diff mode: fixture functions whose guest code is fourteen nops and a return
// are run by the interpreter and compared with their native function (one
// that adds 1 to v0, one that counts a3 cycles, one that makes a system call
// first); the overlays sample's compute function passes the comparison.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/safe_point.h"
#include "core/interp/dispatch_miss.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "modules/bios_backend.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_support.h"
#include "modules/overlay_runtime.h"
#include "platform/host_window_double.h"
#include "shell/scoped_env.h"
#include "shell/frame/telemetry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace overlay_shadow_test {

using namespace overlay_support;

constexpr u32 kPlusOne = 0x8001A400, kCounts = 0x8001A500, kSyscall = 0x8001A600;
constexpr u32 kReturn = 0x80010000;  // inside the small executable

class OverlayShadow : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        mem_configure_code_layout(0x80010000u, 0x1000, 0);
        overlay_loader_reset();
        for (u32 e : {kPlusOne, kCounts, kSyscall}) put_code(e);
        cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("shadow", "gcc"), {kPlusOne, kCounts, kSyscall});
    }
    void TearDown() override {
        overlay_loader_reset();
        bios_backend_reset(nullptr);
    }
    void init() {
        overlay_runtime_init(cache.root().c_str(), "GAME", 0);
        overlay_set_diff_mode(true);
    }
    // One call of entry from the dispatch miss's view: ra set, pc the entry.
    int call(u32 entry) {
        cpu.ctx.gpr[31] = kReturn;
        cpu.ctx.pc = entry;
        return overlay_run_native(&cpu.ctx, entry);
    }
    // The interpreter's cycles for the fixture code with a warm cache
    // (measured with diff mode off).
    u64 interpreted_cycles(u32 entry = kCounts) {
        overlay_set_diff_mode(false);
        overlay_set_native_exec(false);
        u64 cycles = 0;
        for (int i = 0; i < 2; ++i) {
            cpu.ctx.gpr[31] = kReturn;
            const u64 start = clock_now();
            cpu_dispatch_miss(&cpu.ctx, entry, kReturn);
            cycles = clock_now() - start;
        }
        overlay_set_native_exec(true);
        overlay_set_diff_mode(true);
        return cycles;
    }
    OverlayCandidate& candidate(u32 entry) { return *overlay_candidate(overlay_candidate_chain(entry & 0x1FFFFFFF)); }
    std::vector<OverlayDivergenceRecord> records() {
        const OverlayDivergenceRecord* r = nullptr;
        const int n = overlay_shadow_records(&r);
        return {r, r + n};
    }
    ScratchCache cache;
    TestCpu cpu;
};

// The runtime cadence line counts shadow runs and divergences from the
// shadow's own statistics: one shadow run of the diverging function between
// two lines a second apart prints shadow=+1 div=+1 and its address.
TEST_F(OverlayShadow, TheCadenceLineCountsTheShadowRunsBetweenTwoLines) {
    HostWindowDoubleScope host;
    ScopedEnv env;
    env.set("PSX_RUNTIME_PERF_DIAG", "1");
    env.set("PSX_RUNTIME_PERF_DIAG_MS", "1000");
    env.unset("PSX_BENCH_WINDOW");
    telemetry_reset_for_tests();
    init();
    testing::internal::CaptureStdout();
    telemetry_frame();
    ASSERT_EQ(call(kPlusOne), 1);
    host->performance_counter += host->performance_frequency;
    host->ticks_ms += 1000;
    telemetry_frame();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t line = out.find("kelvane: runtime cadence:");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_NE(out.find(" shadow=+1 div=+1 first_div=0x0001A400 ", line), std::string::npos) << out;
    telemetry_reset_for_tests();
}

TEST_F(OverlayShadow, DifferentV0IsOneKind2RecordAndInterpretedAfter) {
    init();
    cpu.ctx.gpr[2] = 41;
    ASSERT_EQ(call(kPlusOne), 1) << "handled: the interpreter ran it";
    EXPECT_EQ(cpu.ctx.gpr[2], 41u) << "the interpreter's result stands";
    EXPECT_EQ(cpu.ctx.pc, kReturn);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, 2);
    EXPECT_EQ(r[0].index, 2);
    EXPECT_EQ(r[0].reg, 2);
    EXPECT_EQ(r[0].reg_native, 42u);
    EXPECT_EQ(r[0].reg_interp, 41u);
    EXPECT_EQ(r[0].addr, 0x1A400u);
    EXPECT_EQ(r[0].ram_off, -1);
    EXPECT_EQ(candidate(kPlusOne).device_touch, 1u);
    EXPECT_EQ(candidate(kPlusOne).state, 0) << "no escape: not blacklisted";
    u64 calls = 0, divergences = 0;
    u32 captured = 0;
    overlay_shadow_stats(&calls, &divergences, &captured);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(divergences, 1u);
    EXPECT_EQ(captured, 0x1A400u);
    char detail[1024];
    overlay_shadow_detail_json(detail, sizeof detail);
    EXPECT_STREQ(detail,
                 "{\"captured\":1,\"addr\":\"0x0001A400\",\"regs\":[{\"r\":2,\"name\":\"v0\",\"native\":\"0x0000002A\","
                 "\"interp\":\"0x00000029\"}],\"hi\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{"
                 "\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");

    EXPECT_EQ(call(kPlusOne), 0) << "interpreted from now on";
    overlay_shadow_stats(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(overlay_in_shadow());
}

TEST_F(OverlayShadow, ThirtyTwoCleanPassesThenNativeAndTheFilterBypassesTheLimit) {
    init();
    cpu.ctx.gpr[7] = static_cast<u32>(interpreted_cycles());
    for (int i = 0; i < 32; ++i) ASSERT_EQ(call(kCounts), 1) << "pass " << i;
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(candidate(kCounts).diff_passes, 32u);
    EXPECT_EQ(candidate(kCounts).native_runs, 0u);
    const u64 before = clock_now();
    ASSERT_EQ(call(kCounts), 1);
    EXPECT_EQ(candidate(kCounts).native_runs, 1u) << "the 33rd call runs natively";
    EXPECT_EQ(clock_now() - before, cpu.ctx.gpr[7]);
    u64 calls = 0;
    overlay_shadow_stats(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 32u);

    ScopedEnv env;
    env.set("PSX_OVERLAY_DIFF", "1");
    env.set("PSX_OVERLAY_DIFF_ADDR", "0x1A500");
    overlay_loader_reset();
    overlay_runtime_init(cache.root().c_str(), "GAME", 0);
    for (int i = 0; i < 34; ++i) ASSERT_EQ(call(kCounts), 1);
    overlay_shadow_stats(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 34u) << "every call shadowed";
    EXPECT_EQ(candidate(kCounts).native_runs, 0u);
    EXPECT_EQ(call(kPlusOne), 1) << "outside the filter: runs natively";
    EXPECT_EQ(candidate(kPlusOne).native_runs, 1u);
}

TEST_F(OverlayShadow, OneCycleMoreIsKind15) {
    init();
    const u64 cycles = interpreted_cycles();
    cpu.ctx.gpr[7] = static_cast<u32>(cycles + 1);
    const u64 before = clock_now();
    ASSERT_EQ(call(kCounts), 1);
    EXPECT_EQ(clock_now() - before, cycles) << "the interpreter's cycles stand";
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, 15);
    EXPECT_EQ(r[0].cycle_native, static_cast<s64>(cycles + 1));
    EXPECT_EQ(r[0].cycle_interp, static_cast<s64>(cycles));
}

TEST_F(OverlayShadow, ExceptionInTheNativePassIsKind18AndBlacklisted) {
    init();
    cpu.ctx.gpr[7] = static_cast<u32>(interpreted_cycles(kSyscall));
    cpu.ctx.gpr[4] = 0x20;  // a system call the kernel would deliver
    ASSERT_EQ(call(kSyscall), 1);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, 18);
    EXPECT_EQ(candidate(kSyscall).state, 2);
    EXPECT_STREQ(overlay_last_message(), "blacklist shadow scheduler divergence 0x0001A600");
    EXPECT_EQ(bail_pending, 0) << "the unwinding flag is restored";
}

TEST_F(OverlayShadow, SeventeenthDivergenceOfOneAddressIsCountedNotRecorded) {
    init();
    for (int i = 0; i < 17; ++i) {
        if (i) candidate(kPlusOne).device_touch = 0;  // loaded by the first call
        ASSERT_EQ(call(kPlusOne), 1) << i;
    }
    u64 divergences = 0;
    overlay_shadow_stats(nullptr, &divergences, nullptr);
    EXPECT_EQ(divergences, 17u);
    EXPECT_EQ(records().size(), 16u);
    EXPECT_EQ(records().back().seq, 16u);
}

TEST_F(OverlayShadow, DiffModeOffRunsNatively) {
    init();
    overlay_set_diff_mode(false);
    cpu.ctx.gpr[2] = 1;
    ASSERT_EQ(call(kPlusOne), 1);
    EXPECT_EQ(cpu.ctx.gpr[2], 2u);
    u64 calls = 0;
    overlay_shadow_stats(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 0u);
}

u64 interior_gated() {
    u64 gated = 0;
    overlay_shadow_counters(nullptr, &gated, nullptr, nullptr);
    return gated;
}

// An entry inside a candidate's code (the continuation form lets the loader
// enter there) would qualify for a comparison but cannot be compared: it is
// refused and left to the interpreter, with nothing recorded.
TEST_F(OverlayShadow, InteriorEntryIsGatedInDiffMode) {
    init();
    const int saved_form = cps_code_form;
    cps_code_form = 1;
    cpu.ctx.gpr[2] = 1;
    const int ran = call(kPlusOne + 8);
    cps_code_form = saved_form;
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(interior_gated(), 1u);
    EXPECT_EQ(cpu.ctx.gpr[2], 1u) << "the native function did not run";
    EXPECT_TRUE(records().empty());
    u64 calls = 0;
    overlay_shadow_stats(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 0u);
}

// A call that qualifies while an interrupt is being delivered (the exception
// vector's code calls the function) is refused the same way; the same call
// outside the delivery is compared (and diverges: the native function adds 1).
struct VectorCall {
    int result = -1;
    bool in_exception = false;
};
VectorCall g_vector_call;

void vector_calls_plus_one(CpuContext* ctx, u32) {
    g_vector_call.in_exception = cpu_in_exception();
    ctx->gpr[31] = kReturn;
    ctx->pc = kPlusOne;
    g_vector_call.result = overlay_run_native(ctx, kPlusOne);
    ctx->pc = 0;
}

TEST_F(OverlayShadow, QualifyingCallDuringExceptionDeliveryIsGated) {
    init();
    psx_bios_image image{};
    image.image_id = "OPENBIOS";
    image.built_in = 1;
    CompiledModule vector{};
    vector.image = &image;
    vector.dispatch = vector_calls_plus_one;
    ASSERT_EQ(bios_backend_select(&vector), 1);
    g_vector_call = VectorCall{};
    cpu.ctx.cop0[CPU_COP0_SR] = 1u | (1u << 10);
    irq_set_mask(1u << IRQ_VBLANK);
    irq_set_stat(1u << IRQ_VBLANK);
    cpu.ctx.pc = kReturn;
    cpu_safe_point(&cpu.ctx);
    irq_set_stat(0);
    EXPECT_TRUE(g_vector_call.in_exception) << "the vector ran inside the delivery";
    EXPECT_EQ(g_vector_call.result, 0);
    EXPECT_EQ(interior_gated(), 1u);
    EXPECT_TRUE(records().empty());

    cpu.ctx.gpr[2] = 41;
    ASSERT_EQ(call(kPlusOne), 1);
    ASSERT_EQ(records().size(), 1u) << "outside a delivery the call is compared";
    EXPECT_EQ(interior_gated(), 1u);
}

// The overlays sample's compute(40) under diff mode: a clean comparison, and
// the machine ends as the interpreter leaves it.
TEST(OverlayShadowSample, ComputePassesTheComparison) {
    for (const char* cache : {OVERLAYS_CACHE_GCC, OVERLAYS_CACHE_TCC}) {
        u32 gpr[2][32];
        u64 cycles[2];
        for (int diff = 0; diff < 2; ++diff) {
            reset_machine();
            mem_configure_code_layout(0x80010000u, 0x1000, 0);
            overlay_loader_reset();
            std::ifstream f(OVERLAYS_IMAGE_A, std::ios::binary);
            const std::vector<u8> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            ASSERT_GT(image.size(), 0x40u);
            std::memcpy(mem_ram_base() + 0x100000, image.data(), image.size());
            overlay_runtime_init(cache, OVERLAYS_GAME_ID, 0);
            overlay_set_diff_mode(diff != 0);
            overlay_set_native_exec(diff != 0);
            u32 entry;
            std::memcpy(&entry, image.data() + 8, 4);  // the exports table's compute
            TestCpu cpu;
            cpu.ctx.gpr[4] = 40;
            cpu.ctx.gpr[29] = 0x801FFF00u;
            cpu.ctx.gpr[31] = 0;
            cpu.ctx.pc = entry;
            while (cpu.ctx.pc != 0)
                if (!cpu_dispatch_miss(&cpu.ctx, cpu.ctx.pc, 0)) break;
            std::memcpy(gpr[diff], cpu.ctx.gpr, sizeof gpr[diff]);
            cycles[diff] = clock_now();
            if (diff) {
                u64 calls = 0, divergences = 0;
                overlay_shadow_stats(&calls, &divergences, nullptr);
                EXPECT_EQ(calls, 1u) << cache;
                const OverlayDivergenceRecord* rec = nullptr;
                if (overlay_shadow_records(&rec))
                    ADD_FAILURE() << cache << " kind " << rec->kind << " index " << rec->index << " native 0x" << std::hex
                                  << rec->reg_native << " interp 0x" << rec->reg_interp << std::dec << " trace "
                                  << rec->trace_ops << "/" << rec->replay_ops << " tk " << rec->trace_kind;
                EXPECT_EQ(divergences, 0u) << cache;
                EXPECT_EQ(overlay_candidate(overlay_candidate_chain(entry & 0x1FFFFFFF))->diff_passes, 1u) << cache;
                EXPECT_EQ(overlay_loader_counters().native_runs, 0u) << cache;
            }
            overlay_loader_reset();
        }
        for (int r = 0; r < 32; ++r) EXPECT_EQ(gpr[1][r], gpr[0][r]) << cache << " register " << r;
        EXPECT_EQ(cycles[1], cycles[0]) << cache;
    }
}


// The sample's callback function calls back into the program twice. The
// kernel's call entry is played by a scripted BIOS module that runs the
// called code through the dispatch miss until control is back at the return
// address with the stack pointer it was entered with and answers a pc of 0
// then, as the dispatcher does; the continuation form lets the native pass re-enter the function
// after each call. The function returns to a caller that stores a word and
// ends: a native pass that ran on past the return address would replay one
// operation more than the interpreter pass recorded. The calls' interpreted
// code is charged in the native pass as in the interpreter pass, so the
// comparison is clean and both runs end alike.
void call_until_return(CpuContext* ctx, u32 pc, u32 return_pc) {
    const u32 entry_sp = ctx->gpr[29];
    ctx->pc = pc;
    for (int i = 0; i < 1000 && ctx->pc != 0; ++i) {
        if (!cpu_dispatch_miss(ctx, ctx->pc, return_pc)) break;
        if (ctx->pc == return_pc && ctx->gpr[29] == entry_sp) {
            ctx->pc = 0;
            return;
        }
    }
}

TEST(OverlayShadowSample, CallbackThroughTheKernelCallPassesTheComparison) {
    // The program's callback: counts its calls in memory, returns a0 + count.
    const u32 program_callback[] = {0x3C088001, 0x8D090400, 0x25290001, 0xAD090400, 0x00891021, 0x03E00008, 0};
    // The caller after the call: lui t0, 0x8001; sw zero, 0x408(t0); jr zero.
    const u32 caller_tail[] = {0x3C088001, 0xAD000408, 0x00000008, 0};
    constexpr u32 kCallerTail = 0x80010200u;
    psx_bios_image image{};
    image.image_id = "OPENBIOS";
    CompiledModule kernel{};
    kernel.image = &image;
    kernel.call = call_until_return;
    const int saved_form = cps_code_form;
    u32 gpr[2][32];
    u64 cycles[2];
    for (int diff = 0; diff < 2; ++diff) {
        reset_machine();
        mem_configure_code_layout(0x80010000u, 0x1000, 0);
        overlay_loader_reset();
        std::ifstream f(OVERLAYS_IMAGE_A, std::ios::binary);
        const std::vector<u8> ovl((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_GT(ovl.size(), 0x40u);
        std::memcpy(mem_ram_base() + 0x100000, ovl.data(), ovl.size());
        std::memcpy(mem_ram_base() + 0x10100, program_callback, sizeof program_callback);
        std::memcpy(mem_ram_base() + (kCallerTail & 0x1FFFFFu), caller_tail, sizeof caller_tail);
        overlay_runtime_init(OVERLAYS_CACHE_GCC, OVERLAYS_GAME_ID, 0);
        ASSERT_EQ(bios_backend_select(&kernel), 1);
        cps_code_form = 1;
        overlay_set_diff_mode(diff != 0);
        overlay_set_native_exec(diff != 0);
        u32 entry;
        std::memcpy(&entry, ovl.data() + 16, 4);  // the exports table's callback
        TestCpu cpu;
        cpu.ctx.gpr[4] = 0x80010100u;
        cpu.ctx.gpr[5] = 3;
        cpu.ctx.gpr[29] = 0x801FFF00u;
        cpu.ctx.gpr[31] = kCallerTail;
        cpu.ctx.pc = entry;
        for (int i = 0; i < 100 && cpu.ctx.pc != 0; ++i)
            if (!cpu_dispatch_miss(&cpu.ctx, cpu.ctx.pc, 0)) break;
        std::memcpy(gpr[diff], cpu.ctx.gpr, sizeof gpr[diff]);
        cycles[diff] = clock_now();
        if (diff) {
            u64 calls = 0, divergences = 0;
            overlay_shadow_stats(&calls, &divergences, nullptr);
            EXPECT_EQ(calls, 1u);
            const OverlayDivergenceRecord* rec = nullptr;
            if (overlay_shadow_records(&rec))
                ADD_FAILURE() << "kind " << rec->kind << " native " << rec->cycle_native << " interp "
                              << rec->cycle_interp << " trace " << rec->trace_ops << "/" << rec->replay_ops;
            EXPECT_EQ(divergences, 0u);
        }
        cps_code_form = saved_form;
        overlay_loader_reset();
        bios_backend_reset(nullptr);
    }
    EXPECT_EQ(gpr[1][2], gpr[0][2]) << "v0";
    for (int r = 0; r < 32; ++r) EXPECT_EQ(gpr[1][r], gpr[0][r]) << "register " << r;
    EXPECT_EQ(cycles[1], cycles[0]);
}

}  // namespace overlay_shadow_test
