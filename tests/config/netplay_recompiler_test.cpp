// The game description's [netplay] local viewport, [recompiler] with its
// patches and site lists, and the vsync-poll probe of [load_accel].
#include "config/game_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// A quoted hex list of count words from first, step apart.
std::string hex_list(int count, u32 first, u32 step) {
    // Builds the text of a TOML array of quoted, eight-digit upper-case hex words. hex_list(2,
    // 0x80010000, 4) gives ["80010000", "80010004"], and a count of 0 gives an empty array.
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += fmt::format("{}\"{:08X}\"", i ? ", " : "", first + step * i);
    return text + "]";
}

// A split viewport drawn by the projection renderer, with the given width sites.
std::string viewport_sites(const std::string& sites) {
    return "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
           "local_viewport_width_sites = " + sites + "\n";
}

TEST(NetplayViewport, ReadsLowerCasedWithSitesAndProbe) {
    ConfigScratch scratch;
    // The three words are written in mixed case and compared in lower case below. The third site,
    // 7FFFFC, is the last aligned word below the 0x800000 limit of main RAM.
    const GameConfig cfg = scratch.load(R"([netplay]
local_viewport = "Vertical_Split"
local_viewport_aspect = "ADAPTIVE"
local_viewport_renderer = "Projection"
local_viewport_width_sites = ["80010000", "A0010004", "7FFFFC"]
local_viewport_state_addr = "800F0000"
local_viewport_state_values = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F", "10", "11", "12", "13", "14"]
)");
    EXPECT_EQ(cfg.local_viewport, "vertical_split");
    EXPECT_EQ(cfg.local_viewport_aspect, "adaptive");
    EXPECT_EQ(cfg.local_viewport_renderer, "projection");
    // Kept as written, segment bits included.
    EXPECT_EQ(cfg.local_viewport_width_sites, (std::vector<u32>{0x80010000, 0xA0010004, 0x007FFFFC}));
    EXPECT_EQ(cfg.local_viewport_state_addr, 0x800F0000u);
    // The size is asserted, not just expected, because back() on an empty vector is undefined. The
    // last entry, "14", is hex and so equals 20.
    ASSERT_EQ(cfg.local_viewport_state_values.size(), 20u);  // the reader sets no limit
    EXPECT_EQ(cfg.local_viewport_state_values.back(), 20u);

    // An absent renderer is accepted and stays empty; so do the other keys.
    const GameConfig bare = scratch.load("[netplay]\nlocal_viewport = \"vertical_split\"\n");
    // Absent and empty differ: leaving the key out is accepted here, while writing it as "" is
    // refused by the RendererEmpty row.
    EXPECT_EQ(bare.local_viewport_renderer, "");
    EXPECT_TRUE(bare.local_viewport_width_sites.empty());
    // Sixteen sites is the largest count accepted; the SeventeenSites row covers the first one
    // refused.
    EXPECT_EQ(scratch.load(viewport_sites(hex_list(16, 0x80010000, 4))).local_viewport_width_sites.size(), 16u);
}

// Each row is a test name, a snippet and the message it must produce. Mode words are lower-cased
// before the check, so the message quotes 'horizontal' for "Horizontal", but blanks are not
// trimmed: "16:9 " fails. Sites are compared by physical address: 80010000, 00010000 and A0010000
// all name 0x00010000, so a pair of them is a duplicate even though the accepted values are stored
// as written. 80800000 is the first address past main RAM, while 807FFFFC before it still fits.
INSTANTIATE_TEST_SUITE_P(
    NetplayViewport, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"ModeOtherWord", "[netplay]\nlocal_viewport = \"Horizontal\"\n",
                        "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        ConfigErrorCase{"AspectSixteenTen",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"16:10\"\n",
                        "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", "
                        "got '16:10'"},
        ConfigErrorCase{"AspectTrailingBlank",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"16:9 \"\n",
                        "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", "
                        "got '16:9 '"},
        ConfigErrorCase{"AspectWithoutViewport", "[netplay]\nlocal_viewport_aspect = \"fixed\"\n",
                        "[netplay] local_viewport_aspect requires local_viewport"},
        ConfigErrorCase{"RendererEmpty",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"\"\n",
                        "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
        ConfigErrorCase{"RendererWithoutViewport", "[netplay]\nlocal_viewport_renderer = \"native_wide\"\n",
                        "[netplay] local_viewport_renderer requires local_viewport"},
        ConfigErrorCase{"SitesNeedProjection",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"native_wide\"\n"
                        "local_viewport_width_sites = [\"80010000\"]\n",
                        "[netplay] local_viewport_width_sites requires projection renderer"},
        ConfigErrorCase{"SitesWithoutRenderer",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_width_sites = [\"80010000\"]\n",
                        "[netplay] local_viewport_width_sites requires projection renderer"},
        // Seventeen unaligned sites: the count is refused before any site is looked at.
        ConfigErrorCase{"SeventeenSites", viewport_sites(hex_list(17, 0x80010001, 4)),
                        "[netplay] local_viewport_width_sites supports at most 16 sites"},
        ConfigErrorCase{"SiteOutsideMainRam", viewport_sites("[\"807FFFFC\", \"80800000\"]"),
                        "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        ConfigErrorCase{"SiteUnaligned", viewport_sites("[\"80010002\"]"),
                        "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        ConfigErrorCase{"SiteKusegAliasOfKseg0", viewport_sites("[\"80010000\", \"00010000\"]"),
                        "[netplay] duplicate local_viewport_width_sites address"},
        ConfigErrorCase{"SiteKseg1AliasOfKseg0", viewport_sites("[\"80010000\", \"A0010000\"]"),
                        "[netplay] duplicate local_viewport_width_sites address"},
        ConfigErrorCase{"ProbeAddressAlone",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"800F0000\"\n",
                        "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        ConfigErrorCase{"ProbeWithoutViewport",
                        "[netplay]\nlocal_viewport_state_addr = \"800F0000\"\nlocal_viewport_state_values = [\"1\"]\n",
                        "[netplay] local_viewport_state_addr requires local_viewport"},
        ConfigErrorCase{"ProbeNoValues",
                        "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"800F0000\"\n"
                        "local_viewport_state_values = []\n",
                        "[netplay] local_viewport_state_values must not be empty"}),
    config_error_case_name);

TEST(Recompiler, PathsDefaultsAndPatches) {
    ConfigScratch scratch;
    // The snippet's leading keys have no table header of their own and are read as [recompiler]
    // keys, so they must stay ahead of the first header in the text.
    const GameConfig cfg = scratch.load(R"(bios_thunks = "bios/thunks.txt"
bios_config = "/etc/bios.toml"
strict = false
discovery = "reachable"

[[recompiler.patch]]
id = "fix-a"
address = "80010000"
expected = "24020001"
replacement = "24020002"
note = "first"

[[recompiler.patch]]
id = "fix-b"
address = "80010004"
expected = "0"
replacement = "0"
)");
    // Relative paths are joined to the directory that holds game.toml, and an absolute one such as
    // /etc/bios.toml is kept unchanged.
    EXPECT_EQ(cfg.seeds_path, scratch.dir() / "seeds.txt");
    EXPECT_EQ(cfg.bios_thunks_path, scratch.dir() / "bios/thunks.txt");
    EXPECT_EQ(cfg.bios_config_path, fs::path("/etc/bios.toml"));
    EXPECT_EQ(cfg.out_dir, scratch.dir() / "generated");
    EXPECT_FALSE(cfg.strict);
    EXPECT_EQ(cfg.discovery, "reachable");
    // Asserted because the lines below index both entries. The second patch has equal expected and
    // replacement words, which the loader accepts.
    ASSERT_EQ(cfg.patches.size(), 2u);
    EXPECT_EQ(cfg.patches[0].id, "fix-a");
    EXPECT_EQ(cfg.patches[0].address, 0x80010000u);
    EXPECT_EQ(cfg.patches[0].expected, 0x24020001u);
    EXPECT_EQ(cfg.patches[0].replacement, 0x24020002u);
    EXPECT_EQ(cfg.patches[0].note, "first");
    // The note is optional and reads as empty when left out.
    EXPECT_EQ(cfg.patches[1].note, "");

    // An empty snippet shows the defaults. The thunks path has to stay empty here, since joining
    // an empty name to the directory would yield the directory itself and look like a configured
    // path.
    const GameConfig bare = scratch.load("");
    EXPECT_EQ(bare.bios_thunks_path, fs::path());  // absent: not resolved
    EXPECT_TRUE(bare.strict);
    EXPECT_EQ(bare.discovery, "whole-image");
    EXPECT_EQ(bare.out_stem, "GAME");
}

// Pairs the exe value of a description with the output stem expected from it when no out_stem is
// given.
struct StemCase {
    const char* exe;
    const char* stem;
};

class OutStemTest : public ::testing::TestWithParam<StemCase> {};

TEST_P(OutStemTest, ComesFromTheImageName) {
    ConfigScratch scratch;
    // Writes a whole description of its own because the exe value has to vary. The text passes
    // through fmt, so a literal brace, as in a TOML inline table, would have to be doubled.
    const fs::path path = scratch.write("game.toml", fmt::format(R"([game]
name = "N"
exe = "{}"
load_address = "80010000"
entry_pc = "80010000"
text_size = "1000"
stack_base = "801FFF00"
[recompiler]
seeds = "s"
)", GetParam().exe));
    EXPECT_EQ(game_config_load(path).out_stem, GetParam().stem);
}

// The directory part is dropped, then a final .exe or .bin in any of the letter cases shown. Other
// endings stay, so SLES_094.76 keeps its .76 and tool.elf its .elf. The name ".exe" is nothing but
// the suffix and leaves an empty stem, while "exe" has no dot and is kept whole.
INSTANTIATE_TEST_SUITE_P(Recompiler, OutStemTest,
                         ::testing::Values(StemCase{"disc/SLES_094.76", "SLES_094.76"},
                                           StemCase{"bin/MAIN.EXE", "MAIN"}, StemCase{"game.Bin", "game"},
                                           StemCase{"tool.elf", "tool.elf"}, StemCase{".exe", ""},
                                           StemCase{"exe", "exe"}));

TEST(Recompiler, GivenOutStemWins) {
    ConfigScratch scratch;
    // A stem given in the description is used as it is and the image name plays no part.
    EXPECT_EQ(scratch.load("out_stem = \"custom\"\n").out_stem, "custom");
}

// Fills in the required patch fields so that a row varies only the id and address. The text ends
// in a newline, which lets two patches be joined with a plain +.
std::string patch(const char* id, const char* address) {
    return fmt::format("[[recompiler.patch]]\nid = \"{}\"\naddress = \"{}\"\nexpected = \"0\"\nreplacement = \"0\"\n",
                       id, address);
}

// The patch rows fix the order of checks: empty id, alignment, duplicate id, duplicate physical
// address. For example, the second patch of PatchAlignmentBeforeDuplicateId has both a repeated id
// and the address 80010002, and alignment is what gets reported. Changing that order in the loader
// changes these messages. Ids are compared with their case, so 'a' and 'A' are different, and that
// row gets as far as the address check. Instruction sites in KSEG2, such as C0010000, are refused
// although their low bits would fall inside main RAM.
INSTANTIATE_TEST_SUITE_P(
    Recompiler, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"DiscoveryCapitalised", "discovery = \"Reachable\"\n",
                        "{}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        // Each patch row holds the next fault in the checking order together with the later ones.
        ConfigErrorCase{"PatchEmptyIdFirst", patch("a", "80010000") + patch("", "80010002"),
                        "recompiler.patch.id must not be empty"},
        ConfigErrorCase{"PatchAlignmentBeforeDuplicateId", patch("a", "80010000") + patch("a", "80010002"),
                        "{}: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
        ConfigErrorCase{"PatchDuplicateIdBeforeAddress", patch("a", "80010000") + patch("a", "00010000"),
                        "{}: duplicate [[recompiler.patch]] id 'a'"},
        ConfigErrorCase{"PatchIdsCompareWithCase", patch("a", "80010000") + patch("A", "00010000"),
                        "{}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are "
                        "one site)"},
        // The message shows the physical form, not the address as written.
        ConfigErrorCase{"PatchDuplicateShowsPhysical", patch("a", "00010000") + patch("b", "A0010000"),
                        "{}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are "
                        "one site)"},
        ConfigErrorCase{"ModSiteOutsideMainRam", "mod_instruction_sites = [\"A0010000\", \"80800000\"]\n",
                        "mod instruction site must be aligned main RAM"},
        ConfigErrorCase{"ModSiteUnaligned", "mod_instruction_sites = [\"80010001\"]\n",
                        "mod instruction site must be aligned main RAM"},
        ConfigErrorCase{"ModSiteKseg2", "mod_instruction_sites = [\"C0010000\"]\n",
                        "mod instruction site must be aligned main RAM"},
        // [data_shards] is read before the remaining [recompiler] lists.
        ConfigErrorCase{"DataShardsBeforeModSites",
                        "mod_instruction_sites = [\"C0010000\"]\n[data_shards]\nfuncs = [\"zz\"]\n",
                        "config field 'data_shards.funcs': expected hex string, got 'zz' (stoul: no conversion)"}),
    config_error_case_name);

TEST(Recompiler, MissingBlockOrSeeds) {
    ConfigScratch scratch;
    // This [game] block has neither entry_pc nor stack_base, and the missing [recompiler] block is
    // still what the loader reports.
    const fs::path path = scratch.write("game.toml", "[game]\nname = \"N\"\nexe = \"x\"\nload_address = \"0\"\n"
                                                     "text_size = \"0\"\n");
    EXPECT_EQ(config_load_error(path), path.string() + ": missing [recompiler] block");
    // Rewriting the same file name keeps path valid for the second load. The block now exists but
    // holds only out_dir, which moves the error on to seeds.
    scratch.write("game.toml", "[game]\nname = \"N\"\nexe = \"x\"\nload_address = \"0\"\ntext_size = \"0\"\n"
                               "[recompiler]\nout_dir = \"o\"\n");
    EXPECT_EQ(config_load_error(path), path.string() + ": [recompiler] missing 'seeds' field");
}

TEST(Recompiler, SiteListsKeepValuesAsWritten) {
    ConfigScratch scratch;
    // The first, second and fourth sites share one physical address and two of them are identical,
    // yet the list is kept whole; unlike viewport sites and patches, it has no duplicate check.
    // 60010000 lies below 0x80000000, in KUSEG, and passes as an alias of main RAM.
    const GameConfig cfg = scratch.load(R"(mod_instruction_sites = ["A0010000", "00010000", "60010000", "00010000"]
mod_function_entry_funcs = ["80020000"]
hot_funcs = ["80030000", "80030100"]
load_charge_batch = true
[video]
offer_vulkan = true
[data_shards]
funcs = ["80040000"]
)");
    EXPECT_EQ(cfg.mod_instruction_sites, (std::vector<u32>{0xA0010000, 0x00010000, 0x60010000, 0x00010000}));
    EXPECT_EQ(cfg.mod_function_entry_funcs, (std::vector<u32>{0x80020000}));
    EXPECT_TRUE(cfg.offer_vulkan);
    EXPECT_EQ(cfg.data_shard_funcs, (std::vector<u32>{0x80040000}));
    // Batch charging without its own list takes the hot functions.
    EXPECT_TRUE(cfg.load_charge_batch);
    EXPECT_EQ(cfg.load_charge_batch_funcs, (std::vector<u32>{0x80030000, 0x80030100}));
}

TEST(Recompiler, BatchListStandsUnlessBatchingWithoutOne) {
    ConfigScratch scratch;
    const std::string hot = "hot_funcs = [\"80030000\"]\n";
    // An empty list counts as no list, so the hot functions are taken here just as when the key is
    // absent.
    EXPECT_EQ(scratch.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = []\n").load_charge_batch_funcs,
              (std::vector<u32>{0x80030000}));
    // A list with entries is used alone; the hot functions are not added to it.
    EXPECT_EQ(scratch.load(hot + "load_charge_batch = true\nload_charge_batch_funcs = [\"80050000\"]\n")
                  .load_charge_batch_funcs,
              (std::vector<u32>{0x80050000}));
    // With batching off nothing is copied from the hot functions, and the list stays empty.
    EXPECT_TRUE(scratch.load(hot + "load_charge_batch = false\n").load_charge_batch_funcs.empty());
}

// The addresses that have to be given together. The test that leaves one out loops over this array
// twice, so a new required key needs adding only here and in the expected message.
constexpr const char* VSYNC_KEYS[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                      "timer1_cache_addr"};

TEST(VsyncQuery, AllFiveAddressesWithTheHorizon) {
    ConfigScratch scratch;
    // The same site appears twice in event_horizon_sites on purpose: the reader keeps repeats and
    // order.
    const GameConfig cfg = scratch.load(R"([load_accel.vsync_query]
func = "80011000"
counter_addr = "800A0000"
gpustat_ptr_addr = "800A0004"
timer1_ptr_addr = "800A0008"
timer1_cache_addr = "800A000C"
event_horizon_sites = ["80011010", "80011010"]
event_horizon_extra_sites = ["80012000"]
event_horizon_any = true
)");
    EXPECT_EQ(cfg.vsync_query_func, 0x80011000u);
    EXPECT_EQ(cfg.vsync_query_counter_addr, 0x800A0000u);
    EXPECT_EQ(cfg.vsync_query_gpustat_ptr_addr, 0x800A0004u);
    EXPECT_EQ(cfg.vsync_query_timer1_ptr_addr, 0x800A0008u);
    EXPECT_EQ(cfg.vsync_query_timer1_cache_addr, 0x800A000Cu);
    EXPECT_EQ(cfg.event_horizon_sites, (std::vector<u32>{0x80011010, 0x80011010}));
    EXPECT_EQ(cfg.event_horizon_extra_sites, (std::vector<u32>{0x80012000}));
    EXPECT_TRUE(cfg.event_horizon_any);
}

TEST(VsyncQuery, HorizonWithoutTheAddressesYieldsNothing) {
    ConfigScratch scratch;
    // "zz" is not hex and would fail if it were parsed. The load succeeds, which shows that the
    // horizon keys are not even read unless the five addresses are there.
    const GameConfig cfg = scratch.load(
        "[load_accel.vsync_query]\nevent_horizon_sites = [\"zz\"]\nevent_horizon_any = true\n");
    EXPECT_TRUE(cfg.event_horizon_sites.empty());
    // The snippet sets this to true, so false means the key was passed over.
    EXPECT_FALSE(cfg.event_horizon_any);
    EXPECT_EQ(cfg.vsync_query_func, 0u);
}

TEST(VsyncQuery, FourOfTheFiveFailWhicheverIsMissing) {
    ConfigScratch scratch;
    // One round for each key left out, with the other four present.
    for (const char* missing : VSYNC_KEYS) {
        std::string snippet = "[load_accel.vsync_query]\n";
        // The comparison below is between pointers, not text. It works because key and missing
        // both come from VSYNC_KEYS; a missing name taken from elsewhere would need a string
        // comparison.
        for (const char* key : VSYNC_KEYS)
            if (key != missing) snippet += fmt::format("{} = \"800A0000\"\n", key);
        // The same message is expected in each round: it lists the whole set and does not single
        // out the absent key, so the failure note names it.
        EXPECT_EQ(scratch.error(snippet),
                  (scratch.dir() / "game.toml").string() +
                      ": [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                      "timer1_cache_addr must be set together")
            << "missing " << missing;
    }
}

}  // namespace
