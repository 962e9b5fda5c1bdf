/*
 * Tests the guest memory bus from address decoding to the side effects of a store. One group
 * checks which region answers an address and what happens to stores that are dropped, guarded,
 * isolated or wrapped. A second records the steps of a store through the trace hook and compares
 * their order. A third runs the same store along several routes (untraced, traced, and from
 * compiled code) and requires the same machine state afterwards. The bus, its hooks and its
 * counters are global, so the tests reset the machine between runs and take counter baselines just
 * before the store under test.
 */
#include "compiled/runtime_cells.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/interp/exec_maps.h"
#include "core/interp/game_entry.h"
#include "core/interp/lockstep.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/memory/tty.h"
#include "core/test_machine.h"
#include "kelvane/abi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// A guest store of compiled code, through the context (ram_store_probe.c).
extern "C" void probe_kv_store(CpuContext* ctx, u32 address, u32 value, u32 width);

namespace bus_test {
namespace {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { reset_machine(); }
    void TearDown() override { reset_machine(); }
};

// Narrow reads come back zero-extended, so one u32 expectation serves all widths. A width other
// than 4 or 2 is read as a byte.
u32 read(u32 address, u32 width) {
    switch (width) {
        case 4: return mem_read32(address);
        case 2: return mem_read16(address);
        default: return mem_read8(address);
    }
}

// Fills the ROM through its base pointer, since the bus drops stores to it. Byte i is i * 7 + 1
// modulo 256, so the first four are 01, 08, 0F and 16, which read as the little-endian word
// 0x160F0801.
void fill_rom() {
    for (u32 i = 0; i < MEM_ROM_SIZE; ++i) mem_rom_base()[i] = static_cast<u8>(i * 7 + 1);
}

struct MapCase {
    const char* name;
    u32 address;
    u32 width;
    u32 expected;
};

// With 2 MiB active, a few marked words in every region: RAM word 4, the
// scratchpad's first and last words, the ROM pattern, 16 bytes of high arena
// and 0x1000 bytes of extension arena.
TEST_F(BusTest, AddressMapReadsEveryRegion) {
    fill_rom();
    mem_write32(0x80200004u, 0xCAFEBABEu);  // mirror of RAM word 4
    mem_write32(0x1F800000u, 0x11223344u);
    mem_write32(0x1F8003FCu, 0x55667788u);
    ASSERT_EQ(mem_arena_alloc_high(16, 0), 0x9F000000u);
    ASSERT_EQ(mem_arena_alloc_ext(0x1000, 0), 0x80800000u);
    mem_write32(0x9F000000u, 0xA1A2A3A4u);
    mem_write32(0x80800FFCu, 0xE1E2E3E4u);
    mem_write32(0xFFFE0130u, 0x0001E988u);

    // The halfword at 0x00800FFF has its first byte inside the used arena (0xE1) and its second
    // outside; the whole access then reads 0 rather than half of the data. The cache control
    // register answers a word read only. RAM rows reach the same word 4 through different segments
    // and mirrors.
    const MapCase cases[] = {
        {"ram_kuseg_sees_2mib_mirror", 0x00000004u, 4, 0xCAFEBABEu},
        {"ram_kseg1", 0xA0000004u, 4, 0xCAFEBABEu},
        {"ram_third_mirror", 0x80600004u, 4, 0xCAFEBABEu},
        {"ram_halfword", 0x80000006u, 2, 0xCAFEu},
        {"ram_byte", 0x80000007u, 1, 0xCAu},
        {"scratchpad_first", 0x1F800000u, 4, 0x11223344u},
        {"scratchpad_kseg0", 0x9F800000u, 4, 0x11223344u},
        {"scratchpad_last", 0x1F8003FCu, 4, 0x55667788u},
        {"rom_first_word", 0xBFC00000u, 4, 0x160F0801u},
        {"rom_kseg0", 0x9FC00000u, 1, 0x01u},
        {"high_arena_used", 0x1F000000u, 4, 0xA1A2A3A4u},
        {"high_arena_past_used_is_exp1", 0x1F000010u, 4, 0xFFFFFFFFu},
        {"exp1_halfword", 0x1F400000u, 2, 0xFFFFu},
        {"exp1_byte", 0x1F7FFFFFu, 1, 0xFFu},
        {"ext_arena_last_word", 0x00800FFCu, 4, 0xE1E2E3E4u},
        {"ext_arena_past_used", 0x00900000u, 4, 0u},
        {"ext_arena_halfword_crossing_end", 0x00800FFFu, 2, 0u},
        {"cache_control_word", 0xFFFE0130u, 4, 0x0001E988u},
        {"cache_control_halfword", 0xFFFE0130u, 2, 0u},
        {"kseg2", 0xC0000000u, 4, 0u},
        {"unmapped_between_io_and_rom", 0x1FA00000u, 4, 0u},
        {"expansion_region_2", 0x1F802020u, 4, 0u},
    };
    for (const MapCase& c : cases) EXPECT_EQ(read(c.address, c.width), c.expected) << c.name;
}

TEST_F(BusTest, EightMibKeepsWordsApartAndPeeksTheWholeRange) {
    // The new size is followed by mem_reset before anything relies on it, here and when going back
    // to 2 MiB.
    mem_set_8mb_mode(1);
    mem_reset();
    EXPECT_TRUE(mem_ram_is_8mb());
    mem_write32(0x80200004u, 1);
    mem_write32(0x80000004u, 2);
    EXPECT_EQ(mem_read32(0x80200004u), 1u);
    EXPECT_EQ(mem_read32(0x80000004u), 2u);
    u32 v = 0;
    EXPECT_EQ(mem_peek32(0x807FFFFCu, &v), 1);
    mem_clear_8mb_mode();
    mem_reset();
    EXPECT_EQ(mem_peek32(0x807FFFFCu, &v), 1) << "mirror of the last 2 MiB word";
    // The value pointer may be null when only the answer whether the word can be peeked is wanted.
    EXPECT_EQ(mem_peek32(0x801FFFFCu, nullptr), 1);
}

TEST_F(BusTest, StoresToRomExpansionAndKseg2AreDropped) {
    fill_rom();
    const u32 rom = mem_read32(0xBFC00100u);
    mem_write32(0xBFC00100u, 0);
    // With no high arena allocated, this address is expansion region 1, so the store is dropped
    // and the read gives all ones.
    mem_write32(0x1F000000u, 0);
    mem_write32(0xC0001000u, 0);
    EXPECT_EQ(mem_read32(0xBFC00100u), rom);
    EXPECT_EQ(mem_read32(0x1F000000u), 0xFFFFFFFFu);
    // fill_rom writes past the bus and adds nothing here, so the count is the three dropped
    // stores.
    EXPECT_EQ(mem_store_count(), 3u) << "every store that reaches a raw write counts";
}

TEST_F(BusTest, RunawayAccessAtTheEndOfAStoreWrapsInsideIt) {
    mem_set_8mb_mode(1);
    mem_reset();
    // A marker at offset 0, so that the wrapped high byte 0xBB is seen to replace it.
    mem_write8(0x80000000u, 0xAA);
    mem_write16(0x807FFFFFu, 0xBBCC);  // low byte at the end, high byte wraps to 0
    EXPECT_EQ(mem_read8(0x807FFFFFu), 0xCCu);
    EXPECT_EQ(mem_read8(0x80000000u), 0xBBu);
    // Bytes 11 and 22 fill the last two places of the scratchpad; 33 and 44 go on at its start,
    // where they read as 0x4433.
    mem_write32(0x1F8003FEu, 0x44332211u);
    EXPECT_EQ(mem_read16(0x1F8003FEu), 0x2211u);
    EXPECT_EQ(mem_read16(0x1F800000u), 0x4433u);
}

TEST_F(BusTest, PeekReadsRamScratchpadAndRomButNeverIo) {
    fill_rom();
    mem_write32(0x1F8003FCu, 0x01020304u);
    u32 v = 0;
    EXPECT_EQ(mem_peek32(0x1F8003FCu, &v), 1);
    EXPECT_EQ(v, 0x01020304u);
    // The last word of the 512 KiB ROM is still inside the range.
    EXPECT_EQ(mem_peek32(0xBFC7FFFCu, &v), 1);
    // The three refusals that follow have different reasons: an I/O register, an address that is
    // not word aligned, and kseg2.
    EXPECT_EQ(mem_peek32(0x1F801070u, &v), 0);
    EXPECT_EQ(mem_peek32(0x80000002u, &v), 0);
    EXPECT_EQ(mem_peek32(0xC0000000u, &v), 0);
    EXPECT_EQ(mem_peek32(0x80800000u, &v), 0) << "arenas are never peeked";
}

// Returns the tag of the cached word that pc maps to. Bits 2 to 11 choose the entry, so 0x8000101C
// gives entry 7. A valid word's tag equals its address, and bit 1 set marks it invalid.
u32 tag(u32 pc) { return cpu_icache_tags()[(pc & 0xFFCu) >> 2]; }

// The cache control register is set before isolating: while IsC is set, a
// store to it goes to the cache like any other.
void isolate(TestCpu& cpu, u32 cache_control) {
    // Clearing SR first lets a second call in the same test reach the register although the first
    // call left IsC set.
    cpu.ctx.cop0[CPU_COP0_SR] = 0;
    mem_write32(MEM_CACHE_CONTROL_ADDR, cache_control);
    cpu.ctx.cop0[CPU_COP0_SR] = 1u << 16;  // IsC
}

TEST_F(BusTest, CacheIsolationStoresReachOnlyTheCache) {
    TestCpu cpu;
    mem_write32(0x80001000u, 0x12345678u);

    isolate(cpu, 0x80);  // scratchpad mode
    // The low 10 bits of 0x80001004 are 4, hence the word expected at 0x1F800004.
    mem_write32(0x80001004u, 0xDEADBEEFu);
    mem_write32(MEM_CACHE_CONTROL_ADDR, 0);
    EXPECT_EQ(mem_read32(0x80001004u), 0u) << "RAM untouched";
    EXPECT_EQ(mem_read32(0x1F800004u), 0xDEADBEEFu) << "bytes land in the scratchpad at the low 10 bits";
    EXPECT_EQ(mem_read32(MEM_CACHE_CONTROL_ADDR), 0x80u) << "an isolated store to the register is cached too";

    isolate(cpu, 0x81);
    mem_write32(0x80001008u, 0x0BADF00Du);
    EXPECT_EQ(mem_read32(0x1F800008u), 0u) << "with bit 0 set nothing reaches the scratchpad";

    mem_host_write32(0x80001000u, 0xAAAA5555u);
    EXPECT_EQ(mem_read32(0x80001000u), 0xAAAA5555u) << "host stores are never isolated";
    cpu.ctx.cop0[CPU_COP0_SR] = 0;
}

TEST_F(BusTest, IsolatedStoresInvalidateOrTagTheInstructionCache) {
    TestCpu cpu;
    // A single fetch at the start of the line must also load its last word, which the assertion
    // below relies on.
    cpu_fetch(&cpu.ctx, 0x80001010u);  // fills the line 0x80001010..1C
    ASSERT_EQ(tag(0x8000101Cu), 0x8000101Cu);
    isolate(cpu, 0x800 | 0x1);  // I-cache enabled, no tag test
    // A store to the last word of the line must invalidate all four of them.
    mem_write32(0x8000101Cu, 0);
    for (u32 w = 0; w < 4; ++w) EXPECT_NE(tag(0x80001010u + 4 * w) & 2u, 0u) << "word " << w;

    isolate(cpu, 0x800 | 0x4);  // tag test: the value's low bits mark the valid words
    // 0x5 is binary 0101, so words 0 and 2 of the line become valid (0x80002020 and 0x80002028)
    // and words 1 and 3 invalid. No fetch came before: the store alone sets the tags.
    mem_write32(0x80002020u, 0x5);
    EXPECT_EQ(tag(0x80002020u), 0x80002020u);
    EXPECT_NE(tag(0x80002024u) & 2u, 0u);
    EXPECT_EQ(tag(0x80002028u), 0x80002028u);
    EXPECT_NE(tag(0x8000202Cu) & 2u, 0u);

    isolate(cpu, 0x1);  // I-cache enable bit clear: nothing changes
    mem_write32(0x80002020u, 0);
    EXPECT_EQ(tag(0x80002020u), 0x80002020u);
    cpu.ctx.cop0[CPU_COP0_SR] = 0;
}

// --- the order of a store's side effects ------------------------------------

std::vector<std::string> g_steps;
// Two entries per observed store: the value passed in, then the RAM word as the observer found it.
std::vector<u32> g_observed;

// The enum value is used directly as an index, so the table must keep the order of MemStoreStep. A
// step inserted in the enum but not here would shift the names after it, and one added at the end
// would read past the table.
const char* step_name(MemStoreStep s) {
    static const char* const names[] = {
        "observer", "render_pass", "lockstep", "isolated", "cache_control", "guarded",
        "watched", "parity", "card", "kernel", "text", "code", "pgxp", "ram", "arena",
        "scratchpad", "io", "ignored"};
    return names[static_cast<int>(s)];
}

void record_step(MemStoreStep s, u32, u32) { g_steps.emplace_back(step_name(s)); }

void observer(u32 address, u32 value) {
    g_observed.push_back(value);
    g_observed.push_back(mem_read32(address & ~3u));  // RAM as it was before the store
}

// Joins the recorded steps and empties the list, so each call reports only the stores since the
// last one. Call it after every store, even when the result is not wanted, or the next comparison
// sees both stores.
std::string steps() {
    std::string s;
    for (const auto& n : g_steps) s += (s.empty() ? "" : ",") + n;
    g_steps.clear();
    return s;
}

TEST_F(BusTest, StoreSideEffectsRunInOrder) {
    TestCpu cpu;
    fill_rom();
    mem_set_store_trace(record_step);
    mem_set_write_observer(observer);

    // The address is below 0x10000, which is why the kernel step appears.
    mem_write32(0x80000100u, 0x11111111u);
    EXPECT_EQ(steps(), "observer,parity,card,kernel,text,code,ram");
    EXPECT_EQ(g_observed, (std::vector<u32>{0x11111111u, 0u})) << "the observer runs before the store";
    g_observed.clear();

    // Only the low byte 0xFF is stored, at offset 1, so 0x11111111 becomes 0x1111FF11.
    mem_write8(0x80000101u, 0x1FF);
    EXPECT_EQ(g_observed.at(0), 0x1FFu) << "the observer sees the value unmasked";
    EXPECT_EQ(mem_read32(0x80000100u), 0x1111FF11u);
    // Discards the steps of the byte store so that they do not run into the next comparison.
    steps();
    mem_set_write_observer(nullptr);

    mem_write32(0x80079D44u, 7);
    EXPECT_EQ(steps(), "watched,parity,card,text,code,ram") << "no kernel note above 0xFFFF";

    mem_host_write16(0x80000200u, 1);
    EXPECT_EQ(steps(), "parity,card,kernel,text,code,pgxp,ram") << "host stores make the shadow stale";

    // Outside RAM the parity, card and code steps drop out, but a host store still reports the
    // shadow step.
    mem_host_write32(0x1F800010u, 1);
    EXPECT_EQ(steps(), "pgxp,scratchpad");

    mem_write16(0x1F801074u, 1);
    EXPECT_EQ(steps(), "io");

    mem_write32(0xFFFE0130u, 0);
    EXPECT_EQ(steps(), "cache_control");

    // Isolation ends the store early: no step after it runs.
    cpu.ctx.cop0[CPU_COP0_SR] = 1u << 16;
    mem_write32(0x80000300u, 1);
    EXPECT_EQ(steps(), "isolated");
    cpu.ctx.cop0[CPU_COP0_SR] = 0;

    lockstep_set_trace_mode(1);
    mem_write32(0x80000300u, 2);
    EXPECT_EQ(steps(), "lockstep,parity,card,kernel,text,code,ram") << "recording logs, then stores";
    // In mode 2 the store of 3 is only compared, so the word must still hold the 2 recorded in
    // mode 1.
    lockstep_set_trace_mode(2);
    mem_write32(0x80000300u, 3);
    EXPECT_EQ(steps(), "lockstep") << "replay compares and never writes";
    EXPECT_EQ(mem_peek32(0x80000300u, nullptr), 1);
    lockstep_set_trace_mode(0);
    EXPECT_EQ(mem_read32(0x80000300u), 2u);

    guest_clock.render_pass_active = 1;
    mem_write32(0x80000300u, 4);
    EXPECT_EQ(steps(), "render_pass");
    guest_clock.render_pass_active = 0;
    EXPECT_EQ(mem_read32(0x80000300u), 4u) << "the render-pass filter writes RAM itself, past every other step";
}

TEST_F(BusTest, BuiltInGuardsDropKernelStoresToTheLowestWordsAfterGameEntry) {
    mem_write32(0x80000000u, 0x1234u);
    // The guards look at the pc of the storing instruction as well as the address. The test sets
    // that global by hand, as no guest code runs here.
    last_store_pc = 0x80012434u;
    mem_write32(0x80000000u, 0);
    EXPECT_EQ(mem_read32(0x80000000u), 0u) << "guards apply only once the game was entered";

    game_entry_set_reached(true);
    // The same store from the same pc as before is now dropped, and the word keeps its 0.
    mem_write32(0x80000000u, 0x1234u);
    EXPECT_EQ(mem_read32(0x80000000u), 0u) << "pc 0x80012434 always drops offset 0";
    mem_write16(0x80000000u, 0x1234u);
    EXPECT_EQ(mem_read32(0x80000000u), 0x1234u) << "guards apply to word stores only";
    last_store_pc = 0x80056EB4u;
    mem_write32(0x80000000u, 0x5678u);
    EXPECT_EQ(mem_read32(0x80000000u), 0x5678u) << "without the SCPH-1001 image the shell guard is off";
    // The pc is global, so it goes back to 0 before the test ends.
    last_store_pc = 0;
}

TEST_F(BusTest, WatchedWordRecordsOldAndNewValues) {
    mem_write32(0x80079D44u, 5);
    last_store_pc = 0x80001234u;
    mem_write32(0x80079D44u, 6);
    u64 total = 0;
    const WatchedWordRecord* ring = mem_watched_word_ring(&total);
    // Sequence numbers start at 0, so the second store is entry 1. Its old value is what the first
    // store left.
    ASSERT_EQ(total, 2u);
    EXPECT_EQ(ring[1].sequence, 1u);
    EXPECT_EQ(ring[1].old_value, 5u);
    EXPECT_EQ(ring[1].new_value, 6u);
    EXPECT_EQ(ring[1].store_pc, 0x80001234u);
    last_store_pc = 0;
}

// What a store may change beside its bytes: the counter, the watched-word
// ring and the code tracking: the bitmaps, the generations and the epoch
// (their rise since the store), and the interpreter's page evidence.
struct CodeTracking {
    u64 epoch;
    u32 dirty_generation, page_generations;
    std::vector<u32> dirty, written, interp_pages;
    // The defaulted comparison covers every member, so a field added here is compared without
    // further changes.
    bool operator==(const CodeTracking&) const = default;
};
struct StoreEffects {
    std::vector<u8> ram, scratchpad;
    // The watched count is the ring's total, not its records; the contents of an entry are not
    // compared.
    u64 stores, watched;
    CodeTracking code;
    bool operator==(const StoreEffects&) const = default;
};

// Takes a full copy of what a store may have changed. The arguments are the epoch and dirty
// generation read just before the store; they are subtracted, so runs that began at different
// counts can still compare equal. The page write sum and the store count go in as they are, so
// each run has to start from the same reset and setup.
StoreEffects store_effects(u64 epoch, u32 dirty_generation) {
    StoreEffects e{std::vector<u8>(mem_ram_size()), std::vector<u8>(MEM_SCRATCHPAD_SIZE), mem_store_count(), 0,
                   CodeTracking{mem_code_epoch - epoch, mem_code_dirty_generation() - dirty_generation,
                                mem_page_write_sum(0, mem_ram_size()), {}, {}, {}}};
    mem_save_ram(e.ram.data());
    mem_save_scratchpad(e.scratchpad.data());
    mem_watched_word_ring(&e.watched);
    for (u32 i = 0; i < mem_dirty_word_count(); ++i) e.code.dirty.push_back(mem_dirty_word(i));
    for (u32 i = 0; i < mem_dirty_word_count(); ++i) e.code.written.push_back(mem_text_written_word(i));
    e.code.interp_pages.assign(interp_exec_maps.pages, interp_exec_maps.pages + INTERP_PAGE_MAP_WORDS);
    return e;
}

// Does nothing itself, but an armed trace sends the store through every step instead of the quick
// path.
void no_trace(MemStoreStep, u32, u32) {}

struct QuietCase {
    const char* name;
    // store_pc is put in last_store_pc just before the store.
    u32 address, width, value, store_pc;
    bool noted;  // the code tracking changes
};

// A store without a trace may take the bus's quick RAM path, or the copy of
// it inline in compiled code; with a trace it takes every step. All must
// leave the same machine, for stores the quick path takes and for those it
// must hand on (kernel area, guarded and watched words, the guard's store
// pc, the scratchpad, the expansion region). The fixture has a text image at 0x20000, a native
// page (compiled code) at 0x30000 and an interpreted word at 0x31080.
TEST_F(BusTest, UntracedStoresLeaveWhatTracedStoresLeave) {
    // The image is registered but not copied to RAM, which is zero after the reset. At offset 0x10
    // the formula gives D5, E2, EF, FC, the word 0xFCEFE2D5 of the "same bytes" case. Storing 0
    // there leaves RAM as it was, yet it differs from the image and must be noted.
    static u8 text[0x2000];
    for (u32 i = 0; i < sizeof text; ++i) text[i] = static_cast<u8>(i * 13 + 5);
    // The last column separates the guards from the kernel area. The word at offset 0 is dropped
    // by the guard, so the tracking does not move, while a halfword at a guard's store pc and the
    // first word past the guarded ones are kept and noted. The address 0x80300004 wraps to offset
    // 0x100004.
    const QuietCase cases[] = {
        {"plain word", 0x80100000u, 4, 0xDEADBEEFu, 0x80012000u, false},
        {"halfword through kseg1", 0xA0100002u, 2, 0x1234u, 0, false},
        {"byte through kuseg, value wider than a byte", 0x00100001u, 1, 0x1FFu, 0, false},
        {"mirror above the active 2 MiB", 0x80300004u, 4, 0x01020304u, 0, false},
        {"text image, same bytes", 0x80020010u, 4, 0xFCEFE2D5u, 0, false},
        {"text image, other bytes", 0x80020010u, 4, 0u, 0, true},
        {"text image, last halfword", 0x80021FFEu, 2, 0xFFFFu, 0, true},
        {"native page", 0x80030040u, 4, 7u, 0, true},
        {"interpreted page", 0x80031080u, 1, 9u, 0, true},
        {"kernel area", 0x80000100u, 4, 1u, 0, true},
        {"highest kernel byte", 0x8000FFFFu, 1, 2u, 0, true},
        {"first kernel word past the guarded ones", 0x80000010u, 4, 3u, 0x80012434u, true},
        {"kernel halfword stored at the guard's store pc", 0x80000200u, 2, 4u, 0x1CE4u, true},
        {"guarded lowest word", 0x80000000u, 4, 3u, 0x80012434u, false},
        {"guard's store pc", 0x80100010u, 4, 4u, 0x1CE4u, false},
        {"watched word", 0x80079D44u, 4, 5u, 0, false},
        {"watched word's halfword", 0x80079D44u, 2, 6u, 0, false},
        {"scratchpad word", 0x1F800010u, 4, 8u, 0x80012000u, false},
        {"expansion region, past the kernel's offsets", 0x1F010000u, 4, 9u, 0, false},
    };
    for (const QuietCase& c : cases) {
        StoreEffects after[4];  // untraced, traced, no store, compiled code's
        for (int traced = 0; traced < 4; ++traced) {
            reset_machine();
            game_entry_set_reached(true);
            mem_set_text_image(0x20000u, text, sizeof text);
            mem_mark_pages_native(0x30000u, 0x1000u);
            // Page 0x31 is bit 17 of map word 1. A coverage word spans 128 bytes, one bit per
            // instruction word, so 0x31080 falls in word 0x621.
            interp_exec_maps.pages[0x31 >> 5] |= 1u << (0x31 & 31);
            interp_exec_maps.coverage[0x31080u >> 7] = 0xFFFFFFFFu;
            // Gives the first case other bytes to overwrite. This store counts too, which is why
            // two stores are expected below.
            mem_write32(0x80100000u, 0x55555555u);
            // Run 2 arms the trace but stores nothing. Run 3 stays untraced, so that compiled code
            // can take its inline path.
            if (traced == 1 || traced == 2) mem_set_store_trace(no_trace);
            // The baselines come after the setup, so the changes made by marking pages and by the
            // first store are left out.
            const u64 epoch = mem_code_epoch;
            const u32 dirty_generation = mem_code_dirty_generation();
            last_store_pc = c.store_pc;
            if (traced < 2) switch (c.width) {
                case 4: mem_write32(c.address, c.value); break;
                case 2: mem_write16(c.address, c.value); break;
                default: mem_write8(c.address, c.value); break;
            }
            if (traced == 3) {
                CpuContext ctx;
                cpu_context_init(&ctx);
                probe_kv_store(&ctx, c.address, c.value, c.width);
            }
            mem_set_store_trace(nullptr);
            last_store_pc = 0;
            // The effects are collected before the text image is cleared, so that clearing it
            // cannot show up in them.
            after[traced] = store_effects(epoch, dirty_generation);
            mem_clear_text_image();
        }
        EXPECT_TRUE(after[0] == after[1]) << c.name;
        EXPECT_TRUE(after[3] == after[1]) << c.name << ", compiled code's store";
        // The setup store and the one under test, whichever path it took; a store dropped by a
        // guard counts as well.
        EXPECT_EQ(after[0].stores, 2u) << c.name;
        // Run 2 shows the tracking with no store at all, so a difference means that the store
        // itself was noted.
        EXPECT_EQ(after[0].code != after[2].code, c.noted) << c.name;
    }
}

std::vector<std::pair<u32, u32>> seen_stores;
// Serves both as bus observer and as a context's write callback. In the second role it replaces
// the bus write, so the store is recorded and RAM stays as it was.
void note_store(u32 address, u32 value) { seen_stores.emplace_back(address, value); }

struct SwitchCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and must do their work
    // through ctx or globals.
    void (*on)(CpuContext& ctx);
};

// With a switch on that the quiet RAM store refuses, compiled code's store
// must end as the context's callback ends (what compiled code called for
// every store before): an observer armed, the cache isolated, and a context
// with callbacks of its own. The store goes to a page of compiled code.
TEST_F(BusTest, CompiledStoresWithASwitchOnEndAsTheContextsCallback) {
    const SwitchCase cases[] = {
        {"write observer", [](CpuContext&) { mem_set_write_observer(note_store); }},
        {"cache isolated",
         [](CpuContext& ctx) {
             // Setting the bit is not enough: the bus reads SR through a pointer, which has to
             // point at this context.
             ctx.cop0[CPU_COP0_SR] |= 1u << 16;
             mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
         }},
        {"context's own callbacks",
         [](CpuContext& ctx) { ctx.mem.write32 = ctx.mem.write16 = ctx.mem.write8 = note_store; }},
    };
    constexpr u32 kAddress = 0x80030040u;
    for (const SwitchCase& c : cases) {
        for (const u32 width : {4u, 2u, 1u}) {
            // Cuts the value to the width: 0xCDEF for a halfword, 0xEF for a byte. Width 4 is
            // handled apart because shifting a 32-bit value by 32 is undefined.
            const u32 value = 0x89ABCDEFu & (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
            StoreEffects after[2];  // the callback, compiled code's store
            std::vector<std::pair<u32, u32>> seen[2];
            for (int compiled = 0; compiled < 2; ++compiled) {
                reset_machine();
                game_entry_set_reached(true);
                mem_mark_pages_native(0x30000u, 0x1000u);
                CpuContext ctx;
                cpu_context_init(&ctx);
                c.on(ctx);
                seen_stores.clear();
                const u64 epoch = mem_code_epoch;
                const u32 dirty_generation = mem_code_dirty_generation();
                if (compiled) probe_kv_store(&ctx, kAddress, value, width);
                else if (width == 4) ctx.mem.write32(kAddress, value);
                else if (width == 2) ctx.mem.write16(kAddress, value);
                else ctx.mem.write8(kAddress, value);
                mem_set_write_observer(nullptr);
                // ctx dies at the end of this iteration, so the bus must not keep a pointer into
                // it.
                mem_set_sr_pointer(nullptr);
                after[compiled] = store_effects(epoch, dirty_generation);
                seen[compiled] = seen_stores;
            }
            EXPECT_TRUE(after[1] == after[0]) << c.name << ", width " << width;
            EXPECT_EQ(seen[1], seen[0]) << c.name << ", width " << width;
        }
    }
}

// Game code is not checked for alignment: an unaligned store at the top of
// 8 MiB of RAM wraps to RAM's first bytes on the bus, and compiled code's
// store must wrap the same way.
TEST_F(BusTest, CompiledStoreAcrossTheEndOfEightMegabytesWrapsAsTheBusDoes) {
    // 0x89ABCDEF is laid out from its low byte. At 0x807FFFFE the bytes AB and 89 wrap, at
    // 0x807FFFFD only 89 does, and the halfword at 0x807FFFFF wraps CD. RAM's first byte thus ends
    // up nonzero in all three cases.
    const struct {
        u32 address, width;
    } cases[] = {{0x807FFFFEu, 4}, {0x807FFFFDu, 4}, {0x807FFFFFu, 2}};
    for (const auto& c : cases) {
        std::vector<u8> ram[2];  // the bus's store, compiled code's
        for (int compiled = 0; compiled < 2; ++compiled) {
            reset_machine();
            mem_set_8mb_mode(1);
            mem_apply_ram_size();
            CpuContext ctx;
            cpu_context_init(&ctx);
            // The probe gets the full word and the width, while the bus call gets 0xCDEF, so
            // compiled code has to cut the value itself to match.
            if (compiled) probe_kv_store(&ctx, c.address, 0x89ABCDEFu, c.width);
            else if (c.width == 4) mem_write32(c.address, 0x89ABCDEFu);
            else mem_write16(c.address, 0xCDEFu);
            ram[compiled].resize(mem_ram_size());
            mem_save_ram(ram[compiled].data());
            mem_clear_8mb_mode();
        }
        ASSERT_EQ(ram[0].size(), 0x800000u);
        EXPECT_TRUE(ram[1] == ram[0]) << std::hex << c.address << ", width " << c.width;
        EXPECT_NE(ram[0][0], 0u) << std::hex << c.address << ": the bus wraps to RAM's first byte";
    }
    // The loop cleared the 8 MiB mode after its last run; this applies the normal size again.
    mem_apply_ram_size();
}

TEST_F(BusTest, RamAndScratchpadSectionsRoundTripAndRefuseOtherSizes) {
    mem_write32(0x80000010u, 0xABCDEF01u);
    mem_write32(0x801FFFFCu, 0x12345678u);
    mem_write32(0x1F800020u, 0x0F0E0D0Cu);
    std::vector<u8> ram(mem_ram_size()), pad(MEM_SCRATCHPAD_SIZE);
    mem_save_ram(ram.data());
    mem_save_scratchpad(pad.data());
    // Clears memory, so the values read at the end can only come from the sections.
    mem_reset();
    EXPECT_FALSE(mem_load_ram(ram.data(), mem_ram_size() - 1));
    // The size given is larger than the buffer, so the refusal has to come before any byte is
    // copied.
    EXPECT_FALSE(mem_load_ram(ram.data(), 0x800000));
    EXPECT_FALSE(mem_load_scratchpad(pad.data(), 1023));
    EXPECT_EQ(mem_read32(0x80000010u), 0u) << "a refused section applies nothing";
    ASSERT_TRUE(mem_load_ram(ram.data(), mem_ram_size()));
    ASSERT_TRUE(mem_load_scratchpad(pad.data(), MEM_SCRATCHPAD_SIZE));
    EXPECT_EQ(mem_read32(0x80000010u), 0xABCDEF01u);
    EXPECT_EQ(mem_read32(0x801FFFFCu), 0x12345678u);
    EXPECT_EQ(mem_read32(0x1F800020u), 0x0F0E0D0Cu);
}

TEST_F(BusTest, TtyPrintsLinesAndKeepsHistory) {
    testing::internal::CaptureStderr();
    for (char c : std::string("ab\r\n")) mem_tty_putc(c);
    for (int i = 0; i < 300; ++i) mem_tty_putc('x');
    const std::string err = testing::internal::GetCapturedStderr();
    // The carriage return is not printed and the newline ends the line. A line without a newline
    // is printed once it holds 256 characters, so the other 44 of the 300 are still pending.
    EXPECT_EQ(err, "tty: ab\ntty: " + std::string(256, 'x') + "\n");
    u8 buf[8];
    u64 total = 0;
    EXPECT_EQ(mem_tty_history(buf, 8, &total), 8u);
    // The total counts all characters put, the carriage return and newline included: 4 + 300.
    EXPECT_EQ(total, 304u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "xxxxxxxx");
    mem_tty_reset();
    // After the reset there is nothing to copy, so a null buffer will do.
    EXPECT_EQ(mem_tty_history(nullptr, 100, &total), 0u);
}

}  // namespace
}  // namespace bus_test
