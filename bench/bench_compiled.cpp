// Generated code on the compiled test ROM: host instructions per guest
// instruction of the kernel's compute loop (no I/O; precision geometry off,
// and for comparison live and live in CPU mode),
// counted with the CPU's instruction counter, and BIOS dispatcher passes per
// second. Where the counter is not available (containers), count with
//   valgrind --tool=callgrind --toggle-collect=func_00000800 bench compiled/compute_loop
// and divide the collected instructions by the guest instructions printed.
#include "bench.h"

#include "kelvane/abi.h"
#include "compiled/kernel_bless.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "core/pgxp/pgxp.h"
#include "modules/bios_backend.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

extern "C" {
extern const CompiledModule testrom_module;
void func_00000800(CpuContext* ctx);
}

namespace {

// Host instructions retired in user space while fn runs; -1 when the counter
// is not available.
template <typename Fn>
long long count_instructions(Fn fn) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) {
        fn();
        return -1;
    }
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    fn();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long n = -1;
    if (read(fd, &n, sizeof n) != sizeof n) n = -1;
    close(fd);
    return n;
}

// The test ROM's image is not needed: the kernel blob is copied from the
// module's own ROM bytes once the tests' fixture image is loaded.
bool prepare(CpuContext* ctx) {
    clock_reset_all();
    mem_reset();
    cpu_icache_init();
    compiled_cells_reset();
    bios_backend_reset(nullptr);
    if (!bios_backend_select(&testrom_module)) return false;
    const std::string rom = std::string(KELVANE_BINARY_DIR_BENCH) + "/guest/testrom/guest_testrom.bin";
    if (FILE* f = std::fopen(rom.c_str(), "rb")) {
        std::fclose(f);
        mem_load_bios(rom.c_str());
    } else {
        return false;
    }
    const psx_bios_image& img = *testrom_module.image;
    std::memcpy(mem_ram_base() + img.kbless_ram_lo, mem_rom_base() + img.kbless_rom_off,
                img.kbless_ram_hi - img.kbless_ram_lo);
    cpu_context_init(ctx);
    ctx->gpr[29] = 0x801FFF00u;
    return true;
}

// What the runs on the test ROM leave behind, back to power-on: the entry
// traces remember the last stack pointer, the bus the test ROM image.
void finish() {
    game_entry_reset();
    bios_backend_reset(nullptr);
    mem_reset();
}

// The compute loop with the precision shadow in one of three states.
enum class Shadow { Off, Live, LiveCpuMode };

void compute_loop(const char* name, Shadow shadow) {
    CpuContext ctx{};
    if (!prepare(&ctx)) {
        std::printf("%s: test ROM image not found\n", name);
        return;
    }
    pgxp_module_reset();
    if (shadow != Shadow::Off) pgxp_alloc_shadow(1);
    pgxp_set_cpu_mode(shadow == Shadow::LiveCpuMode);
    constexpr u32 kIterations = 200000;
    auto run = [&] {
        ctx.gpr[4] = kIterations;
        ctx.gpr[31] = 0x80012340u;
        func_00000800(&ctx);
    };
    run();  // fills the instruction cache lines
    const double t0 = bench::now_seconds();
    const long long host = count_instructions(run);
    const double t1 = bench::now_seconds();
    const double guest = 7.0 * kIterations + 3.0;  // loop body with its delay slot, entry and return
    if (host >= 0)
        bench::report("host instructions per guest instruction", static_cast<double>(host) / guest, "insn");
    else
        bench::report("host instructions per guest instruction (counter unavailable)", 0, "insn");
    bench::report("guest instructions per second", guest / (t1 - t0), "insn/s");
    bench::report("guest instructions run in func_00000800 (both runs)", 2 * guest, "insn");
    bench::keep(ctx.gpr[2]);
    pgxp_module_reset();
    finish();
}

BENCHMARK_FN("compiled/compute_loop") { compute_loop("compiled/compute_loop", Shadow::Off); }
// With the shadow live every instruction's hook runs; in CPU mode the scalar
// track as well.
BENCHMARK_FN("compiled/pgxp_compute_loop_live") { compute_loop("compiled/pgxp_compute_loop_live", Shadow::Live); }
BENCHMARK_FN("compiled/pgxp_compute_loop_cpu") {
    compute_loop("compiled/pgxp_compute_loop_cpu", Shadow::LiveCpuMode);
}

BENCHMARK_FN("compiled/dispatcher_passes") {
    CpuContext ctx{};
    if (!prepare(&ctx)) {
        std::printf("compiled/dispatcher_passes: test ROM image not found\n");
        return;
    }
    constexpr u32 kCalls = 200000;
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < kCalls; ++i) {
        ctx.gpr[31] = 0x80012340u;
        ctx.gpr[9] = i;
        testrom_module.call(&ctx, 0x70C, 0x80012340u);  // the B0h handler: one pass each
    }
    const double t1 = bench::now_seconds();
    bench::report("dispatcher passes per second", kCalls / (t1 - t0), "pass/s");
    bench::keep(ctx.gpr[2]);
    finish();
}

}  // namespace
