// The kernel sample (guest/samples/kernel) booted from its disc by the
// kelvane-run program, with pad 1 holding START and CROSS and a fresh folder
// of memory cards: each family of kernel functions prints its results, and
// the TTY must read exactly as the console's kernel would have it (the C
// standard's results where the kernel's documented bugs are not copied).
// The samples' pad word program is side-loaded on its own.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kExpected[] = {
    "",
    "Kelvane OpenBIOS",
    "BOOT = cdrom:\\KRNL_000.01;1",
    "TCB = 4",
    "EVENT = 10",
    "STACK = 801fff00",
    // The 1995 kernel's date and flags, 2 MiB of RAM; SYSTEM.CNF's EVENT,
    // TCB and STACK; the exception handler at 0xC80.
    "system: GetSystemInfo 19951204 3 2048, GetConf 10 4 801fff00, C0 table entry 6 00000c80",
    // strtol: a "0x", "0b" or "o" prefix beats the base, no '+', a base
    // outside 2..36 is 10; atoi reads a leading 0 as octal; rand is the C
    // standard's generator.
    "numbers: strtol -26 0(stops at '+') 5 15(z) 1295 123, strtoul 4294967295",
    "numbers: atoi 8 16 -12, abs 5 7",
    "numbers: rand after srand(1) 16838 5758 10113 17515",
    // Null pointers give 0 (strcmp: -1 / +1 for one null); bytes compare
    // sign-extended (0x61 - (s8)0xE9 = 120).
    "strings: foobarbaz 9, strcpy to null 0, strlen(null) 0",
    "strings: strcmp -1 120 0, null 0 1 -1, strncmp 0 -1",
    "strings: strncpy pads 616200000023 cuts 61626323",
    "strings: strchr 2 3 5 -1, strpbrk 2 -1, strspn 4, strcspn 2",
    "strings: strstr 1 0 -1",
    // strtok works on the kernel's own copy: the source stays as it was.
    "strings: strtok a b c (end), source a,b,,c",
    "strings: toupper 41 41 31, tolower 7a c9",
    "memory: memmove aabcdf cdefef, memcmp -1 0 1, memchr 2 -1",
    "memory: memset n=0 gives 0, n=3 gives dst 1, memcpy to null 0, bcopy 1 4 gives src 1, bzero 0 0 3",
    "sort: qsort -7 0 3 19 19 42 88, bsearch 42 at 5, 4 at -1",
    "sort: records aaa bbb ccc",
    "heap: malloc(10) 4-aligned inside the heap",
    "heap: three blocks of 0x400 fit, a fourth does not fit; freed, 0xc00 fits",
    "heap: calloc 16 of 16 words zero, realloc kept abcdefghi, realloc(0, 8) allocates, realloc(p, 0) 0",
    "setjmp: first 0, after longjmp(5) 5, after longjmp(0) 0",
    "FlushCache: the routine returns 5, rewritten 9",
    // A handler event is called from the interrupt and never becomes ready.
    "events: root counter 2 called its handler 5 times and more, TestEvent 0",
    "events: own class while disabled 0, delivered 1 then 0, undelivered 0, WaitEvent 1, disabled 0, "
    "CloseEvent 1",
    "threads: OpenTh ff000001",
    "threads: worker step 1",
    "threads: back in main, ChangeTh 1",
    "threads: worker step 2",
    "threads: back in main, ChangeTh 1",
    "threads: CloseTh 1",
    // The element's VBlank count against timer 1 counting scan lines.
    "chain: 10 VBlanks counted while the scan-line counter ran 10 frames",
    "chain: after SysDeqIntRP the count stays 10",
    // With counter 3's clear flag off the kernel leaves VBlank pending and
    // runs the hook once per VBlank; the hook acknowledges it.
    "exit hook: ChangeClearRCnt(3, 0) gave 1, the hook ran 5 times in 5 VBlanks",
    "gpu: GPU_cw(e1000123) sets GPUSTAT's low bits to 123",
    "gpu: gpu_send_dma gives 1f801810, GPU_sync 0, the 16x2 image at 640,256 reads back unchanged",
    "gpu: GPU_dw's 4x4 image at 640,260 reads back unchanged",
    // START and CROSS held: the button bytes (active low) f7 bf; PAD_dr
    // swaps them and reports the missing pad 2 as ffff.
    "pads: InitPAD2 pad 1 status 00 id 41 buttons f7 bf, pad 2 status ff",
    "pads: PAD_init2 2 (another type 0), PAD_dr fffff7bf, stored fffff7bf",
    // PrintInstalledDevices: "\t%s:\t%s" per device, the tabs expanded to
    // the next multiple of 8.
    "        tty:    CONSOLE",
    "        cdrom:  CD-ROM",
    "        bu:     MEMORY CARD",
    "cards: format 1, created 2 files, wrote 128 bytes",
    "cards: BESLES-00001AAA 8192 bytes, state 50",
    "cards: BESLES-00002BBB 16384 bytes, state 50",
    "cards: end of the list",
    "cards: rename 1, erase 1, erase again 0 (errno 2)",
    "cards: BESLES-00001ZZZ 8192 bytes, state 50",
    "cards: end of the list",
    // Find mode 1 lists the deleted file (state class a0); undelete brings
    // it back.
    "cards: BESLES-00002BBB 16384 bytes, state a0",
    "cards: end of the list",
    "cards: undelete 1",
    "cards: BESLES-00001ZZZ 8192 bytes, state 50",
    "cards: BESLES-00002BBB 16384 bytes, state 50",
    "cards: end of the list",
    "cards: BESLES-00001ZZZ holds 128 bytes: saved on the card",
    "cards: _card_info 1 (done 1), _card_load 1 (done 1), _card_read 1 (done 1): MC, _card_status 01",
    "cdrom: lseek 4096, read 2048: sector 2; lseek back 0: sector 0; past the end 0",
    "cdrom: cd 1, INNER.TXT there: inner file",
    "cdrom: CdGetLbn found, CdAsyncSeekL 1 (done 1), CdAsyncReadSector 1 (done 1): sector 1; CdAsyncGetStatus 1 "
    "(motor on); CdReadSector 1: sector 2",
    "exec: LoadTest 80180000, Load 1, pc0 80180000",
    "child: started with 5 6",
    "exec: Exec returned 1",
    "kernel: system error 'B' 0x123, halted",
};

// The guest's TTY in the program's output: the lines after "tty: ".
std::vector<std::string> tty_lines_of(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("tty: ", 0) == 0) lines.push_back(line.substr(5));
    return lines;
}

TEST(BiosSample, EveryKernelFamilyGivesTheConsolesResults) {
    const std::filesystem::path cards = std::filesystem::path(KELVANE_BINARY_DIR) / "tests" / "bios_sample_cards";
    std::filesystem::remove_all(cards);
    std::filesystem::create_directories(cards);
    // kelvane-run carries the demo's compiled game; a program the kernel
    // loads by DMA over the demo's addresses does not yet invalidate those
    // compiled functions, so the sample runs interpreted (the BIOS stays
    // compiled).
    ProcessOptions options;
    options.set_env = {"PSX_FORCE_INTERP=1"};
    options.merge_stderr = true;
    const ProcessResult run = process_run({KELVANE_RUN_PROGRAM, "--disc", KELVANE_KERNEL_SAMPLE_DISC, "--frames", "400",
                                           "--pad", "1:start,cross", "--memcard-dir", cards.string()},
                                          options);
    std::filesystem::remove_all(cards);
    ASSERT_TRUE(run.started) << run.error;

    // The sample ends in SystemError, which the program reports as a halted
    // guest (status 1) at the frame it happened, well before the last frame.
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_NE(run.out.find("kelvane-run: the guest halted in a BIOS system error at frame "), std::string::npos)
        << run.out;
    // No call reached an entry that only logs itself.
    EXPECT_EQ(run.out.find("kernel: no function at"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("kernel: stub, nothing done"), std::string::npos) << run.out;
    EXPECT_EQ(tty_lines_of(run.out), std::vector<std::string>(std::begin(kExpected), std::end(kExpected)));
}

// The older pad interface as its programs use it (guest/samples/kernel/
// pad_word.c, side-loaded): PAD_init2 from the boot's critical section, then
// a wait for the button word without a call of PAD_dr, which only the VBlank
// element's store can end; PAD_init2 with no word address; PAD_dr called by
// the program. Compiled and interpreted, with no buttons held (both halves
// ffff) and with START and CROSS held (pad 1's active-low bytes f7 bf,
// swapped; pad 2 missing).
struct PadWordCase {
    const char* name;
    bool interpreted;
    const char* pad;  // --pad's value, or nullptr
    const char* word;
};

TEST(BiosSample, PadInit2StoresTheButtonWordEveryFrameForAProgramThatOnlyWaits) {
    const PadWordCase cases[] = {
        {"compiled, no buttons", false, nullptr, "ffffffff"},
        {"interpreted, no buttons", true, nullptr, "ffffffff"},
        {"compiled, start and cross", false, "0:start,cross", "fffff7bf"},
        {"interpreted, start and cross", true, "0:start,cross", "fffff7bf"},
    };
    for (const PadWordCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        if (c.interpreted) options.set_env = {"PSX_FORCE_INTERP=1"};
        else options.unset_env = {"PSX_FORCE_INTERP"};
        options.merge_stderr = true;
        std::vector<std::string> args = {KELVANE_RUN_PROGRAM, "--exe", KELVANE_PAD_WORD_EXE, "--frames", "300"};
        if (c.pad) args.insert(args.end(), {"--pad", c.pad});
        const ProcessResult run = process_run(args, options);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exit_status, 1) << run.out;
        const std::string w = c.word;
        const std::vector<std::string> expected = {
            "pad word: PAD_init2 2 in the critical section, interrupts on, word " + w + " within 2 frames",
            "pad word: cleared, word " + w + " again within 2 frames",
            "pad word: no word address, after 3 frames address 0 holds 12345678, the old word 00000000",
            "pad word: PAD_dr " + w + ", word " + w,
            "kernel: system error 'B' 0x1e, halted",
        };
        std::vector<std::string> tty = tty_lines_of(run.out);
        const auto first = std::find_if(tty.begin(), tty.end(),
                                        [](const std::string& l) { return l.rfind("pad word: ", 0) == 0; });
        tty.erase(tty.begin(), first);
        EXPECT_EQ(tty, expected) << run.out;
    }
}

}  // namespace
