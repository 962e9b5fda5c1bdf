// The compiled BIOS boots on the runtime through the runner's machine set-up:
// reset, kernel and shell, then a program side-loaded at the shell entry runs
// under the kernel (its code interpreted, the BIOS compiled).
#include "e2e_machine.h"

#include "compiled/runtime_cells.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "hello.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BiosBoot, SideLoadedHelloRunsUnderTheCompiledKernel) {
    const u64 interpreted_before = interp_counters.instructions;
    const BiosRun run = bios_run(e2e_config(KELVANE_HELLO_EXE, 20));
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_EQ(run.result.frames, 20u);
    EXPECT_EQ(bios_backend_selected()->image->image_id, std::string("OPENBIOS"));

    HelloResults r;
    std::memcpy(&r, mem_ram_base() + (HELLO_RESULTS_ADDR & 0x1FFFFFu), sizeof r);
    EXPECT_EQ(r.magic, HELLO_MAGIC);
    EXPECT_EQ(r.failures, 0u);
    EXPECT_EQ(r.done, 1u);
    EXPECT_STREQ(r.text, "hello, hello");

    EXPECT_EQ(run.tty,
              "\nKelvane OpenBIOS\n"
              "kernel: starting the side-loaded program at 80010000\n"
              "kernel: the side-loaded program returned\n");
    // The program ran in the interpreter; the BIOS ran compiled.
    EXPECT_GT(interp_counters.instructions - interpreted_before, 1000u);
    EXPECT_GT(static_hits, 1000u);
}

TEST(BiosBoot, WithoutAProgramOrDiscTheKernelReportsTheMissingBootFile) {
    const BiosRun run = bios_run(e2e_config("", 120));
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_NE(run.tty.find("kernel: cannot load cdrom:PSX.EXE;1"), std::string::npos) << run.tty;
}

TEST(BiosBoot, TwoRunsOfTheSameProgramAreIdentical) {
    const BiosRun a = bios_run(e2e_config(KELVANE_HELLO_EXE, 5));
    const BiosRun b = bios_run(e2e_config(KELVANE_HELLO_EXE, 5));
    EXPECT_EQ(a.result.cycles, b.result.cycles);
    EXPECT_EQ(a.tty, b.tty);
    EXPECT_EQ(a.ram_hash, b.ram_hash);
}

}  // namespace
