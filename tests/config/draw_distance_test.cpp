// [[draw_distance.clamp]]: the instruction sites whose source register is
// clamped, and the order in which the description's code-site sections are
// read, so that of several faults the first in that order is reported.
#include "config/game_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace {

// Instruction words, encoded by hand.
constexpr u32 ORI_6_5_1 = 0x34A60001;    // ori $6, $5, 1: reads $5 through rs
// 0x34C5 splits into opcode 0x0D, rs 6 and rt 5. The rt field of ori is its destination, so
// register 5 appears in the word without being read.
constexpr u32 ORI_5_6_1 = 0x34C50001;    // ori $5, $6, 1: writes $5, reads $6
// Register 5 is both source and destination here. Being written as well does not disqualify it,
// since the entry built from this word is expected to load.
constexpr u32 ADDIU_5_5_1 = 0x24A50001;  // addiu $5, $5, 1
// 0x00C5 holds rs 6 and rt 5, so this word covers the second source field of a three-register
// instruction.
constexpr u32 SLT_7_6_5 = 0x00C5382A;    // slt $7, $6, $5: reads $5 through rt
constexpr u32 SRA_7_6_2 = 0x00063883;    // sra $7, $6, 2: reads only rt ($6)
// 0x00A6 holds rs 5 and rt 6, where SRA_7_6_2 has rs 0. A check that looked at rs for every
// instruction would wrongly accept reg 5.
constexpr u32 SRA_RS5 = 0x00A63883;      // the same with rs = 5, a field SRA does not read

// Builds one complete table entry, so calls can be joined with + to make several. reg and max are
// 64-bit so that a case can write values just outside the accepted range, such as 2147483648.
std::string clamp(u32 address, u32 expected, s64 reg, s64 max) {
    // The two words go out as quoted hex without a 0x prefix, while reg and max are bare TOML
    // integers.
    return fmt::format("[[draw_distance.clamp]]\naddress = \"{:08X}\"\nexpected = \"{:08X}\"\nreg = {}\nmax = {}\n",
                       address, expected, reg, max);
}

TEST(DrawDistance, ReadsEntriesAsWritten) {
    ConfigScratch scratch;
    // The addresses lie in three different segments, but their physical parts are 0x10000, 0x10004
    // and 0x10008, so none counts as a duplicate. The first two max values are the ends of the
    // signed 32-bit range.
    const GameConfig cfg = scratch.load(clamp(0x80010000, ORI_6_5_1, 5, 2147483647) +
                                        clamp(0x00010004, SLT_7_6_5, 5, -2147483648) +
                                        clamp(0xA0010008, ADDIU_5_5_1, 5, 100));
    // Fatal on failure, because the lines below index the first three elements.
    ASSERT_EQ(cfg.draw_distance_clamps.size(), 3u);
    EXPECT_EQ(cfg.draw_distance_clamps[0].address, 0x80010000u);
    EXPECT_EQ(cfg.draw_distance_clamps[0].expected, ORI_6_5_1);
    EXPECT_EQ(cfg.draw_distance_clamps[0].reg, 5);
    EXPECT_EQ(cfg.draw_distance_clamps[0].max, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    EXPECT_EQ(cfg.draw_distance_clamps[1].max, -2147483647 - 1);
    // The segment bits survive loading: the address is stored as written, not reduced to its
    // physical part.
    EXPECT_EQ(cfg.draw_distance_clamps[2].address, 0xA0010008u);
    // A [draw_distance] table with no clamp entries is valid and gives an empty list, not an
    // error.
    EXPECT_TRUE(scratch.load("[draw_distance]\n").draw_distance_clamps.empty());
}

TEST(DrawDistance, ThreeHundredEntriesAreReadWhole) {
    ConfigScratch scratch;
    std::string snippet;
    // Each address is one instruction word after the last, which keeps them aligned and distinct.
    // Using i as max lets the final entry be recognised by its value.
    for (u32 i = 0; i < 300; ++i) snippet += clamp(0x80010000 + 4 * i, ADDIU_5_5_1, 5, i);
    const GameConfig cfg = scratch.load(snippet);
    ASSERT_EQ(cfg.draw_distance_clamps.size(), 300u);
    // 4 * 299 is 1196, or 0x4AC, added to 0x80010000.
    EXPECT_EQ(cfg.draw_distance_clamps[299].address, 0x800104ACu);
    EXPECT_EQ(cfg.draw_distance_clamps[299].max, 299);
}

// Both alias cases reduce to physical 0x00010000 once the top three address bits are dropped, and
// the message names the later entry's address as written. Reading a register is not enough:
// 0x00A60018 is mult $5, $6, which reads $5 but puts its result in HI and LO, and it is refused.
// 0x3C050001 is lui $5, 1, which only writes $5. The zero word is a shift on register 0. The max
// cases lie one step outside the signed 32-bit range on either side.
INSTANTIATE_TEST_SUITE_P(
    DrawDistance, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"KusegAliasOfKseg0", clamp(0x80010000, ORI_6_5_1, 5, 1) + clamp(0x00010000, ORI_6_5_1, 5, 1),
                        "{}: duplicate draw-distance clamp address 0x00010000"},
        ConfigErrorCase{"Kseg1AliasOfKseg0", clamp(0x80010000, ORI_6_5_1, 5, 1) + clamp(0xA0010000, ORI_6_5_1, 5, 1),
                        "{}: duplicate draw-distance clamp address 0xA0010000"},
        ConfigErrorCase{"UnalignedBeforeDuplicate",
                        clamp(0x80010000, ORI_6_5_1, 5, 1) + clamp(0x80010002, ORI_6_5_1, 5, 1),
                        "{}: draw-distance clamp address 0x80010002 is not instruction-aligned"},
        ConfigErrorCase{"RegZero", clamp(0x80010000, ORI_6_5_1, 0, 1),
                        "{}: draw-distance clamp at 0x80010000: reg must be 1..31"},
        ConfigErrorCase{"RegThirtyTwo", clamp(0x80010000, ORI_6_5_1, 32, 1),
                        "{}: draw-distance clamp at 0x80010000: reg must be 1..31"},
        ConfigErrorCase{"MaxAboveSigned32", clamp(0x80010000, ORI_6_5_1, 5, 2147483648),
                        "{}: draw-distance clamp at 0x80010000: max is not a signed 32-bit value"},
        ConfigErrorCase{"MaxBelowSigned32", clamp(0x80010000, ORI_6_5_1, 5, -2147483649),
                        "{}: draw-distance clamp at 0x80010000: max is not a signed 32-bit value"},
        ConfigErrorCase{"OriWritingReg", clamp(0x80010000, ORI_5_6_1, 5, 1),
                        "{}: draw-distance clamp at 0x80010000: expected 0x34C50001 must be an ALU instruction that "
                        "reads reg 5"},
        ConfigErrorCase{"Lui", clamp(0x80010000, 0x3C050001, 5, 1),
                        "{}: draw-distance clamp at 0x80010000: expected 0x3C050001 must be an ALU instruction that "
                        "reads reg 5"},
        ConfigErrorCase{"Mult", clamp(0x80010000, 0x00A60018, 5, 1),
                        "{}: draw-distance clamp at 0x80010000: expected 0x00A60018 must be an ALU instruction that "
                        "reads reg 5"},
        ConfigErrorCase{"ZeroWord", clamp(0x80010000, 0, 5, 1),
                        "{}: draw-distance clamp at 0x80010000: expected 0x00000000 must be an ALU instruction that "
                        "reads reg 5"},
        ConfigErrorCase{"ConstantShiftReadsOnlyRt", clamp(0x80010000, SRA_RS5, 5, 1),
                        "{}: draw-distance clamp at 0x80010000: expected 0x00A63883 must be an ALU instruction that "
                        "reads reg 5"}),
    config_error_case_name);

// The accepting counterpart of the SRA_RS5 case: for a constant shift the value being shifted
// comes from rt, here register 6, so naming that register is valid.
TEST(DrawDistance, ConstantShiftPassesThroughRt) {
    ConfigScratch scratch;
    EXPECT_EQ(scratch.load(clamp(0x80010000, SRA_7_6_2, 6, 1)).draw_distance_clamps.size(), 1u);
}

// One fault in each code-site section, in reading order, written into the
// file in the opposite order. Dropping the faults from the front one by one
// shows that each is reported before every later one.
TEST(ReadingOrder, CodeSiteSectionsReportTheirFaultsInReadingOrder) {
    struct Fault {
        // The first character decides placement: '[' marks a snippet with its own table header,
        // anything else is a bare key.
        const char* snippet;
        const char* error;  // after the path and ": ", when path_prefixed
        bool path_prefixed;
    };
    // The order of the rows is the expected reading order and is what the test checks, so a new
    // section's fault belongs at the position where that section is read.
    const Fault faults[] = {
        {"[netplay]\nlocal_viewport = \"x\"\n", "[netplay] local_viewport must be \"vertical_split\", got 'x'", false},
        {"[[recompiler.patch]]\nid = \"\"\naddress = \"0\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "recompiler.patch.id must not be empty", false},
        {"[data_shards]\nfuncs = [\"zz\"]\n",
         "config field 'data_shards.funcs': expected hex string, got 'zz' (stoul: no conversion)", false},
        {"mod_instruction_sites = [\"C0000000\"]\n", "mod instruction site must be aligned main RAM", false},
        {"[load_accel.vsync_query]\nfunc = \"1\"\n",
         "[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
         "must be set together",
         true},
        {"[widescreen]\nnw_textured_edge_scale = 1\n", "[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]",
         true},
        {"[widescreen.cull]\nguard_pixels = 257\n", "[widescreen.cull] guard_pixels must be in [0, 256]", true},
        {"[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two", false},
        {"[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1", false},
        {"[[draw_distance.clamp]]\naddress = \"2\"\nexpected = \"0\"\nreg = 1\nmax = 0\n",
         "draw-distance clamp address 0x00000002 is not instruction-aligned", true},
    };
    const size_t count = std::size(faults);
    ConfigScratch scratch;
    const std::string path = (scratch.dir() / "game.toml").string();
    // With first = 0 the file holds all ten faults and the netplay one must win. With first = 9
    // only the draw-distance fault is left.
    for (size_t first = 0; first < count; ++first) {
        // The [recompiler] key must follow the base file's [recompiler] header.
        std::string snippet;
        // Bare keys go in before any snippet opens a new table, otherwise they would land in that
        // table. From first = 4 on, this loop adds nothing.
        for (size_t i = first; i < count; ++i)
            if (faults[i].snippet[0] != '[') snippet += faults[i].snippet;
        // The comparison happens before the decrement, so the body sees count - 1 down to first
        // and the unsigned index never wraps inside it. For first = 8 it visits 9, then 8. The
        // reversal puts [widescreen.cull] ahead of [widescreen], which TOML permits.
        for (size_t i = count; i-- > first;)
            if (faults[i].snippet[0] == '[') snippet += faults[i].snippet;
        const Fault& expected = faults[first];
        // The conditional yields a std::string in both branches, so the const char* message can be
        // appended to it. The index in the failure text tells which round went wrong.
        EXPECT_EQ(scratch.error(snippet), (expected.path_prefixed ? path + ": " : "") + expected.error)
            << "fault " << first;
    }
}

}  // namespace
