// The widescreen instruction sites: [[widescreen.signed_x_bound]], the lists
// and validated instructions of [widescreen.cull], and the aspect cone.
#include "config/game_config.h"

#include <fmt/format.h>
#include <algorithm>
#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace {

// Instruction words, encoded by hand.
constexpr u32 ADDIU_2_ZERO_M320 = 0x2402FEC0;  // addiu $2, $zero, -320
constexpr u32 ORI_2_ZERO_320 = 0x34020140;     // ori $2, $zero, 320
// Accepted as a signed_x_bound even though it writes $zero, since that rule applies to ADDIU/ORI
// and not to LUI.
constexpr u32 LUI_ZERO_0 = 0x3C000000;         // lui $zero, 0
// LUI has no rs operand; this word holds 3 in that field, and the loader takes it all the same.
constexpr u32 LUI_2_RS3 = 0x3C62001F;          // lui $2, 0x1F with a stray rs field
// The top half 0x1440 is opcode 5, rs 2, rt 0. The refused masked_reject words change one of these
// each: 0x1040 the opcode, 0x1443 rt and 0x1400 rs.
constexpr u32 BNE_2_ZERO = 0x14400010;         // bne $2, $zero, +0x10
constexpr u32 SLT_1_2_3 = 0x0043082A;          // slt $1, $2, $3
// shamt starts at bit 6, so shamt 1 adds 0x40 and turns 0x2A into 0x6A. The keep check accepts
// this word, while the aspect cone refuses it.
constexpr u32 SLT_SHAMT = 0x0043086A;          // the same with shamt 1
constexpr u32 SLTU_1_2_3 = 0x0043082B;         // sltu $1, $2, $3
constexpr u32 SLTI_1_2_320 = 0x28410140;       // slti $1, $2, 320
constexpr u32 SLTI_1_2_512 = 0x28410200;       // slti $1, $2, 512
constexpr u32 SLTIU_1_2_320 = 0x2C410140;      // sltiu $1, $2, 320
constexpr u32 ADDIU_4_ZERO_512 = 0x24040200;   // addiu $4, $zero, 512
constexpr u32 ADDI_4_ZERO_1023 = 0x200403FF;   // addi $4, $zero, 1023

// Writes one element of an array of tables. Calls with the same table name can be strung together,
// each header starting a new element. The fields must end in a newline, or the next header would
// run on into the last value.
std::string entry(const char* table, const std::string& fields) {
    return fmt::format("[[{}]]\n{}", table, fields);
}
std::string bound(u32 address, u32 expected) {
    return entry("widescreen.signed_x_bound", fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\n", address,
                                                          expected));
}
// The mask is printed without padding, so a mask of 0 becomes the text 0 and reaches the nonzero
// check.
std::string masked(u32 address, u32 expected, u32 mask) {
    return entry("widescreen.cull.masked_reject",
                 fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\nreject_mask = \"{:X}\"\n", address,
                             expected, mask));
}
// result is signed and printed without quotes, which lets the refused cases pass -1 as well as 2.
std::string keep(u32 address, u32 expected, s64 result) {
    return entry("widescreen.cull.keep",
                 fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\nresult = {}\n", address, expected, result));
}
// operand goes into the text as given, so a case can pass a wrong word such as RS and test that
// the match is case-sensitive.
std::string scale(u32 address, u32 expected, const char* operand, s64 half_extent) {
    return entry("widescreen.cull.scale",
                 fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\noperand = \"{}\"\nhalf_extent = {}\n",
                             address, expected, operand, half_extent));
}
std::string angle(u32 address, u32 expected) {
    return entry("widescreen.cull.angle",
                 fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\n", address, expected));
}
// more is TOML text for further keys of the same element and must bring its own newline. Left
// empty, the rtpt key is absent, which is a case of its own.
std::string rescue(u32 address, u32 expected, const std::string& more = "") {
    return entry("widescreen.cull.nclip_rescue",
                 fmt::format("address = \"{:08X}\"\nexpected = \"{:08X}\"\n{}", address, expected, more));
}
// BLTZ and BGEZAL share opcode 1 and are told apart by the rt field, 0x00 and 0x11. In these words
// rt is therefore part of the operation and not a register, and rt 2 is among the refused cases.
constexpr u32 BLTZ_4 = 0x04800003;    // bltz $4, +3
constexpr u32 BGEZAL_4 = 0x04910003;  // bgezal $4, +3
constexpr u32 BGTZ_2 = 0x1C400003;    // bgtz $2, +3
constexpr const char* NOT_RESCUE = "{}: [[widescreen.cull.nclip_rescue]] expected must be BLTZ/BGEZ(AL) or BLEZ/BGTZ";
// Makes entries that differ only in address. Steps of 4 keep them aligned and distinct, so nothing
// but their number can be refused: 256 entries run from 80010000 to 800103FC.
std::string masked_run(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += masked(0x80010000 + 4 * i, BNE_2_ZERO, 1);
    return text;
}

// Covers ADDIU, ORI and two LUI words with unusual fields. The entries land in the order of the
// text, and expected keeps the whole instruction word, not just the immediate.
TEST(SignedXBound, AcceptsTheEdgeLoads) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(bound(0x80010000, ADDIU_2_ZERO_M320) + bound(0x80010006, ORI_2_ZERO_320) +
                                        bound(0x80010008, LUI_ZERO_0) + bound(0x8001000C, LUI_2_RS3));
    ASSERT_EQ(cfg.signed_x_bounds.size(), 4u);
    EXPECT_EQ(cfg.signed_x_bounds[0].expected, ADDIU_2_ZERO_M320);
    EXPECT_EQ(cfg.signed_x_bounds[1].address, 0x80010006u);  // no alignment test
}

constexpr const char* NOT_ANGLE =
    "{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
// Five different faults share this text, so the message does not tell which part of the rule was
// broken; the case name does.
constexpr const char* NOT_BNE = "masked_reject needs aligned BNE reg,zero and nonzero reject_mask";

// The refused words change one thing in an ADDIU that loads 320 into $2: 0x24020000 has immediate
// 0, 0x24420140 has rs 2, 0x24000140 has rt 0, and 0x20020140 is ADDI. In the last case 80010000
// and 00010000 are the KSEG0 and KUSEG names of one physical address, so they count as duplicates;
// the message shows the second as it was written.
INSTANTIATE_TEST_SUITE_P(
    SignedXBound, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"ImmediateZero", bound(0x80010000, 0x24020000),
                        "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen "
                        "edge"},
        ConfigErrorCase{"RsNotZero", bound(0x80010000, 0x24420140),
                        "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},
        ConfigErrorCase{"WritesZero", bound(0x80010000, 0x24000140),
                        "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
        ConfigErrorCase{"Addi", bound(0x80010000, 0x20020140),
                        "{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},
        ConfigErrorCase{"KusegAliasOfKseg0",
                        bound(0x80010000, ADDIU_2_ZERO_M320) + bound(0x00010000, ADDIU_2_ZERO_M320),
                        "{}: duplicate [[widescreen.signed_x_bound]] address 0x00010000"}),
    config_error_case_name);

// Duplicates are found across segments, so A0010000 repeats 80010000. A text should break a single
// rule, unless it is meant to show the order of checks, because an earlier check would answer with
// its own message. SLTI, which has an immediate in place of a second source register, is refused
// for scale though keep accepts it. 0x2404FFFF carries the immediate -1, since ADDIU sign-extends,
// and so falls below the angle range, while 0x24040400 with 1024 lies one above it.
INSTANTIATE_TEST_SUITE_P(
    Cull, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"ListMalformed", "[widescreen.cull]\nbltz_sites = [\"80010000\", \"g\"]\n",
                        "config field 'widescreen.cull.bltz_sites': expected hex string, got 'g' (stoul: no "
                        "conversion)"},
        ConfigErrorCase{"ClipEdgeWidthZero", "[widescreen.cull]\nclip_edge_width = 0\n",
                        "{}: [widescreen.cull] clip_edge_width must be 1..1024"},
        ConfigErrorCase{"ClipEdgeWidthAbove", "[widescreen.cull]\nclip_edge_width = 1025\n",
                        "{}: [widescreen.cull] clip_edge_width must be 1..1024"},
        ConfigErrorCase{"GuardPixelsAbove", "[widescreen.cull]\nguard_pixels = 257\n",
                        "{}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        ConfigErrorCase{"ActivationGuardNegative", "[widescreen.cull]\nactivation_guard_pixels = -1\n",
                        "{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        ConfigErrorCase{"MaskedBeq", masked(0x80010000, 0x10400010, 1), NOT_BNE},
        ConfigErrorCase{"MaskedBneTwoRegisters", masked(0x80010000, 0x14430010, 1), NOT_BNE},
        ConfigErrorCase{"MaskedBneZeroZero", masked(0x80010000, 0x14000010, 1), NOT_BNE},
        ConfigErrorCase{"MaskedUnaligned", masked(0x80010002, BNE_2_ZERO, 1), NOT_BNE},
        ConfigErrorCase{"MaskedZeroMask", masked(0x80010000, BNE_2_ZERO, 0), NOT_BNE},
        ConfigErrorCase{"MaskedKseg1Alias", masked(0x80010000, BNE_2_ZERO, 1) + masked(0xA0010000, BNE_2_ZERO, 2),
                        "duplicate masked_reject address"},
        ConfigErrorCase{"MaskedTwoHundredFiftySeven", masked_run(257), "masked_reject supports at most 256 sites"},
        ConfigErrorCase{"KeepAddiu", keep(0x80010000, ADDIU_4_ZERO_512, 0),
                        "{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        ConfigErrorCase{"KeepResultTwo", keep(0x80010000, SLT_1_2_3, 2),
                        "{}: [[widescreen.cull.keep]] result must be 0 or 1"},
        ConfigErrorCase{"KeepResultNegative", keep(0x80010000, SLT_1_2_3, -1),
                        "{}: [[widescreen.cull.keep]] result must be 0 or 1"},
        ConfigErrorCase{"KeepDuplicate", keep(0x80010000, SLT_1_2_3, 0) + keep(0x00010000, SLT_1_2_3, 1),
                        "{}: duplicate [[widescreen.cull.keep]] address 0x00010000"},
        // The operand is checked before the instruction word.
        ConfigErrorCase{"ScaleOperandUpperCaseFirst", scale(0x80010000, SLTI_1_2_320, "RS", 8),
                        "{}: [[widescreen.cull.scale]] operand must be rs or rt"},
        ConfigErrorCase{"ScaleHalfExtentAbove", scale(0x80010000, SLT_1_2_3, "rt", 1025),
                        "{}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
        ConfigErrorCase{"ScaleHalfExtentZero", scale(0x80010000, SLT_1_2_3, "rt", 0),
                        "{}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
        ConfigErrorCase{"ScaleSlti", scale(0x80010000, SLTI_1_2_320, "rs", 8),
                        "{}: [[widescreen.cull.scale]] expected must be SLT/SLTU"},
        ConfigErrorCase{"ScaleDuplicate",
                        scale(0x80010000, SLT_1_2_3, "rs", 8) + scale(0xA0010000, SLTU_1_2_3, "rt", 8),
                        "{}: duplicate [[widescreen.cull.scale]] address 0xA0010000"},
        ConfigErrorCase{"AngleImmediate1024", angle(0x80010000, 0x24040400), NOT_ANGLE},
        ConfigErrorCase{"AngleImmediateMinusOne", angle(0x80010000, 0x2404FFFF), NOT_ANGLE},
        ConfigErrorCase{"AngleRsNotZero", angle(0x80010000, 0x24240200), NOT_ANGLE},
        ConfigErrorCase{"AngleOri", angle(0x80010000, 0x34040200), NOT_ANGLE},
        ConfigErrorCase{"AngleUnaligned", angle(0x80010002, ADDIU_4_ZERO_512),
                        "{}: cull-angle address 0x80010002 is not instruction-aligned"},
        ConfigErrorCase{"AngleDuplicate", angle(0x80010000, ADDIU_4_ZERO_512) + angle(0x00010000, ADDIU_4_ZERO_512),
                        "{}: duplicate cull-angle address 0x00010000"},
        ConfigErrorCase{"RescueBeq", rescue(0x80010000, 0x10400003), NOT_RESCUE},
        ConfigErrorCase{"RescueRegimmRt2", rescue(0x80010000, 0x04820003), NOT_RESCUE},
        ConfigErrorCase{"RescueBgtzRt1", rescue(0x80010000, 0x1C410003), NOT_RESCUE},
        ConfigErrorCase{"RescueUnaligned", rescue(0x80010002, BLTZ_4),
                        "{}: nclip-rescue address 0x80010002 is not instruction-aligned"},
        ConfigErrorCase{"RescueDuplicate", rescue(0x80010000, BLTZ_4) + rescue(0xA0010000, BGTZ_2),
                        "{}: duplicate nclip-rescue address 0xA0010000"}),
    config_error_case_name);

// Mixes the plain keys of [widescreen.cull] with four arrays of checked sites. The plain keys have
// to come first, because in TOML a [[...]] header ends the table before it, and later keys would
// belong to the new element.
TEST(Cull, ReadsListsAndValidatedSites) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(R"([widescreen.cull]
bias_sites = ["80010000", "00010000"]
branch_keep_sites = ["80010010"]
bgez_sites = ["80010014"]
clip_edge_x_load_sites = ["80010018"]
clip_edge_width = 1024
guard_pixels = 256
activation_guard_pixels = 0
screen_w_imms = ["180", "181"]
auto_screen_x = true
auto_backdrop = true
)" + masked(0x80020000, BNE_2_ZERO, 0xF0) +
                                        keep(0x80030000, SLT_SHAMT, 1) + keep(0x80030006, SLTI_1_2_320, 0) +
                                        keep(0x80030008, SLTIU_1_2_320, 1) + scale(0x80030000, SLTU_1_2_3, "rt", 1024) +
                                        angle(0x80040000, ADDIU_4_ZERO_512) + angle(0x80040004, ADDI_4_ZERO_1023));
    // Both entries name one physical address, which the checked arrays would refuse as a
    // duplicate.
    EXPECT_EQ(cfg.bias_sites, (std::vector<u32>{0x80010000, 0x00010000}));  // plain lists keep duplicates
    EXPECT_EQ(cfg.branch_keep_sites, (std::vector<u32>{0x80010010}));
    EXPECT_EQ(cfg.bgez_sites, (std::vector<u32>{0x80010014}));
    EXPECT_EQ(cfg.clip_edge_x_load_sites, (std::vector<u32>{0x80010018}));
    EXPECT_EQ(cfg.clip_edge_width, 1024u);
    EXPECT_EQ(cfg.guard_pixels, 256u);
    // The strings are hex: 180 is 384 and 181 is 385. A given list replaces the default of 320 and
    // 321 instead of adding to it.
    EXPECT_EQ(cfg.screen_w_imms, (std::vector<u32>{384, 385}));
    // Only the width list was given, so the height list keeps its default.
    EXPECT_EQ(cfg.screen_h_imms, (std::vector<u32>{224, 241}));
    EXPECT_TRUE(cfg.auto_screen_x);
    EXPECT_TRUE(cfg.auto_backdrop);
    ASSERT_EQ(cfg.masked_reject_sites.size(), 1u);
    EXPECT_EQ(cfg.masked_reject_sites[0].reject_mask, 0xF0u);
    ASSERT_EQ(cfg.cull_keep_sites.size(), 3u);  // an unaligned keep site passes
    // Entry 0 is the SLT with a nonzero shamt, so the keep check does not look at that field.
    EXPECT_EQ(cfg.cull_keep_sites[0].result, 1u);
    EXPECT_EQ(cfg.cull_keep_sites[1].address, 0x80030006u);
    // One address may stand in several arrays.
    ASSERT_EQ(cfg.cull_scale_sites.size(), 1u);
    EXPECT_EQ(cfg.cull_scale_sites[0].address, 0x80030000u);
    EXPECT_EQ(cfg.cull_scale_sites[0].operand, 1u);
    EXPECT_EQ(cfg.cull_scale_sites[0].half_extent, 1024u);
    ASSERT_EQ(cfg.cull_angle_sites.size(), 2u);
    EXPECT_EQ(cfg.cull_angle_sites[1].expected, ADDI_4_ZERO_1023);
}

// rtpt is optional: one entry leaves it out, one sets it true and one sets it false. The first and
// the last must read alike, so an absent key means false. The words also cover both branch
// families, opcode 1 and BGTZ.
TEST(Cull, NclipRescueSitesKeepTheirRecordChoice) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(rescue(0x80010000, BLTZ_4) + rescue(0x80010004, BGEZAL_4, "rtpt = true\n") +
                                        rescue(0x80010008, BGTZ_2, "rtpt = false\n"));
    ASSERT_EQ(cfg.nclip_rescue_sites.size(), 3u);
    EXPECT_EQ(cfg.nclip_rescue_sites[0].expected, BLTZ_4);
    EXPECT_FALSE(cfg.nclip_rescue_sites[0].rtpt);
    EXPECT_TRUE(cfg.nclip_rescue_sites[1].rtpt);
    EXPECT_EQ(cfg.nclip_rescue_sites[2].address, 0x80010008u);
    EXPECT_FALSE(cfg.nclip_rescue_sites[2].rtpt);
}

// An empty list is a choice of its own and must not bring back the defaults, as a missing key
// does.
TEST(Cull, ScreenImmediatesGivenEmptyStayEmpty) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load("[widescreen.cull]\nscreen_w_imms = []\nscreen_h_imms = [\"F0\"]\n");
    EXPECT_TRUE(cfg.screen_w_imms.empty());
    EXPECT_EQ(cfg.screen_h_imms, (std::vector<u32>{240}));
    // An absent clip_edge_width reads as 0. An explicit 0 is refused, so a 0 in the record means
    // that the key was not given.
    EXPECT_EQ(scratch.load("[widescreen.cull]\n").clip_edge_width, 0u);
}

// The limit is inclusive: 256 sites load, and 257 are refused in the table above.
TEST(Cull, TwoHundredFiftySixMaskedRejectsPass) {
    ConfigScratch scratch;
    EXPECT_EQ(scratch.load(masked_run(256)).masked_reject_sites.size(), 256u);
}

// The aspect cone of the worked example: capacities 64, 32, 16, reserve 4,
// masks 1, 2, 4, and one SLTI site with immediate 512. Overrides replace a
// key's value or add the key.
using ConeKeys = std::vector<std::pair<std::string, std::string>>;
constexpr const char* EXAMPLE_SITE =
    "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80050000\"\nexpected = \"28410200\"\n";  // slti $1, $2, 512

// Builds a complete cone text that a case can bend in one place. Values are raw TOML, so a string
// carries its own quotes, and an override can even change the type of a key.
std::string cone(const ConeKeys& overrides = {}, const std::string& sites = EXAMPLE_SITE) {
    ConeKeys keys = {{"forward_addr", "\"800E0000\""},
                     {"object_type_offset", "12"},
                     {"object_reg", "4"},
                     {"x_reg", "8"},
                     {"z_reg", "9"},
                     {"y_reg", "10"},
                     {"queue_reserve", "4"},
                     {"queue_count_addrs", "[\"800E1000\", \"800E1002\", \"800E1004\"]"},
                     {"queue_capacities", "[64, 32, 16]"},
                     {"queue_type_masks", "[\"1\", \"2\", \"4\"]"}};
    for (const auto& [key, value] : overrides) {
        // A known key is replaced in its place, not appended, because TOML refuses a key defined
        // twice. Keys outside the list, such as hysteresis_pixels and sites, are added at the end.
        auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
        if (at != keys.end())
            at->second = value;
        else
            keys.emplace_back(key, value);
    }
    std::string text = "[widescreen.cull.aspect_cone]\n";
    for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
    // The sites have to follow the keys: their [[...]] header closes the cone table, and keys
    // after it would go to the site.
    return text + sites;
}

std::string cone_site(u32 address, u32 expected, const std::string& more = "") {
    return fmt::format("[[widescreen.cull.aspect_cone.sites]]\naddress = \"{:08X}\"\nexpected = \"{:08X}\"\n{}",
                       address, expected, more);
}

TEST(AspectCone, WorkedExampleLoads) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(cone({{"hysteresis_pixels", "\"8\""}}));
    const AspectConeConfig& c = cfg.aspect_cone;
    EXPECT_EQ(c.forward_addr, 0x800E0000u);
    EXPECT_EQ(c.object_type_offset, 12u);
    EXPECT_EQ(c.hysteresis_pixels, 0u);  // a string counts as absent
    EXPECT_EQ(c.queue_reserve, 4u);
    EXPECT_EQ(c.queue_count_addrs, (std::array<u32, 3>{0x800E1000, 0x800E1002, 0x800E1004}));
    // The reserve of 4 must stay below the smallest capacity, 16; a reserve of 16 is refused.
    EXPECT_EQ(c.queue_capacities, (std::array<s32, 3>{64, 32, 16}));
    EXPECT_EQ(c.queue_type_masks, (std::array<u32, 3>{1, 2, 4}));
    ASSERT_EQ(c.sites.size(), 1u);
    const AspectConeSite& s = c.sites[0];
    // Taken from the instruction, as the site has no cosine_threshold: the low half of 28410200 is
    // 0x200, or 512.
    EXPECT_EQ(s.cosine_threshold, 512);
    EXPECT_TRUE(s.queue_guard);
    // The site names no registers, so it takes the four of the cone table.
    EXPECT_EQ((std::array<u32, 4>{s.object_reg, s.x_reg, s.z_reg, s.y_reg}), (std::array<u32, 4>{4, 8, 9, 10}));
}

// The first site is an SLT, which compares two registers and has no immediate to read a threshold
// from, so it must bring the key. The second is an SLTI with immediate 0, outside 1 to 1023, and
// the key stands in for it.
TEST(AspectCone, SitesTakeTheirOwnValues) {
    ConfigScratch scratch;
    const GameConfig cfg =
        scratch.load(cone({}, cone_site(0x80050000, SLT_1_2_3, "cosine_threshold = 700\nx_reg = 31\n"
                                                                "queue_guard = false\n") +
                                  cone_site(0x80050004, 0x28410000, "cosine_threshold = 1\nqueue_guard = 1\n")));
    const auto& sites = cfg.aspect_cone.sites;
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].cosine_threshold, 700);
    // The site's own key beats the table's 8, and 31 is the highest register. object_reg is not
    // given here and falls back to the table's 4.
    EXPECT_EQ(sites[0].x_reg, 31u);
    EXPECT_EQ(sites[0].object_reg, 4u);
    EXPECT_FALSE(sites[0].queue_guard);
    EXPECT_EQ(sites[1].cosine_threshold, 1);  // an SLTI immediate of 0 needs the key
    EXPECT_TRUE(sites[1].queue_guard);        // not a boolean: the default
}

// One text answers for an SLT without the key and for an SLTI whose immediate is 0, 1024 or -1.
constexpr const char* NEEDS_THRESHOLD =
    "{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)";
constexpr const char* NOT_SIGNED = "{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT";

// A message of the cone table itself.
std::string cone_error(const char* tail) {
    // Starts from a std::string because two C strings cannot be added. The braces stay in the text
    // as they are; nothing is formatted here.
    return std::string("{}: [widescreen.cull.aspect_cone] ") + tail;
}

// A capacity of -1 and one of 0 have different messages, so the sign is checked apart from the
// range. Masks 1, 2 and 3 clash only at the third queue, since 3 shares a bit with each of the
// other two. SitesEmpty passes an empty site text, because a sites key next to [[...sites]]
// headers would define the name twice. In SiteDuplicate 80050000 and 00050000 count as one
// address, as in the other checked arrays.
INSTANTIATE_TEST_SUITE_P(
    AspectCone, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"SltWithoutThreshold", cone({}, cone_site(0x80050000, SLT_1_2_3)), NEEDS_THRESHOLD},
        ConfigErrorCase{"SltiImmediateZero", cone({}, cone_site(0x80050000, 0x28410000)), NEEDS_THRESHOLD},
        ConfigErrorCase{"SltiImmediate1024", cone({}, cone_site(0x80050000, 0x28410400)), NEEDS_THRESHOLD},
        ConfigErrorCase{"SltiNegativeImmediate", cone({}, cone_site(0x80050000, 0x2841FFFF)), NEEDS_THRESHOLD},
        ConfigErrorCase{"Sltu", cone({}, cone_site(0x80050000, SLTU_1_2_3, "cosine_threshold = 700\n")), NOT_SIGNED},
        ConfigErrorCase{"SltWithShamt", cone({}, cone_site(0x80050000, SLT_SHAMT, "cosine_threshold = 700\n")),
                        NOT_SIGNED},
        ConfigErrorCase{"CapacitiesTwo", cone({{"queue_capacities", "[64, 32]"}}),
                        cone_error("queue_capacities must contain exactly three values")},
        ConfigErrorCase{"CapacitiesFour", cone({{"queue_capacities", "[64, 32, 16, 8]"}}),
                        cone_error("queue_capacities must contain exactly three values")},
        ConfigErrorCase{"CapacityNegative", cone({{"queue_capacities", "[64, -1, 16]"}}),
                        cone_error("queue_capacities values must be non-negative")},
        ConfigErrorCase{"CapacityZero", cone({{"queue_capacities", "[64, 0, 16]"}}),
                        cone_error("queue_capacities values must be in [1, 32767]")},
        ConfigErrorCase{"ReserveEqualsSmallestCapacity", cone({{"queue_reserve", "16"}}),
                        cone_error("queue_reserve must be smaller than every queue capacity")},
        ConfigErrorCase{"MasksOverlapAtTheThirdQueue", cone({{"queue_type_masks", R"(["1", "2", "3"])"}}),
                        cone_error("queue_type_masks must not overlap")},
        // Queue 1's overlap is found before queue 2's capacity is looked at.
        ConfigErrorCase{"MasksOverlapAfterQueueOne",
                        cone({{"queue_type_masks", R"(["3", "3", "0"])"}, {"queue_capacities", "[64, 32, 0]"}}),
                        cone_error("queue_type_masks must not overlap")},
        ConfigErrorCase{"MasksTwoValues", cone({{"queue_type_masks", R"(["1", "2"])"}}),
                        cone_error("queue_type_masks must contain exactly three values")},
        ConfigErrorCase{"ForwardOdd", cone({{"forward_addr", R"("800E0001")"}}),
                        cone_error("forward_addr must be halfword-aligned")},
        ConfigErrorCase{"CounterOdd", cone({{"queue_count_addrs", R"(["800E1000", "800E1003", "800E1004"])"}}),
                        cone_error("queue_count_addrs values must be halfword-aligned")},
        ConfigErrorCase{"TypeOffsetAbove", cone({{"object_type_offset", "65536"}}),
                        cone_error("object_type_offset must be in [0, 65535]")},
        ConfigErrorCase{"TableRegisterAbove", cone({{"y_reg", "32"}}),
                        cone_error("register indices must be in [0, 31]")},
        ConfigErrorCase{"ReserveAbove", cone({{"queue_reserve", "257"}}),
                        cone_error("hysteresis_pixels and queue_reserve must be in [0, 256]")},
        ConfigErrorCase{"SiteRegisterAbove", cone({}, cone_site(0x80050000, SLTI_1_2_512, "x_reg = 32\n")),
                        "{}: [[widescreen.cull.aspect_cone.sites]] x_reg must be in [0, 31]"},
        ConfigErrorCase{"SitesEmpty", cone({{"sites", "[]"}}, ""),
                        cone_error("requires at least one [[...sites]] entry")},
        ConfigErrorCase{"SitesAbsent", cone({}, ""), cone_error("requires at least one [[...sites]] entry")},
        ConfigErrorCase{"SiteUnaligned", cone({}, cone_site(0x80050002, SLTI_1_2_512)),
                        "{}: aspect-cone address 0x80050002 is not instruction-aligned"},
        ConfigErrorCase{"SiteDuplicate",
                        cone({}, cone_site(0x80050000, SLTI_1_2_512) + cone_site(0x00050000, SLTI_1_2_512)),
                        "{}: duplicate aspect-cone address 0x00050000"}),
    config_error_case_name);

}  // namespace
