// Kernel services as a program sees them, through the compiled BIOS: the test
// program ktest prints each result through printf (A(3Fh)); it runs
// side-loaded and booted from a disc whose SYSTEM.CNF names it. cardtest
// keeps a file on each memory card ("bu00:" and "bu10:") across two runs.
#include "e2e_machine.h"

#include "input/memcard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The lines every start of ktest prints once the kernel has handed it over.
const char* const kKernelLines =
    "ktest: printf -42 text beef Z     7|\n"
    "ktest: vblank events 10\n"
    "ktest: root counter events 3\n"
    "ktest: main switches to the worker\n"
    "ktest: worker step 1\n"
    "ktest: main switches to the worker\n"
    "ktest: worker step 2\n"
    "ktest: main switches to the worker\n"
    "ktest: worker step 3\n"
    "ktest: worker ran 3 steps\n"
    "ktest: pad status 00 id 41 buttons ffff\n";

TEST(BiosKernel, SideLoadedProgramUsesEventsCountersThreadsAndPads) {
    RunnerConfig c = e2e_config(KELVANE_KTEST_EXE, 200);
    c.pad = {{100, 0x4008}};  // cross and start from frame 100
    const BiosRun run = bios_run(c);
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_EQ(run.tty, std::string("\nKelvane OpenBIOS\n"
                                   "kernel: starting the side-loaded program at 80010000\n") +
                           kKernelLines +
                           "ktest: pad buttons bff7\n"
                           "ktest: done\n"
                           "kernel: the side-loaded program returned\n");
}

TEST(BiosKernel, DiscBootReadsSystemCnfAndStartsTheProgramItNames) {
    RunnerConfig c = e2e_config("", 300);
    c.disc = KELVANE_KTEST_DISC;
    c.pad = {{100, 0x4000}};
    const BiosRun run = bios_run(c);
    ASSERT_TRUE(run.result.ok) << run.result.error;
    EXPECT_EQ(run.tty, std::string("\nKelvane OpenBIOS\n"
                                   "BOOT = cdrom:\\KTST_000.01;1\n"
                                   "TCB = 4\n"
                                   "EVENT = 10\n"
                                   "STACK = 801fff00\n") +
                           kKernelLines +
                           "ktest: pad buttons bfff\n"
                           "ktest: read 2048 bytes from the disc: Kelvane test disc data file\n"
                           "ktest: done\n"
                           "kernel: system error 'B' 0x38c, halted\n");
}

std::vector<u8> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

TEST(BiosKernel, CardFileWrittenInOneRunIsReadInTheNext) {
    const std::filesystem::path dir =
        std::filesystem::path(KELVANE_BINARY_DIR) / "tests" / "bios_e2e_cards";
    std::filesystem::remove_all(dir);
    RunnerConfig c = e2e_config(KELVANE_CARDTEST_EXE, 300);
    c.memcard_dir = dir;

    const BiosRun first = bios_run(c);
    ASSERT_TRUE(first.result.ok) << first.result.error;
    EXPECT_NE(first.tty.find("cardtest: bu00:KVTEST wrote 8192, read 8192, same bytes\n"
                             "cardtest: bu10:KVSLOT2 wrote 128, read 128, same bytes\n"),
              std::string::npos)
        << first.tty;

    // The image on disk is a valid card whose directory names the file.
    const std::vector<u8> card = read_file(dir / "card1.mcd");
    ASSERT_EQ(card.size(), MEMCARD_SIZE);
    EXPECT_EQ(card[0], 'M');
    EXPECT_EQ(card[1], 'C');
    MemcardFileInfo info{};
    memcard_inspect_file((dir / "card1.mcd").string().c_str(), &info);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.used, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&card[0x80 + 0x0A])), "KVTEST");
    const std::vector<u8> card2 = read_file(dir / "card2.mcd");
    ASSERT_EQ(card2.size(), MEMCARD_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&card2[0x80 + 0x0A])), "KVSLOT2");

    c.frames = 100;
    const BiosRun second = bios_run(c);
    ASSERT_TRUE(second.result.ok) << second.result.error;
    EXPECT_NE(second.tty.find("cardtest: bu00:KVTEST holds 128 bytes: kelvane card test, block 1\n"
                              "cardtest: bu10:KVSLOT2 holds 128 bytes: second slot\n"),
              std::string::npos)
        << second.tty;
    std::filesystem::remove_all(dir);
}

}  // namespace
