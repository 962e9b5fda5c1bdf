// The kernel bless check against a small module of its own, and the BIOS ROM
// image load.
#include "compiled/kernel_bless.h"
#include "core/memory/bus.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Window [0x500, 0x600) from ROM offset 0x1000; two functions.
const psx_bios_image kImage = {0x500, 0x600, 0x1000, 0, 0, 0x80000, 0, 0, "", "BLESSTEST", 1};
// The first two entries share the range [0x500, 0x540), so one changed byte there takes the
// blessing from both; the third has [0x540, 0x580) to itself. The window's last 0x80 bytes belong
// to no entry.
const KernelEntry kEntries[] = {{0x500, 0x500, 0x540}, {0x520, 0x500, 0x540}, {0x540, 0x540, 0x580}};
const KernelPatchRange kPatches[] = {{0x510, 0x518}};
const CompiledModule kModule = {&kImage, nullptr, nullptr, kEntries, 3, kPatches, 1};

class KernelBless : public ::testing::Test {
protected:
    // The module is selected before the bless state is reset, so the first check of a test
    // configures itself from kModule. The ROM pattern i * 7 + 1 gives 256 distinct bytes, and
    // copying it to RAM makes the functions start out intact.
    void SetUp() override {
        bios_backend_reset(nullptr);
        ASSERT_EQ(bios_backend_select(&kModule), 1);
        mem_kernel_bless_reset();
        for (u32 i = 0; i < 0x100; ++i) mem_rom_base()[0x1000 + i] = static_cast<u8>(i * 7 + 1);
        std::memcpy(mem_ram_base() + 0x500, mem_rom_base() + 0x1000, 0x100);
    }
    void TearDown() override {
        // The environment outlives a test, so a switch left at "0" would unbless the entries in
        // later ones.
        unsetenv("PSX_KERNEL_BLESS");
        mem_kernel_bless_reset();
        bios_backend_reset(nullptr);
    }
    // Writes through this pointer bypass the bus and leave kept verdicts standing. A test that
    // changes bytes after a check has to drop the verdicts itself.
    u8* ram(u32 a) { return mem_ram_base() + a; }
};

// Verdicts are kept per entry, not per range: 0x500 and 0x520 cover the same bytes yet cost a
// fresh check each. The three addresses that are no entry add nothing to fresh_checks.
TEST_F(KernelBless, UnchangedEntriesAreBlessedOthersAreNot) {
    EXPECT_EQ(mem_kernel_blessed(0x500), 1);
    EXPECT_EQ(mem_kernel_blessed(0x520), 1);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
    EXPECT_EQ(mem_kernel_blessed(0x504), 0);  // inside a function, not an entry
    EXPECT_EQ(mem_kernel_blessed(0x600), 0);  // outside the window
    EXPECT_EQ(mem_kernel_blessed(0x4F0), 0);
    KernelBlessStats s;
    mem_kernel_bless_stats(&s);
    EXPECT_EQ(s.entry_count, 3u);
    EXPECT_EQ(s.verdicts_blessed, 3u);
    EXPECT_EQ(s.fresh_checks, 3u);
    EXPECT_EQ(mem_kernel_blessed(0x500), 1);
    mem_kernel_bless_stats(&s);
    EXPECT_EQ(s.fresh_checks, 3u);  // answered from the cache
    EXPECT_EQ(s.blessed_answers, 4u);
}

TEST_F(KernelBless, PatchRangesAreSkippedOtherChangesUnbless) {
    *ram(0x512) ^= 0xFF;  // inside the patch range
    EXPECT_EQ(mem_kernel_blessed(0x500), 1);
    *ram(0x530) ^= 0xFF;  // elsewhere in the same function
    // The check above left a blessed verdict for 0x500, which would hide the raw write to 0x530.
    mem_kernel_verdicts_clear();
    EXPECT_EQ(mem_kernel_blessed(0x500), 0);
    EXPECT_EQ(mem_kernel_blessed(0x520), 0);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);  // the other function is intact
}

// An unblessed verdict is kept just like a blessed one, so putting the byte back changes nothing
// until the verdict is dropped.
TEST_F(KernelBless, RestoredBytesCountOnlyAfterTheVerdictIsForgotten) {
    *ram(0x548) ^= 0xFF;
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    *ram(0x548) ^= 0xFF;
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    mem_kernel_bless_invalidate(0x700, 0x10);  // outside the window: nothing forgotten
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    // 0x5FF is the window's last byte and lies in no entry's range, yet it drops the verdict of
    // 0x540: the overlap is tested against the window, not the function.
    mem_kernel_bless_invalidate(0x5FF, 1);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
    KernelBlessStats s;
    mem_kernel_bless_stats(&s);
    EXPECT_EQ(s.forgotten, 1u);
    // A range that would wrap past 0xFFFFFFFF is saturated, not wrapped.
    mem_kernel_bless_invalidate(0xFFFFFF00u, 0x1000);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
}

// Only a range that overlaps the window [0x500, 0x600) forgets the verdicts.
TEST_F(KernelBless, InvalidationNeedsARangeOverlappingTheWindow) {
    // The ends are exclusive: 0x4FF+1 stops at 0x500 and misses the window, while 0x4FF+2 reaches
    // its first byte. A zero length forgets nothing, even inside the window.
    const struct {
        u32 address, length;
        bool forgets;
    } cases[] = {{0x4FF, 1, false}, {0x4FF, 2, true}, {0x500, 1, true}, {0x5FF, 1, true},
                 {0x600, 1, false}, {0x540, 0, false}, {0x400, 0x300, true}, {0x0, 0x500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << "+" << c.length);
        // The reset also zeroes the counters, so each case can expect its own 0 or 1.
        mem_kernel_bless_reset();
        ASSERT_EQ(mem_kernel_blessed(0x540), 1);
        mem_kernel_bless_invalidate(c.address, c.length);
        KernelBlessStats s;
        mem_kernel_bless_stats(&s);
        EXPECT_EQ(s.forgotten, c.forgets ? 1u : 0u);
        EXPECT_EQ(s.verdicts_blessed, c.forgets ? 0u : 1u);
    }
}

// A guest store through the memory bus forgets the verdicts, so a changed
// kernel function stops being blessed at once; storing the old bytes back
// blesses it again at the next check.
TEST_F(KernelBless, GuestStoresInvalidateTheVerdicts) {
    u32 old;
    std::memcpy(&old, ram(0x548), 4);
    ASSERT_EQ(mem_kernel_blessed(0x540), 1);
    mem_write32(0x548, old ^ 0x01000000u);
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    EXPECT_EQ(mem_kernel_blessed(0x500), 1) << "the other function is unchanged";
    // The KSEG0 address reaches the same RAM word as 0x548, and a store through it drops the
    // verdict too.
    mem_write32(0x80000548u, old);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
}

TEST_F(KernelBless, SwitchedOffEverythingIsUnblessed) {
    // Set before the first check, with RAM still equal to ROM, so the 0 below comes from the
    // switch alone.
    setenv("PSX_KERNEL_BLESS", "0", 1);
    EXPECT_EQ(mem_kernel_blessed(0x500), 0);
}

TEST_F(KernelBless, PatchEndsAreKnownOnlyOnceConfigured) {
    EXPECT_EQ(mem_is_kernel_patch_end(0x518), 0);
    // Called for its side effect: the first check reads the module's patch ranges, which selecting
    // the module and resetting had not done.
    mem_kernel_blessed(0x500);
    EXPECT_EQ(mem_is_kernel_patch_end(0x518), 1);
    EXPECT_EQ(mem_is_kernel_patch_end(0x510), 0);
}

// Calls the comparison directly with ranges of its own instead of the module's. Bytes 0x509 and
// 0x525 fall into the first two ranges and are passed over; the third starts beyond the function's
// end at 0x540 and adds no skip. Byte 0x531 lies just past [0x520, 0x530), so it counts as a
// change. An empty function range compares as unchanged, and the skip counter may be null.
TEST_F(KernelBless, ChangedWalksThePatchRangesInOrder) {
    const KernelPatchRange ranges[] = {{0x508, 0x50C}, {0x520, 0x530}, {0x600, 0x610}};
    u64 skips = 0;
    *ram(0x509) ^= 1;
    *ram(0x525) ^= 1;
    EXPECT_EQ(mem_kernel_entry_changed(ranges, 3, mem_ram_base(), mem_rom_base(), 0x500, 0x1000, 0x500, 0x540, &skips),
              0);
    EXPECT_EQ(skips, 2u);
    *ram(0x531) ^= 1;
    EXPECT_EQ(mem_kernel_entry_changed(ranges, 3, mem_ram_base(), mem_rom_base(), 0x500, 0x1000, 0x500, 0x540, nullptr),
              1);
    EXPECT_EQ(mem_kernel_entry_changed(ranges, 3, mem_ram_base(), mem_rom_base(), 0x500, 0x1000, 0x540, 0x540, nullptr),
              0);
}

// The window is 0x4BA0 - 0x500 = 0x46A0 bytes long; from ROM offset 0x7F000 it would end at
// 0x836A0, past the 0x80000-byte ROM.
const psx_bios_image kWideImage = {0x500, 0x4BA0, 0x7F000, 0, 0, 0x80000, 0, 0, "", "WIDE", 1};
const CompiledModule kWideModule = {&kWideImage, nullptr, nullptr, kEntries, 3, nullptr, 0};

TEST_F(KernelBless, WindowBeyondTheRomIsFatal) {
    bios_backend_select(&kWideModule);
    // Without this reset the next check could go on using the configuration of the module selected
    // before.
    mem_kernel_bless_reset();
    // The death test runs the call in a child process, so the exit does not end the test run and
    // TearDown still follows.
    EXPECT_EXIT(mem_kernel_blessed(0x500), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7F000,\\+0x46A0\\) exceeds the 524288-byte ROM");
}

std::string write_file(const char* name, size_t size, u8 fill) {
    const auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream f(path, std::ios::binary);
    std::vector<char> bytes(size, static_cast<char>(fill));
    // Marks the first byte past the ROM size with a value unlike the fill, so a loader that summed
    // beyond 0x80000 bytes would give a different result.
    if (size >= 0x80004) bytes[0x80000] = 0x55;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(BiosRom, LoadsExactAndLongerImagesAndSumsTheWords) {
    const std::string exact = write_file("kv_bios_exact.bin", 0x80000, 1);
    mem_load_bios(exact.c_str());
    EXPECT_EQ(mem_rom_base()[0x7FFFF], 1);
    // 0x80000 bytes are 0x20000 words of 0x01010101 each; the product wraps at 32 bits to
    // 0x02020000.
    EXPECT_EQ(mem_bios_word_sum(), 0x01010101u * 0x20000u);
    const std::string longer = write_file("kv_bios_long.bin", 0x100000, 2);
    mem_load_bios(longer.c_str());
    // The second load has replaced the first up to the last ROM byte, and the sum below covers the
    // new image alone.
    EXPECT_EQ(mem_rom_base()[0x7FFFF], 2);
    EXPECT_EQ(mem_bios_word_sum(), 0x02020202u * 0x20000u);
    std::filesystem::remove(exact);
    std::filesystem::remove(longer);
}

TEST(BiosRom, ShortOrMissingImageIsFatal) {
    // One byte short of the ROM size, the closest length that must be refused.
    const std::string short_file = write_file("kv_bios_short.bin", 0x7FFFF, 1);
    EXPECT_EXIT(mem_load_bios(short_file.c_str()), ::testing::ExitedWithCode(1),
                "FATAL: BIOS file .*kv_bios_short.bin is 524287 bytes \\(expected 524288\\)");
    std::filesystem::remove(short_file);
    EXPECT_EXIT(mem_load_bios("/nonexistent/kv_bios.bin"), ::testing::ExitedWithCode(1),
                "FATAL: cannot open BIOS file: /nonexistent/kv_bios.bin");
}

}  // namespace
