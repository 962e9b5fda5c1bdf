// Overlays loaded by CD-ROM DMA over code that has run compiled: cdovl, in
// game form, reads one over a function of its own and one over a function of
// the compiled kernel whose bless verdict stands; each call afterwards runs
// the new bytes, interpreted, not the compiled code they replaced.
#include <gtest/gtest.h>

#include "cdovl.h"
#include "compiled/game_module.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "runner.h"

namespace {

TEST(CdOverlay, CalledCodeIsTheCodeTheDiscBroughtIn) {
    ASSERT_NE(game_module_tables(), nullptr) << "cdovl's game module is linked in";
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.exe = CDOVL_EXE;
    c.disc = CDOVL_DISC;
    c.frames = 40;
    const RunnerResult run = runner_run(c);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_TRUE(mem_has_text_image()) << "cdovl runs compiled";
    const CdovlResults& r = *reinterpret_cast<const CdovlResults*>(mem_ram_base() + (CDOVL_RESULTS_ADDR & 0x1FFFFFu));
    ASSERT_EQ(r.magic, CDOVL_MAGIC);
    ASSERT_EQ(r.done, 1u);
    EXPECT_EQ(r.slot_before, 2 * CDOVL_SLOT_OLD);
    EXPECT_EQ(r.slot_read, 2048u);
    EXPECT_EQ(r.slot_after, CDOVL_SLOT_NEW) << "the game function the overlay replaced";
    EXPECT_EQ(r.kernel_read, 2048u);
    EXPECT_EQ(r.kernel_after, CDOVL_KERNEL_NEW) << "the kernel function at 0x" << std::hex << r.kernel_address;
    mem_clear_text_image();
}

}  // namespace
