// The OpenBIOS module as the generator built it from our ROM: its image
// record, its kernel tables, and a run in which no ROM or kernel code falls
// back to the interpreter (every entry the kernel reaches through a
// table or a register was seeded).
#include "e2e_machine.h"

#include "compiled/kernel_bless.h"
#include "core/interp/dispatch_miss.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

extern "C" const CompiledModule openbios_module;

namespace {

TEST(BiosModule, RecordDescribesTheInstalledRom) {
    ASSERT_TRUE(runner_run(e2e_config("", 1)).ok);
    EXPECT_EQ(bios_backend_first_builtin(), &openbios_module);
    const psx_bios_image& img = *openbios_module.image;
    EXPECT_STREQ(img.image_id, "OPENBIOS");
    EXPECT_EQ(img.built_in, 1u);
    EXPECT_EQ(img.size, 0x80000u);
    EXPECT_EQ(img.kbless_ram_lo, 0x500u);
    EXPECT_EQ(img.kbless_ram_hi, 0x4BA0u);
    EXPECT_EQ(img.kbless_rom_off, 0x1E4D4u);
    EXPECT_EQ(img.shell_entry_phys, 0x30000u);
    EXPECT_EQ(img.deliver_event_ret, 0u);
    EXPECT_EQ(img.image_wordsum, mem_bios_word_sum());

    ASSERT_EQ(openbios_module.patch_range_count, 2u);
    EXPECT_EQ(openbios_module.patch_ranges[0].start, 0xC80u);
    EXPECT_EQ(openbios_module.patch_ranges[0].end, 0xCB8u);
    EXPECT_EQ(openbios_module.patch_ranges[1].start, 0xCF0u);
    EXPECT_EQ(openbios_module.patch_ranges[1].end, 0xD10u);
    // The dispatchers and the exception handler are compiled kernel entries.
    std::set<u32> entries;
    for (u32 i = 0; i < openbios_module.kernel_entry_count; ++i)
        entries.insert(openbios_module.kernel_entries[i].entry);
    for (u32 e : {0x500u, 0x528u, 0x550u, 0xC80u}) EXPECT_TRUE(entries.count(e)) << std::hex << e;
}

std::set<u32>& bios_misses() {
    static std::set<u32> pcs;
    return pcs;
}

// Notes misses at ROM and kernel addresses, then runs the real fallback
// chain. (The shell window lies inside the title's game region: without a
// game text image registered, the dispatcher hands it to the miss path, which
// belongs to the game module.)
int note_miss(CpuContext* ctx, u32 pc, u32 return_pc) {
    const u32 phys = pc & 0x1FFFFFFFu;
    const bool rom = phys >= 0x1FC00000u && phys < 0x1FC80000u;
    const bool kernel = phys >= 0x500u && phys < 0x4BA0u;
    if (rom || kernel) bios_misses().insert(pc);
    cpu_dispatch_miss_set_test_hook(nullptr);
    const int r = cpu_dispatch_miss(ctx, pc, return_pc);
    cpu_dispatch_miss_set_test_hook(note_miss);
    return r;
}

// The kernel test disc and the kernel sample's disc (every family of kernel
// functions, with the program's own callbacks called from kernel code).
TEST(BiosModule, BiosCodeNeverFallsBackToTheInterpreter) {
    struct Run {
        const char* disc;
        u16 pad;
        const char* last_line;
    };
    const Run runs[] = {{KELVANE_KTEST_DISC, 0x0001, "ktest: done\n"},
                        {KELVANE_KERNEL_SAMPLE_DISC, 0x4008, "kernel: system error 'B' 0x123, halted\n"}};
    for (const Run& r : runs) {
        bios_misses().clear();
        cpu_dispatch_miss_set_test_hook(note_miss);
        RunnerConfig c = e2e_config("", 300);
        c.disc = r.disc;
        c.pad = {{1, r.pad}};
        const BiosRun run = bios_run(c);
        cpu_dispatch_miss_set_test_hook(nullptr);
        ASSERT_TRUE(run.result.ok) << run.result.error;
        EXPECT_NE(run.tty.find(r.last_line), std::string::npos) << run.tty;
        std::string missed;
        for (u32 pc : bios_misses()) {
            char text[16];
            std::snprintf(text, sizeof text, " %08X", pc);
            missed += text;
        }
        EXPECT_TRUE(bios_misses().empty()) << r.disc << ": interpreted BIOS entries:" << missed;
    }
}

}  // namespace
