// The code generator on tiny images: decoding facts, function and block
// discovery, and the emitted C pinned by golden files. Set
// KELVANE_UPDATE_GOLDEN=1 to rewrite the golden files after an intended change
// (the run then fails, so a rewrite never passes unreviewed).
//
// The goldens pin the shapes the runtime relies on (stub and body of a shared
// region, the run-on call, the entry and kernel tables, the game form's
// system call, BREAK and link forms). What the generated code computes is
// checked by running it against the interpreter: the differential test
// (tests/compiled/difftest_test.cpp) runs guest/difftest, which holds these
// shapes (a region with two starts, run-on, SYSCALL, a BREAK guard, JALR and
// JAL delay slots), compiled in game form and interpreted, and compares
// registers, RAM and cycles; the test ROM's compiled BIOS form runs the
// shared MIPS edge table (tests/compiled/compiled_form_test.cpp).
#include "emit.h"
#include "program.h"

#include "modules/overlay/overlay_manifest.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using recomp::decode;
using recomp::Op;
using recomp::Program;

constexpr u32 kRom = 0xBFC00000u;

// Assembled words used below.
constexpr u32 NOP = 0x00000000u;
constexpr u32 JR_RA = 0x03E00008u;
u32 addiu(u32 rt, u32 rs, u16 imm) { return 0x24000000u | rs << 21 | rt << 16 | imm; }
u32 beq(u32 rs, u32 rt, s16 off) { return 0x10000000u | rs << 21 | rt << 16 | static_cast<u16>(off); }
u32 bne(u32 rs, u32 rt, s16 off) { return 0x14000000u | rs << 21 | rt << 16 | static_cast<u16>(off); }
u32 jal(u32 target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); }
u32 j(u32 target) { return 0x08000000u | ((target >> 2) & 0x03FFFFFFu); }
u32 lw(u32 rt, u32 rs, u16 imm) { return 0x8C000000u | rs << 21 | rt << 16 | imm; }

// Compares text with a golden file (or rewrites it, see above).
void golden_file(const std::string& name, const std::string& text) {
    const std::string path = std::string(KELVANE_SOURCE_DIR) + "/tests/tools/recompiler/golden/" + name;
    if (const char* u = std::getenv("KELVANE_UPDATE_GOLDEN"); u && *u == '1') {
        std::ofstream(path, std::ios::binary) << text;
        ADD_FAILURE() << "rewrote " << path << ": review the change, then run again without KELVANE_UPDATE_GOLDEN";
        return;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "missing golden file " << path;
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(text, ss.str()) << "generated C differs from " << name;
}

class Generator : public ::testing::Test {
protected:
    Program p;
    void SetUp() override { p.rom.assign(0x80000, 0); }
    // Places words at a run-at address of the image.
    void put(u32 address, std::initializer_list<u32> words) {
        recomp::Located at{};
        ASSERT_TRUE(p.locate(address, &at)) << std::hex << address;
        u32 off = at.rom_offset;
        for (u32 w : words) {
            for (int i = 0; i < 4; ++i) p.rom[off + i] = static_cast<u8>(w >> (8 * i));
            off += 4;
        }
    }
    const recomp::Function& fn(u32 start) {
        auto it = p.functions.find(start);
        EXPECT_NE(it, p.functions.end()) << std::hex << start;
        return it->second;
    }
    void golden(const std::string& name, const std::string& text) { golden_file(name, text); }
};

TEST(Decoder, KindsFieldsAndDependencyMasks) {
    struct Case {
        u32 word;
        Op op;
        u32 mask;
    };
    const Case cases[] = {
        {0x3C080013u, Op::Lui, 1u << 8},
        {0xAC281010u, Op::Sw, 1u << 1 | 1u << 8},
        {0x8CA80000u, Op::Lw, 1u << 5},
        {0x01000008u, Op::Jr, 1u << 8},
        {0x0100F809u, Op::Jalr, 1u << 8 | 1u << 31},
        {0x0C000000u, Op::Jal, 1u << 31},
        {0x00851020u, Op::Add, 1u << 4 | 1u << 5 | 1u << 2},
        {0x0085001Au, Op::Div, 1u << 4 | 1u << 5},
        {0x00001010u, Op::Mfhi, 1u << 2},
        {0x401A7000u, Op::Mfc0, 0},
        {0x42000010u, Op::Rfe, 0},
        {0x4A180001u, Op::Cop2, 0},
        {0x04110003u, Op::Bgezal, 0},
        {0x0000000Cu, Op::Syscall, 0},
        {0xFFFFFFFFu, Op::Invalid, 0},
        {0x7C000000u, Op::Invalid, 0},
    };
    for (const Case& c : cases) {
        const recomp::Insn in = decode(c.word);
        EXPECT_EQ(in.op, c.op) << std::hex << c.word;
        EXPECT_EQ(recomp::dependency_mask(in) & ~1u, c.mask & ~1u) << std::hex << c.word;
    }
    EXPECT_EQ(recomp::branch_target(decode(beq(0, 0, -1)), 0xBFC00394u), 0xBFC00394u);
    EXPECT_EQ(recomp::jump_target(decode(jal(0xBFC09108u)), 0xBFC000F4u), 0xBFC09108u);
}

TEST_F(Generator, AddressFormsOfTheThreeKindsOfCode) {
    recomp::Located at{};
    ASSERT_TRUE(p.locate(0x548, &at));
    EXPECT_EQ(at.key, 0x548u);
    EXPECT_EQ(at.selector, 0xBFC1E51Cu);
    ASSERT_TRUE(p.locate(0x80030000u, &at));
    EXPECT_EQ(at.key, 0x1FC0A500u);
    EXPECT_EQ(at.selector, 0xBFC0A500u);
    ASSERT_TRUE(p.locate(0xBFC00118u, &at));
    EXPECT_EQ(at.key, 0x1FC00118u);
    EXPECT_EQ(at.selector, 0xBFC00118u);
    EXPECT_FALSE(p.locate(0xBFC0A500u, &at));  // the shell's source is shell code
    EXPECT_FALSE(p.locate(0x46A2u, &at));      // misaligned
    EXPECT_FALSE(p.locate(0x80010000u, &at));  // outside every code area
}

TEST_F(Generator, DiscoveryFollowsCallsTailJumpsAndTrampolines) {
    put(kRom, {jal(kRom + 0x100), NOP, j(kRom + 0x200), NOP});
    put(kRom + 0x100, {addiu(2, 4, 1), JR_RA, NOP});
    put(kRom + 0x200, {beq(4, 0, 3), NOP, addiu(4, 4, 0xFFFF), bne(4, 0, -2), NOP, JR_RA, NOP});
    // A trampoline template in the kernel source names the kernel function 0x600.
    put(0x4000, {0x3C080000u, 0x25080600u, 0x01000008u, NOP});
    put(0x600, {addiu(2, 0, 7), JR_RA, NOP});
    p.seeds = {0x46A0};
    put(0x46A0, {0xFFFFFFFFu});
    recomp::discover(p);

    // The four above and the boot exception vector at 0xBFC00180.
    EXPECT_EQ(p.functions.size(), 5u);
    EXPECT_EQ(fn(kRom).blocks, (std::set<u32>{kRom, kRom + 8}));  // J is a tail call
    EXPECT_EQ(fn(kRom).end, kRom + 0x10);
    EXPECT_EQ(fn(kRom + 0x100).end, kRom + 0x10C);
    EXPECT_EQ(fn(kRom + 0x200).blocks,
              (std::set<u32>{kRom + 0x200, kRom + 0x208, kRom + 0x210, kRom + 0x214}));
    EXPECT_EQ(fn(0x600).end, 0x60Cu);
    EXPECT_EQ(p.nocode, std::set<u32>{0x46A0});
}

TEST_F(Generator, UndecodableCodeIsLeftToTheInterpreter) {
    put(kRom, {addiu(2, 0, 1), 0x7C000000u});
    put(kRom + 0x40, {JR_RA, JR_RA});  // a jump in a delay slot
    p.seeds = {kRom + 0x40};
    recomp::discover(p);
    EXPECT_EQ(fn(kRom).invalid, std::set<u32>{kRom + 4});
    EXPECT_EQ(fn(kRom + 0x40).invalid, std::set<u32>{kRom + 0x40});
    const std::string c = recomp::emit_function(p, fn(kRom));
    EXPECT_NE(c.find("ctx->pc = 0xBFC00004u;"), std::string::npos);
}

TEST_F(Generator, RomLeafFunctionGolden) {
    put(kRom, {addiu(2, 4, 1), JR_RA, NOP});
    recomp::discover(p);
    golden("rom_leaf.c", recomp::emit_function(p, fn(kRom)));
}

// A ROM run carries on through RAM loads and stores and ends with the fetch
// of an access through a port base: it commits the batch there and the exact
// form makes the access from right after that fetch; the words after the
// access run quietly from there, with its target pending. The charges are
// counted here by hand: a word's fetch is four cycles and its tick one, a
// load after an instruction that left nothing pending seven more, the port
// load's fetch four; a misaligned access leaves with the state before its
// word's fetch, a store the bus must make with the state after its step. The port load's credit is known only at run time: the
// return's commit moves it to register 5's entry (which the delay slot's
// fetch closes) and the slot's commit to the no-register entry.
TEST_F(Generator, RomRunChargesThroughRamAccesses) {
    const u32 sw_v0_4_sp = 0xAFA20004u, lui_a0_1f80 = 0x3C041F80u;
    put(kRom, {lw(2, 29, 0), NOP, sw_v0_4_sp, lui_a0_1f80, lw(5, 4, 0x1044), JR_RA, NOP});
    recomp::discover(p);
    const std::string c = recomp::emit_function(p, fn(kRom));
    size_t at = 0;
    for (const char* step : {"if (KV_ROM_QUIET(31)) {",
                             "KV_ROM_QUIET_START();",
                             "if ((addr & 3) || !kv_quiet_load32(addr, &v)) {",
                             "goto E_BFC00000;",
                             "if (addr & 3) {",
                             "cyc += 17;",
                             "goto E_BFC00008;",
                             "if (!KV_QUIET_BIOS_STORE(32, addr, r[2])) {",
                             "cyc += 22;",
                             "ctx->mem.write32(addr, qv);",
                             "goto E_BFC0000C;",
                             "cyc += 31;",
                             "KV_ROM_QUIET_FLUSH();",
                             "goto F_BFC00010;",
                             "} else {",
                             "E_BFC00000:;",
                             "/* BFC00010: 8C851044  lw r5, 0x1044(r4) */",
                             "KV_FETCH_ROM(0xBFC00010u);",
                             "F_BFC00010:;",
                             "kv_load32(ctx, addr, 5,",
                             "if (KV_ROM_QUIET_AFTER(10, 5u)) {",
                             "cyc += 10;",
                             "ctx->load_absorb[CPU_NO_REG] = (u8)ctx->load_pending_absorb;",
                             "ctx->load_absorb[5] = 0;",
                             "ctx->load_absorb[31] = 0;",
                             "ctx->load_fudge = 32;",
                             "ctx->load_absorb_index = 0;",
                             "ctx->load_pending_reg = 32;",
                             "KV_ROM_QUIET_FLUSH();",
                             "KV_QUIET_SAFE_POINT(target);"}) {
        const size_t next = c.find(step, at);
        ASSERT_NE(next, std::string::npos) << step << " after offset " << at << " in\n" << c;
        at = next;
    }
}

// The counted delay loop on a stack word (`for (volatile int i = 0; i < 16;
// ++i) {}`) makes its passes at once ahead of the head's quiet run. The
// charges are counted here by hand: a word's fetch four cycles and its tick
// one, a load after an instruction that left nothing pending seven more, so
// the head's five words cost 32 and the body's six 37. Made all at once, the
// registers end as the head's last run leaves them (v0 the compare's 0);
// made up to the deadline, as a pass's body leaves them (v0 the stored
// value), at the head. The load-delay state is the one both runs leave. A
// loop that differs from the form anywhere is left to its passes.
TEST_F(Generator, RomCountedDelayLoopRunsItsPassesAtOnce) {
    const u32 sw_zero_sp = 0xAFA00000u, sw_v0_sp = 0xAFA20000u, slti_v0_16 = 0x28420010u;
    const std::vector<u32> form = {sw_zero_sp, lw(2, 29, 0),     NOP, slti_v0_16, bne(2, 0, 3), NOP, JR_RA, NOP,
                                   lw(2, 29, 0), NOP,           addiu(2, 2, 1), sw_v0_sp, beq(0, 0, -12), NOP};
    auto loop = [&](u32 at, const std::vector<u32>& words) {
        p = Program{};
        p.rom.assign(0x80000, 0);
        recomp::Located where{};
        EXPECT_TRUE(p.locate(at, &where));
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b) p.rom[where.rom_offset + 4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
        if (at != kRom) p.seeds = {at};  // kernel code is entered through a register
        recomp::discover(p);
        return recomp::emit_function(p, fn(at));
    };
    const std::string c = loop(kRom, form);
    // The load-delay state both runs leave.
    const std::vector<std::string> state = {"ctx->load_absorb[CPU_NO_REG] = 5;", "ctx->load_absorb[0] = 0;",
                                            "ctx->load_absorb[2] = 0;",          "ctx->load_absorb[29] = 0;",
                                            "ctx->load_fudge = 32;",             "ctx->load_absorb_index = 0;",
                                            "ctx->load_pending_absorb = 5;"};
    std::vector<std::string> steps = {
        "L_BFC00004:;",
        "const int qm = KV_ROM_COUNT_LOOP(r[29] + 0x0u, 0x10u, 0, 0x1u, 69u, 32u, 0xBFC0002Cu, &qw);",
        "if (qm == 1) {", "r[2] = 0;"};
    steps.insert(steps.end(), state.begin(), state.end());
    for (const char* s : {"KV_QUIET_SAFE_POINT(0xBFC00018u);", "goto L_BFC00018;", "if (qm == 2) {", "r[2] = qw;"})
        steps.push_back(s);
    steps.insert(steps.end(), state.begin(), state.end());
    for (const char* s : {"if (KV_ROM_QUIET(32)) {", "L_BFC00020:;", "if (KV_ROM_QUIET(37)) {"}) steps.push_back(s);
    size_t at = 0;
    for (const std::string& step : steps) {
        const size_t next = c.find(step, at);
        ASSERT_NE(next, std::string::npos) << step << " after offset " << at << " in\n" << c;
        at = next;
    }
    EXPECT_EQ(c.find("KV_ROM_COUNT_LOOP", c.find("KV_ROM_COUNT_LOOP") + 1), std::string::npos);
    // Only the registers' last writes are made: v0's once in each case.
    const std::string made = c.substr(c.find("KV_ROM_COUNT_LOOP"), c.find("if (KV_ROM_QUIET(32))") - c.find("KV_ROM_COUNT_LOOP"));
    size_t writes = 0;
    for (size_t i = made.find("r[2] ="); i != std::string::npos; i = made.find("r[2] =", i + 1)) ++writes;
    EXPECT_EQ(writes, 2u) << made;
    struct Other {
        const char* name;
        u32 at;
        std::vector<std::pair<size_t, u32>> words;  // in place of form's
    };
    const Other others[] = {
        {"stores another word", kRom, {{11, 0xAFA20004u}}},
        {"counts down", kRom, {{10, addiu(2, 2, 0xFFFF)}}},
        {"writes its base", kRom, {{10, addiu(29, 2, 1)}, {11, 0xAFBD0000u}}},
        {"compares with a register", kRom, {{3, 0x0044102Au}}},
        {"stores a register other than the sum", kRom, {{11, 0xAFA30000u}}},
        {"loads the word again on another base", kRom, {{8, lw(2, 30, 0)}}},
        {"fills the back branch's delay slot", kRom, {{13, addiu(3, 3, 1)}}},
        {"branches back to another block", kRom, {{12, beq(0, 0, -11)}}},
        {"runs in the kernel's RAM", 0x540u, {}},
    };
    for (const Other& o : others) {
        std::vector<u32> words = form;
        for (const auto& [i, w] : o.words) words[i] = w;
        EXPECT_EQ(loop(o.at, words).find("KV_ROM_COUNT_LOOP"), std::string::npos) << o.name;
    }
}

// A counted poll of the port's status (sio_xfer's wait for the byte) is
// made at once right after the head's read, ahead of the quiet run of the
// words after it: its address, mask, the bit it waits for (clear while it
// goes on), the words' charge after the read (the four words after the load
// and the count block's two, a fetch of four cycles and a tick each: 30) and
// its registers (value, masked value, counter, base). The layout with the
// bit's branch into the count block and the exit the fall-through (the
// acknowledge wait, its masked value in a register of its own) is made too,
// with the polarity each branch gives. A poll that differs from the form
// anywhere is left to its iterations.
TEST_F(Generator, CountedPortPollRunsItsIterationsAtOnce) {
    const u32 lui_a2 = 0x3C061F80u, li_v1 = addiu(3, 0, 1024);
    const u32 andi_v0_2 = 0x30420002u, decrement = addiu(3, 3, 0xFFFF);
    // lui a2; li v1; head: lw v0, 0x1044(a2); nop; andi v0, v0, 2; bne v0, r0, out; addiu v1, v1, -1;
    // bne v1, r0, head; nop; out: jr ra; nop
    const std::vector<u32> form = {lui_a2,        li_v1,        lw(2, 6, 0x1044), NOP, andi_v0_2, bne(2, 0, 3),
                                   decrement,     bne(3, 0, -6), NOP,             JR_RA, NOP};
    auto emit = [&](const std::vector<u32>& words) {
        p = Program{};
        p.rom.assign(0x80000, 0);
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b) p.rom[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
        recomp::discover(p);
        return recomp::emit_function(p, fn(kRom));
    };
    const std::string c = emit(form);
    size_t at = 0;
    for (const char* step : {"L_BFC00008:;", "kv_load32(ctx, addr, 2,",
                             "KV_ROM_POLL(r[6] + 0x1044u, 0x2u, 0, 30u, KV_ROM_POLL_REGS(2u, 2u, 3u, 6u));",
                             "if (KV_ROM_QUIET_AFTER(20, 2u)) {"}) {
        const size_t next = c.find(step, at);
        ASSERT_NE(next, std::string::npos) << step << " after offset " << at << " in\n" << c;
        at = next;
    }
    EXPECT_EQ(c.find("KV_ROM_POLL(", c.find("KV_ROM_POLL(") + 1), std::string::npos);
    // head: lw t5, 0x1044(a2); nop; andi t6, t5, 1; beq|bne t6, r0, count; addiu v1, v1, -1;
    // jr ra; nop; count: bne v1, r0, head; nop; jr ra; nop
    auto around = [&](u32 branch) {
        return std::vector<u32>{lui_a2, li_v1,     lw(13, 6, 0x1044), NOP, 0x31AE0001u, branch, decrement,
                                JR_RA,  NOP,       bne(3, 0, -8),     NOP, JR_RA,       NOP};
    };
    EXPECT_NE(emit(around(beq(14, 0, 3))).find("KV_ROM_POLL(r[6] + 0x1044u, 0x1u, 0, 30u, "
                                                "KV_ROM_POLL_REGS(13u, 14u, 3u, 6u));"),
              std::string::npos);
    EXPECT_NE(emit(around(bne(14, 0, 3))).find("KV_ROM_POLL(r[6] + 0x1044u, 0x1u, 1, 30u, "),
              std::string::npos);
    std::vector<u32> exit_on_clear = form;
    exit_on_clear[5] = beq(2, 0, 3);
    EXPECT_NE(emit(exit_on_clear).find("KV_ROM_POLL(r[6] + 0x1044u, 0x2u, 1, 30u, "), std::string::npos);
    struct Other {
        const char* name;
        std::vector<std::pair<size_t, u32>> words;  // in place of form's
    };
    const Other others[] = {
        {"reads RAM", {{0, 0x3C068000u}}},
        {"counts up", {{6, addiu(3, 3, 1)}}},
        {"counts another register than it tests", {{6, addiu(4, 4, 0xFFFF)}}},
        {"counts in its base", {{1, addiu(6, 0, 1024)}, {6, addiu(6, 6, 0xFFFF)}, {7, bne(6, 0, -6)}}},
        {"masks another register", {{4, 0x30620002u}}},
        {"tests with an or", {{4, 0x34420002u}}},
        {"compares with a register", {{5, bne(2, 4, 3)}}},
        {"fills the load's delay", {{3, addiu(5, 5, 1)}}},
        {"fills the count block's delay slot", {{8, addiu(5, 5, 1)}}},
        {"branches back elsewhere", {{7, bne(3, 0, -5)}}},
        {"loads a halfword", {{2, 0x84C21044u}}},
        {"loads its counter", {{2, lw(3, 6, 0x1044)}, {4, 0x30620002u}}},
        {"masks into its counter", {{4, 0x30430002u}, {5, bne(3, 0, 3)}}},
        {"loads its base", {{2, lw(6, 6, 0x1044)}, {4, 0x30C20002u}}},
        {"masks into its base", {{4, 0x30460002u}, {5, bne(6, 0, 3)}}},
    };
    for (const Other& o : others) {
        std::vector<u32> words = form;
        for (const auto& [i, w] : o.words) words[i] = w;
        EXPECT_EQ(emit(words).find("KV_ROM_POLL("), std::string::npos) << o.name;
    }
}

TEST_F(Generator, KernelLoopWithCallGolden) {
    // 0x540: loop over a load, a call at 0x550 returning to 0x558, run-on at 0x560.
    put(0x540, {lw(8, 4, 0), addiu(4, 4, 4), bne(8, 0, -3), NOP, jal(0x600), NOP, addiu(2, 0, 1), NOP});
    put(0x560, {JR_RA, NOP});
    put(0x600, {JR_RA, NOP});
    p.seeds = {0x540, 0x560};
    recomp::discover(p);
    golden("kernel_loop.c", recomp::emit_function(p, fn(0x540)));
}

TEST_F(Generator, UnitIsDeterministicAndSortsItsTable) {
    put(kRom, {jal(kRom + 0x100), NOP, j(kRom), NOP});
    put(kRom + 0x100, {JR_RA, NOP});
    put(0x540, {JR_RA, NOP});
    p.seeds = {0x540};
    p.module_name = "tiny";
    p.image_id = "TINY";
    recomp::discover(p);
    const std::string a = recomp::emit_unit(p, {});
    recomp::discover(p);
    EXPECT_EQ(a, recomp::emit_unit(p, {}));
    const size_t k = a.find("{0x00000540u, func_00000540}");
    const size_t r = a.find("{0x1FC00000u, func_BFC00000}");
    const size_t e = a.find("{0x1FC00008u, bios_entry_stub_BFC00008}");
    ASSERT_NE(k, std::string::npos);
    ASSERT_NE(r, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LT(k, r);
    EXPECT_LT(r, e);
    EXPECT_NE(a.find("\"TINY\""), std::string::npos);
    EXPECT_NE(a.find("const CompiledModule tiny_module"), std::string::npos);
}

// The library form: the unit compiles with tcc against the toolchain's
// headers alone, exports the BIOS module contract, and its init keeps the
// tables only when the callback table has the size it was built for.
TEST_F(Generator, LibraryFormCompilesAndChecksItsCallbackTable) {
    put(kRom, {jal(kRom + 0x100), NOP, j(kRom), NOP});
    put(kRom + 0x100, {JR_RA, NOP});
    put(0x540, {JR_RA, NOP});
    p.seeds = {0x540};
    p.module_name = "tiny";
    p.image_id = "TINY";
    p.built_in = 0;
    p.bios_library = true;
    recomp::discover(p);
    const std::string unit = recomp::emit_unit(p, {});
    EXPECT_NE(unit.find("#include \"kelvane/bios_module_prelude.h\""), std::string::npos);
    EXPECT_EQ(unit.find("unit_routines.h"), std::string::npos);
    EXPECT_EQ(unit.find("\nvoid func_"), std::string::npos) << "functions stay inside the library";
    EXPECT_NE(unit.find("static const CompiledModule tiny_module"), std::string::npos);

    const std::filesystem::path dir =
        std::filesystem::current_path() / ("library_form_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "include" / "compiled");
    std::filesystem::copy(std::string(KELVANE_SOURCE_DIR) + "/include/kelvane", dir / "include" / "kelvane");
    std::filesystem::copy_file(std::string(KELVANE_SOURCE_DIR) + "/compiled/bios_dispatcher.h",
                               dir / "include" / "compiled" / "bios_dispatcher.h");
    std::ofstream(dir / "unit.c") << unit;
    const ProcessResult cc = process_run({"/usr/bin/tcc", "-shared", "-I", (dir / "include").string(), "-o",
                                          (dir / "unit.so").string(), (dir / "unit.c").string()});
    ASSERT_EQ(cc.exit_status, 0) << cc.err << cc.error;

    void* lib = dlopen((dir / "unit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using U32Fn = u32 (*)(void);
    using InitFn = int (*)(const OverlayHostTable*, const BiosModuleCallbacks*);
    using BackendFn = const CompiledModule* (*)(void);
    EXPECT_EQ(reinterpret_cast<U32Fn>(dlsym(lib, "psx_bios_module_abi"))(), 0x00020002u);
    EXPECT_EQ(reinterpret_cast<U32Fn>(dlsym(lib, "psx_bios_module_codegen_hash"))(), 0x0BEA7895u);
    EXPECT_EQ(dlsym(lib, "func_00000540"), nullptr);
    const auto init = reinterpret_cast<InitFn>(dlsym(lib, "psx_bios_module_init"));
    OverlayHostTable host{};
    BiosModuleCallbacks callbacks{};
    callbacks.struct_size = 191;
    EXPECT_EQ(init(&host, &callbacks), 0);
    EXPECT_EQ(init(&host, nullptr), 0);
    callbacks.struct_size = 192;
    EXPECT_EQ(init(&host, &callbacks), 1);
    const CompiledModule* m = reinterpret_cast<BackendFn>(dlsym(lib, "psx_bios_module_backend"))();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->image->image_id, "TINY");
    EXPECT_EQ(m->image->built_in, 0u);
    EXPECT_EQ(m->image->size, 0x80000u);
    EXPECT_NE(m->dispatch, nullptr);
    EXPECT_NE(m->call, nullptr);
    EXPECT_EQ(m->kernel_entry_count, 1u);
    dlclose(lib);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Seeds of an image without a symbol list: pointer words into the code
// windows whose target starts a function (after a "jr ra" and its delay
// slot, or opening a stack frame); other words are no seeds.
TEST_F(Generator, ScannedSeedsArePointersToFunctionStarts) {
    constexpr u32 kAddiuSpDown = 0x27BDFFE8u;  // addiu sp, sp, -24
    put(kRom + 0x100, {JR_RA, NOP, addiu(2, 0, 1), JR_RA, NOP});  // ROM function at +0x108
    put(kRom + 0x200, {kAddiuSpDown, JR_RA, NOP});                 // opens a frame
    put(kRom + 0x300, {addiu(2, 0, 2), JR_RA, NOP});               // mid-stream, no start
    put(0x540, {kAddiuSpDown, JR_RA, NOP});                         // kernel function
    put(0x80030010u, {kAddiuSpDown, JR_RA, NOP});                   // shell function
    // A table of pointers in the ROM's data.
    put(kRom + 0x1000, {kRom + 0x108, 0x9FC00200u, kRom + 0x300, 0x80000540u, 0xA0030010u, 0x00000540u,
                        kRom + 0x10A, 0x80100000u, kRom + 0x104});
    const std::set<u32> found = recomp::scan_code_pointers(p);
    EXPECT_EQ(found, (std::set<u32>{kRom + 0x108, kRom + 0x200, 0x540, 0x80030010u}));
}

TEST_F(Generator, GuestLongjmpReturnLeavesTheDelivery) {
    put(kRom, {addiu(2, 4, 1), JR_RA, NOP});
    put(kRom + 0x40, {JR_RA, NOP});
    p.seeds = {kRom + 0x40};
    p.longjmp_returns = {kRom + 4};
    recomp::discover(p);
    const std::string marked = recomp::emit_function(p, fn(kRom));
    const size_t pc = marked.find("ctx->pc = target;");
    const size_t exit = marked.find("cpu_guest_longjmp_exit();");
    ASSERT_NE(exit, std::string::npos);
    EXPECT_LT(pc, exit);
    EXPECT_EQ(recomp::emit_function(p, fn(kRom + 0x40)).find("cpu_guest_longjmp_exit"), std::string::npos);
}

TEST(Seeds, ParsesEntriesAndRejectsBadLines) {
    Program p;
    std::string error;
    EXPECT_TRUE(p.parse_seeds("0x540 # kernel\nnocode 0x46A0\nlongjmp 0xBFC06720\npatch 0x27B4 0x27E4\n\n", &error));
    EXPECT_EQ(p.seeds, std::set<u32>{0x540});
    EXPECT_EQ(p.nocode, std::set<u32>{0x46A0});
    EXPECT_EQ(p.longjmp_returns, std::set<u32>{0xBFC06720u});
    ASSERT_EQ(p.patch_ranges.size(), 1u);
    for (const char* bad : {"0x540x\n", "patch 0x10 0x8\n", "nocode\n", "0x100000000\n", "jump 0x10\n"}) {
        Program q;
        EXPECT_FALSE(q.parse_seeds(bad, &error)) << bad;
    }
}

// --- game form -------------------------------------------------------------------



constexpr u32 kLoad = 0x80010000u;
u32 addu(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21u; }
u32 add(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x20u; }
u32 bgtz(u32 rs, s16 off) { return 0x1C000000u | rs << 21 | static_cast<u16>(off); }

// A tiny game: main calls the second start of a loop whose back branch
// reaches code before it, so the loop and that start share one region; the
// seeded function before them runs on into the region's head.
//   80010000 main:  add v1,a0,a1 ; lw t0,1(a0) ; jal S ; nop ; jr ra ; nop
//   80010020 H:     addiu v0,zero,0            (seeded; runs on into L)
//   80010024 L:     addu v0,v0,a0              (loop top, a start of its own)
//   80010028 S:     addiu a0,a0,-1 ; bgtz a0,L ; nop ; jr ra ; nop
class GameGenerator : public ::testing::Test {
protected:
    Program p;
    static constexpr u32 kH = 0x80010020u, kL = 0x80010024u, kS = 0x80010028u;
    void SetUp() override {
        p.form = recomp::Form::Game;
        p.game = {kLoad, 0x40, kLoad};
        p.rom.assign(0x40, 0);
        put(kLoad, {add(3, 4, 5), lw(8, 4, 1), jal(kS), NOP, JR_RA, NOP});
        put(kH, {addiu(2, 0, 0), addu(2, 2, 4), addiu(4, 4, 0xFFFF), bgtz(4, -3), NOP, JR_RA, NOP});
        p.seeds.insert(kH);
        recomp::discover(p);
    }
    void put(u32 address, std::initializer_list<u32> words) {
        u32 off = address - kLoad;
        for (u32 w : words) {
            for (int i = 0; i < 4; ++i) p.rom[off + i] = static_cast<u8>(w >> (8 * i));
            off += 4;
        }
    }
    std::string unit() {
        std::string text, error;
        EXPECT_TRUE(recomp::emit_game_unit(p, &text, &error)) << error;
        return text;
    }
};

TEST_F(GameGenerator, LoopIntoAnEarlierStartFormsARegion) {
    std::vector<u32> heads;
    for (const auto& [head, r] : p.regions) heads.push_back(head);
    EXPECT_EQ(heads, (std::vector<u32>{kLoad, kH, kL}));
    EXPECT_EQ(p.regions.at(kL).starts, (std::vector<u32>{kL, kS}));
    EXPECT_EQ(p.regions.at(kL).end, 0x8001003Cu);
    EXPECT_EQ(p.region_of.at(kS), kL);
}

TEST_F(GameGenerator, UnitGolden) { golden_file("game_unit.c", unit()); }

TEST_F(GameGenerator, GameFormShapes) {
    const std::string text = unit();
    auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
    // Stub: current_func, then the body with its start.
    EXPECT_TRUE(has("static void game_entry_stub_80010028(CpuContext* ctx) {\n    current_func = 0x80010028u;\n"
                    "    game_shared_body_80010024(ctx, 0x80010028u);\n}"));
    // The body returns at once for a start it does not serve.
    EXPECT_TRUE(has("    switch (start) {\n    case 0x80010028u: goto L_80010028;\n    default: return;\n    }"));
    // Run-on: a checked direct call of the region head.
    EXPECT_TRUE(has("    if (game_module_entry_valid(0x80010024u)) {\n        ctx->pc = 0;\n"
                    "        func_80010024(ctx);\n    } else {\n        ctx->pc = 0x80010024u;\n    }"));
    // No alignment or overflow traps in the game form.
    EXPECT_FALSE(has("cpu_address_error"));
    EXPECT_FALSE(has("cpu_overflow"));
    // Tables: the region's starts check the whole region.
    EXPECT_TRUE(has("    {0x80010020u, 4u},\n    {0x80010024u, 24u},\n    {0x80010024u, 24u},\n"));
    EXPECT_TRUE(has("    {0x80010028u, 0x00000000u, 3u, 1u, game_entry_stub_80010028},"));
    EXPECT_TRUE(has("    {0x80010010u, 0x80010010u, 0u, 1u, func_80010000},"));
    EXPECT_TRUE(has("game_module_register(&game_module_record);"));
}

// The rules that set the game form apart from the BIOS form: a system call
// without pc store or result test, BREAK as no operation (a divide-by-zero
// guard runs on), the link register written before the delay slot only, and
// the jump register read before it.
//   80010000: syscall ; bne a1,zero,+2 ; divu a0,a1 ; break 7
//   80010010: mflo v0 ; jalr t9 ; addiu t9,t9,8 ; jal G ; addiu ra,ra,8 ;
//             jr ra ; nop ; nop
//   80010030 G: jr ra ; nop
TEST(GameFormRules, SystemCallBreakLinkAndJumpRegister) {
    Program p;
    p.form = recomp::Form::Game;
    p.game = {kLoad, 0x38, kLoad};
    p.rom.assign(0x38, 0);
    const u32 words[] = {0x0000000Cu, bne(5, 0, 2), 0x0085001Bu, 0x0007000Du, 0x00001012u, 0x0320F809u,
                         addiu(25, 25, 8), jal(0x80010030u), addiu(31, 31, 8), JR_RA, NOP, NOP, JR_RA, NOP};
    for (u32 i = 0; i < std::size(words); ++i)
        for (int b = 0; b < 4; ++b) p.rom[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
    recomp::discover(p);
    std::string text, error;
    ASSERT_TRUE(recomp::emit_game_unit(p, &text, &error)) << error;
    golden_file("game_forms.c", text);
    auto at = [&](const std::string& s) { return text.find(s); };
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t i = text.find(s); i != std::string::npos; i = text.find(s, i + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("cpu_syscall(ctx);"), 1u);
    EXPECT_EQ(at("if (cpu_syscall"), std::string::npos);
    EXPECT_EQ(at("ctx->pc = 0x80010000u;"), std::string::npos) << "no pc store before the system call";
    EXPECT_EQ(at("cpu_break"), std::string::npos);
    // The code after BREAK is compiled and reached by running on.
    ASSERT_NE(at("/* 8001000C: 0007000D"), std::string::npos);
    EXPECT_EQ(text.substr(at("/* 8001000C: 0007000D"), at("L_80010010:;") - at("/* 8001000C: 0007000D")).find("KV_EXIT"),
              std::string::npos);
    // JALR: the target before the delay slot that changes t9; each link once.
    EXPECT_LT(at("const u32 target = r[25];"), at("/* 80010018:"));
    EXPECT_EQ(count("r[31] = 0x8001001Cu;"), 1u);
    EXPECT_EQ(count("r[31] = 0x80010024u;"), 2u) << "once in the quiet form and once in the exact form";
}

// The tick's window a caller's last load leaves open: a run at the start
// whose first load follows only effect-free steps and stores admits it where
// none of those steps clears its entry (a0, t0, a1 here), its first load
// takes back what the open entry's credit absorbed of the three ticks, and a
// store that needs the bus writes out the two before it. A block that loads
// far from any load or open start keeps the closed test.
//   80010000: addiu t0,a0,1 ; sw t0,0(a1) ; lw v0,4(a1) ; 9 x addiu t1,t1,1 ;
//             bne t1,zero,+2 ; nop ; addiu v0,v0,1
//   8001003C: addiu v0,v0,2 ; lw t2,8(a1) ; addiu v0,v0,3 ; jr ra ; nop
TEST(GameQuietRuns, OpenWindowAtTheStartIsAdmittedWhereNoStepClearsIt) {
    Program p;
    p.form = recomp::Form::Game;
    p.game = {kLoad, 0x50, kLoad};
    p.rom.assign(0x50, 0);
    std::vector<u32> words = {addiu(8, 4, 1), 0xACA80000u /* sw t0,0(a1) */, lw(2, 5, 4)};
    for (int i = 0; i < 9; ++i) words.push_back(addiu(9, 9, 1));
    for (u32 w : {bne(9, 0, 2), NOP, addiu(2, 2, 1), addiu(2, 2, 2), lw(10, 5, 8), addiu(2, 2, 3), JR_RA, NOP})
        words.push_back(w);
    ASSERT_EQ(words.size() * 4, p.rom.size());
    for (u32 i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b) p.rom[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
    recomp::discover(p);
    std::string text, error;
    ASSERT_TRUE(recomp::emit_game_unit(p, &text, &error)) << error;
    const size_t start = text.find("if (KV_QUIET_MEMORY_OPEN(0x130u) && KV_CACHED(0x80010000u)");
    ASSERT_NE(start, std::string::npos) << text;
    const size_t store = text.find("ctx->mem.write32(addr, qv);", start);
    const size_t load = text.find("/* 80010008:", start);
    ASSERT_NE(load, std::string::npos);
    EXPECT_LT(text.find("kv_quiet_window(ctx, 2, 0, &cyc);", start), store) << "the store's bail, two ticks";
    EXPECT_NE(text.find("kv_quiet_window(ctx, 3, 1, &cyc);", load), std::string::npos) << "the first load closes";
    EXPECT_NE(text.find("if (KV_QUIET_MEMORY() && KV_CACHED(0x8001003Cu)"), std::string::npos) << "no load nearby";
}

// A switch through a table: its cases become blocks, and so entries, of the
// function, and the jump reaches them as a host jump; the count comes from
// the bound test, and without one the table ends at the first word that
// cannot be a case (here a delay slot).
//   80010000: andi a0,a0,3 ; sltiu v0,a0,3 ; beq v0,zero,D ; sll a0,a0,2
//             lui v0,0x8001 ; addiu v0,v0,0x60 ; addu v0,v0,a0 ; lw v0,0(v0) ;
//             nop ; jr v0 ; nop
//   8001002C C0: addiu v0,zero,1 ; jr ra ; nop      80010038 C1, 80010044 C2 alike
//   80010050 D:  jr ra ; nop
//   80010060 table: C0, C1, C2, then 0x80010034 (C0's delay slot), 0x80010030
TEST(GameSwitch, TableCasesBecomeBlocksAndEntries) {
    constexpr u32 kLoad = 0x80010000u;
    for (const bool bounded : {true, false}) {
        Program p;
        p.form = recomp::Form::Game;
        p.game = {kLoad, 0x78, kLoad};
        p.rom.assign(0x78, 0);
        const u32 words[] = {0x30840003u, bounded ? 0x2C820003u : NOP, beq(2, 0, 17), 0x00042080u, 0x3C028001u,
                             addiu(2, 2, 0x60), 0x00441021u, lw(2, 2, 0), NOP, 0x00400008u, NOP,
                             addiu(2, 0, 1), JR_RA, NOP, addiu(2, 0, 2), JR_RA, NOP, addiu(2, 0, 3), JR_RA, NOP,
                             JR_RA, NOP, NOP, NOP,
                             0x8001002Cu, 0x80010038u, 0x80010044u, 0x80010034u, 0x80010030u};
        for (size_t i = 0; i < std::size(words); ++i)
            for (int b = 0; b < 4; ++b) p.rom[i * 4 + b] = static_cast<u8>(words[i] >> (8 * b));
        recomp::discover(p);
        ASSERT_EQ(p.functions.size(), 1u);
        const recomp::Function& f = p.functions.at(kLoad);
        for (u32 c : {0x8001002Cu, 0x80010038u, 0x80010044u}) EXPECT_TRUE(f.blocks.count(c)) << std::hex << c;
        EXPECT_FALSE(f.blocks.count(0x80010034u)) << "a delay slot is never a case";
        EXPECT_FALSE(f.blocks.count(0x80010030u)) << "the table ends before this word";
        std::string text, error;
        ASSERT_TRUE(recomp::emit_game_unit(p, &text, &error)) << error;
        EXPECT_NE(text.find("    {0x80010038u, 0x80010038u, 0u, 1u, func_80010000},"), std::string::npos);
        // The jump itself goes straight to the case inside the function.
        EXPECT_NE(text.find("        switch (target) {\n        case 0x8001002Cu: goto L_8001002C;\n"
                            "        case 0x80010038u: goto L_80010038;\n        case 0x80010044u: goto L_80010044;\n"
                            "        default: break;\n        }\n        ctx->pc = target;"),
                  std::string::npos)
            << text;
    }
}

// The module form of the same program: the game form's bodies over the
// module prelude, one export per function start and the contract exports,
// and a manifest whose function lines name each start, its region and the
// CRC-32 of the region's bytes.
TEST_F(GameGenerator, OverlayModuleFormExportsAndManifest) {
    p.overlay_module = true;
    std::string text, ranges, error;
    ASSERT_TRUE(recomp::emit_overlay_module(p, &text, &ranges, &error)) << error;
    EXPECT_NE(text.find("#include \"kelvane/overlay_prelude.h\""), std::string::npos);
    // Definitions at file level that are not static: exactly the exports.
    std::vector<std::string> exports;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("static", 0) != 0 && l.size() > 2 && l.substr(l.size() - 1) == "{" && l[0] != ' ')
            exports.push_back(l.substr(0, l.find('(')));
    for (const std::string& l : {std::string("u32 overlay_abi(void) { return OVERLAY_MODULE_ABI; }"),
                                 std::string("void overlay_init(const OverlayHostTable* table) { kv_host = table; }"),
                                 std::string("void overlay_flush_cycles(void) { kv_charge(); }")})
        EXPECT_NE(text.find(l), std::string::npos) << l;
    EXPECT_EQ(exports, (std::vector<std::string>{"void func_80010000", "void func_80010020", "void func_80010024",
                                                 "void func_80010028"}));
    // Module code leaves for the loader to choose the next function, and has
    // no quiet form (it cannot see the switches that form tests).
    EXPECT_EQ(text.find("game_module_entry_valid"), std::string::npos);
    EXPECT_EQ(text.find("KV_QUIET"), std::string::npos);

    OverlayManifest m;
    ASSERT_TRUE(overlay_manifest_parse(ranges, &m)) << ranges;
    EXPECT_EQ(m.kind, 1);
    EXPECT_EQ(m.segment, 0x80000000u);
    ASSERT_TRUE(m.has_pair);
    char pair[64];
    std::snprintf(pair, sizeof pair, "u64 overlay_pair_id(void) { return 0x%016llXull; }",
                  static_cast<unsigned long long>(m.pair_id));
    EXPECT_NE(text.find(pair), std::string::npos) << "the export names the manifest's pair";
    // The reflected CRC-32 of bytes [lo, hi) of the image, bit by bit.
    auto crc_of = [&](u32 lo, u32 hi) {
        u32 c = 0xFFFFFFFFu;
        for (u32 a = lo; a < hi; ++a) {
            c ^= p.rom[a - kLoad];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    struct Expect {
        u32 entry, start, length;
    };
    const Expect rows[] = {{kLoad, kLoad, 0x18}, {kH, kH, 4}, {kL, kL, 24}, {kS, kL, 24}};
    ASSERT_EQ(m.count, 4);
    for (int i = 0; i < 4; ++i) {
        const OverlayManifestEntry& e = m.entries[i];
        EXPECT_TRUE(overlay_manifest_entry_ok(e)) << i;
        EXPECT_EQ(e.entry, rows[i].entry) << i;
        ASSERT_EQ(e.range_count, 1) << i;
        EXPECT_EQ(e.range_starts[0], rows[i].start) << i;
        EXPECT_EQ(e.range_lengths[0], rows[i].length) << i;
        EXPECT_EQ(e.crc, crc_of(rows[i].start, rows[i].start + rows[i].length)) << i;
    }
}

// A function that ends in a jump to a stub earlier in the image makes one
// region with it; the manifest claims the code the unit was compiled from
// (the jump's delay slot included) and not the function lying between the
// two, which the unit never compiled: the loader would run the unit for a
// call there.
TEST(OverlayModuleManifest, RangesLeaveOutCodeBetweenARegionsFunctions) {
    constexpr u32 kBase = 0x80010000u;
    Program p;
    p.form = recomp::Form::Game;
    p.overlay_module = true;
    const u32 words[] = {addiu(10, 0, 0xB0), 0x01400008u, addiu(9, 0, 0xA),  // stub: jr t2
                         addiu(2, 0, 1),     JR_RA,       NOP,               // a function no seed reaches
                         0x3C028001u,        0x08004000u, NOP};              // lui v0; j stub
    p.game = {kBase, static_cast<u32>(sizeof words), kBase + 0x18};
    p.rom.resize(sizeof words);
    std::memcpy(p.rom.data(), words, sizeof words);
    p.seeds = {kBase + 0x18};
    recomp::discover(p);
    std::string text, ranges, error;
    ASSERT_TRUE(recomp::emit_overlay_module(p, &text, &ranges, &error)) << error;
    OverlayManifest m;
    ASSERT_TRUE(overlay_manifest_parse(ranges, &m)) << ranges;
    u32 crc = 0xFFFFFFFFu;  // the reflected CRC-32 of the two runs, bit by bit
    for (u32 a : {0u, 4u, 8u, 0x18u, 0x1Cu, 0x20u})
        for (int b = 0; b < 4; ++b) {
            crc ^= p.rom[a + b];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    for (int i = 0; i < m.count; ++i) {
        const OverlayManifestEntry& e = m.entries[i];
        EXPECT_TRUE(overlay_manifest_entry_ok(e)) << ranges;
        ASSERT_EQ(e.range_count, 2) << ranges;
        EXPECT_EQ(e.range_starts[0], kBase);
        EXPECT_EQ(e.range_lengths[0], 12u);
        EXPECT_EQ(e.range_starts[1], kBase + 0x18);
        EXPECT_EQ(e.range_lengths[1], 12u);
        EXPECT_EQ(e.crc, ~crc) << ranges;
    }
    EXPECT_GE(m.count, 1);
}

TEST_F(GameGenerator, EmptyProgramIsRefused) {
    Program empty;
    empty.form = recomp::Form::Game;
    empty.game = {kLoad, 4, kLoad};
    empty.rom.assign(4, 0xFF);  // not an instruction
    recomp::discover(empty);
    std::string text, error;
    EXPECT_FALSE(recomp::emit_game_unit(empty, &text, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
