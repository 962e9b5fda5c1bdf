// The game description: locating and parsing the file, the identity section
// with the image auto-detection, the disc requirements, and the reading order.
#include "config/game_config.h"

#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// Goes after the other tables, since its header ends whichever table came before. The leading
// newline keeps that header on a line of its own even when the preceding text has no line end.
constexpr const char* RECOMPILER = "\n[recompiler]\nseeds = \"seeds.txt\"\n";

TEST(GameConfigFile, MissingFileNamesTheAbsolutePath) {
    ConfigScratch scratch;
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. Moving it into the scratch folder makes
    // the relative path resolve to a known absolute one.
    fs::current_path(scratch.dir());
    const std::string error = config_load_error("nowhere/game.toml");
    // Restored before the check, so a mismatch cannot leave later tests running in the scratch
    // folder.
    fs::current_path(cwd);
    EXPECT_EQ(error, "game config not found: " + (scratch.dir() / "nowhere/game.toml").string());
}

TEST(GameConfigFile, FolderInTheFilesPlaceIsAnOpenError) {
    ConfigScratch scratch;
    // The path exists, so the lookup succeeds and the failure comes only when the parser opens it.
    // That is why the message differs from the one for a missing file.
    fs::create_directories(scratch.dir() / "game.toml");
    const fs::path path = scratch.dir() / "game.toml";
    EXPECT_EQ(config_load_error(path), "toml::parse: file open error -> " + path.string());
}

TEST(GameConfigFile, HostileFilesFailWithTheirMessage) {
    ConfigScratch scratch;
    const fs::path path = scratch.dir() / "game.toml";
    const std::string prefix = "TOML syntax error in " + path.string() + ": ";
    // Each bracket opens another nesting level. The depth limit must turn this into an ordinary
    // error before deep recursion can exhaust the stack.
    scratch.write("game.toml", std::string(10000, '['));
    EXPECT_EQ(config_load_error(path), prefix + "nesting is too deep");
    // One long comment is valid TOML, so only the size can be at fault. The file is 1048579 bytes:
    // 1 MiB of filler plus the two leading characters and the newline.
    scratch.write("game.toml", "# " + std::string(1 << 20, 'x') + "\n");
    EXPECT_EQ(config_load_error(path), prefix + "file is too large");
}

TEST(GameConfigFile, SyntaxErrorNamesTheAbsolutePath) {
    ConfigScratch scratch;
    const fs::path path = scratch.write("game.toml", "[game\nname = 1\n");
    const std::string error = config_load_error(path);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(error.rfind("TOML syntax error in " + path.string() + ": ", 0), 0u) << error;
}

TEST(GameConfigFile, RelativePathsTakeTheProjectRoot) {
    ConfigScratch scratch;
    // One relative and one absolute path are given, to show that only the relative one is joined
    // to the project root.
    const fs::path path = scratch.write("sub/game.toml", R"([game]
name = "N"
exe = "bin/GAME.EXE"
load_address = "80010000"
entry_pc = "80010000"
text_size = "1000"
stack_base = "801FFF00"
disc = "/discs/one.cue"
)" + std::string(RECOMPILER));
    // A licence beside the file makes its folder the root.
    scratch.write("sub/licenses/kelvane-LICENSE", "x");
    const GameConfig cfg = game_config_load(path);
    EXPECT_EQ(cfg.config_path, path);
    EXPECT_EQ(cfg.project_root, scratch.dir() / "sub");
    // The exe path is resolved against the project root, not the working directory.
    EXPECT_EQ(cfg.exe_path, scratch.dir() / "sub" / "bin/GAME.EXE");
    ASSERT_EQ(cfg.disc_paths.size(), 1u);
    // An absolute disc path comes through unchanged.
    EXPECT_EQ(cfg.disc_paths[0], fs::path("/discs/one.cue"));
}

struct IdentityCase {
    const char* name;
    const char* toml;   // the whole file but the recompiler block
    const char* error;  // expected message ("{}" for the path), or null
};

// Unlike the cases built on scratch.load, these supply the identity section themselves, because
// its absence or damage is what they test.
class IdentityErrorTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityErrorTest, ReportsTheFault) {
    const IdentityCase& c = GetParam();
    ConfigScratch scratch;
    const fs::path path = scratch.write("game.toml", std::string(c.toml) + RECOMPILER);
    std::string expected = c.error;
    // Only the first placeholder is filled in. Messages without one, such as those starting with
    // "config field", are compared as they stand.
    if (const size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(config_load_error(path), expected);
}

// An image that cannot be read matters only when a key has to come from it, so missing.exe leads
// to a complaint about the absent key, with load_address reported ahead of text_size. The checksum
// case gives all four image keys so that no detection failure comes first. Its value, 0x100000000,
// is one more than 32 bits can hold. Labels say game even when the section is [program].
INSTANTIATE_TEST_SUITE_P(
    Faults, IdentityErrorTest,
    ::testing::Values(
        IdentityCase{"NoIdentityBlock", "[other]\nx = 1\n", "{}: missing [game] (or [program]) block"},
        IdentityCase{"NoExeNorRom", "[game]\nname = \"N\"\n", "{}: [game] missing 'exe' or 'rom' field"},
        IdentityCase{"ProgramMessagesAreTheSame", "[program]\nname = \"N\"\n",
                     "{}: [game] missing 'exe' or 'rom' field"},
        IdentityCase{"NoLoadAddressNoImage",
                     "[game]\nname = \"N\"\nexe = \"missing.exe\"\nentry_pc = \"0\"\n",
                     "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        IdentityCase{"NoTextSizeNoImage",
                     "[game]\nname = \"N\"\nexe = \"missing.exe\"\nload_address = \"80010000\"\n",
                     "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        IdentityCase{"ProgramKeepsGameLabels",
                     "[program]\nname = \"N\"\nexe = \"x\"\nload_address = \"zz\"\n",
                     "config field 'game.load_address': expected hex string, got 'zz' (stoul: no conversion)"},
        IdentityCase{"DiscCrcLabel",
                     "[game]\nname = \"N\"\nexe = \"x\"\nload_address = \"0\"\nentry_pc = \"0\"\n"
                     "text_size = \"0\"\nstack_base = \"0\"\ndisc_crc = \"0x100000000\"\n",
                     "config field 'game.disc_crc': expected hex string, got '0x100000000' (stoul: out of "
                     "range)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GameIdentity, GameWinsOverProgramAndExeOverRom) {
    ConfigScratch scratch;
    // Both sections are complete enough to name an exe, and [program] comes first in the file, so
    // position cannot explain the result. The odd rom and disc values would show up in the loaded
    // paths if the wrong key were used.
    const GameConfig cfg = game_config_load(scratch.write("game.toml", R"([program]
name = "Program"
exe = "P.EXE"

[game]
name = "Game"
id = "SLES-00001"
region = "PAL"
players = -2
exe = "G.EXE"
rom = "zz is never read"
load_address = "80010000"
entry_pc = "80010010"
text_size = "1800"
stack_base = "801FFF00"
discs = ["a.cue", "b.cue"]
disc = "ignored.cue"
disc_serials = ["SLES-00001", "sles-00002"]
disc_crc = "DEADBEEF"
disc_sha1 = "ABCdef0123"
)" + std::string(RECOMPILER)));
    EXPECT_EQ(cfg.name, "Game");
    EXPECT_EQ(cfg.id, "SLES-00001");
    EXPECT_EQ(cfg.region, "PAL");
    EXPECT_EQ(cfg.players, -2);
    EXPECT_EQ(cfg.exe_path, scratch.dir() / "G.EXE");
    // Given values are used as written: no rounding of the text size.
    EXPECT_EQ(cfg.load_address, 0x80010000u);
    EXPECT_EQ(cfg.entry_pc, 0x80010010u);
    // 0x1800 stays as given here, whereas the same size taken from an image header becomes 0x2000
    // in the detection cases.
    EXPECT_EQ(cfg.text_size, 0x1800u);
    EXPECT_EQ(cfg.stack_base, 0x801FFF00u);
    EXPECT_EQ(cfg.disc_paths, (std::vector<fs::path>{scratch.dir() / "a.cue", scratch.dir() / "b.cue"}));
    // Serials keep their case, unlike the SHA-1 below, which is lowered on loading.
    EXPECT_EQ(cfg.disc_serials, (std::vector<std::string>{"SLES-00001", "sles-00002"}));
    // A separate flag records that the key was present, so a checksum of 0 need not double as "not
    // given".
    EXPECT_TRUE(cfg.has_disc_crc);
    EXPECT_EQ(cfg.disc_crc, 0xDEADBEEFu);
    EXPECT_EQ(cfg.disc_sha1, "abcdef0123");
}

// The presence of discs decides, not its content: an empty list still hides the disc key.
TEST(GameIdentity, EmptyDiscsWinsOverDisc) {
    ConfigScratch scratch;
    const GameConfig plain = scratch.load("");
    EXPECT_TRUE(plain.disc_paths.empty());
    EXPECT_FALSE(plain.has_disc_crc);
    const GameConfig cfg = game_config_load(scratch.write("game.toml", R"([game]
name = "N"
rom = "GAME.BIN"
load_address = "0"
entry_pc = "0"
text_size = "0"
stack_base = "0"
discs = []
disc = "one.cue"
)" + std::string(RECOMPILER)));
    EXPECT_TRUE(cfg.disc_paths.empty());
    // With no exe key, rom supplies the image path.
    EXPECT_EQ(cfg.exe_path, scratch.dir() / "GAME.BIN");
}

struct DetectCase {
    const char* name;
    // Pasted into the file text directly after the exe line, so each key needs its own line end.
    // An empty string leaves all four values to the header.
    const char* keys;  // image keys given in [game]
    u32 load_address, entry_pc, text_size, stack_base;
};

class ImageDetectTest : public ::testing::TestWithParam<DetectCase> {};

// The image: entry 0x80010040, load address 0x80010000, payload 0x1800 bytes,
// 0x801FFF00 at header offset 0x30 and 0x801FF000 at 0x38.
TEST_P(ImageDetectTest, TakesHeaderWordsForAbsentKeys) {
    const DetectCase& c = GetParam();
    ConfigScratch scratch;
    // The last two arguments are the words at 0x30 and 0x38. They differ so that the result shows
    // which of them was used.
    scratch.write("GAME.EXE", make_psx_exe(0x80010040, 0x80010000, 0x1800, 0x801FFF00, 0x801FF000));
    const GameConfig cfg = game_config_load(scratch.write(
        "game.toml", std::string("[game]\nname = \"N\"\nexe = \"GAME.EXE\"\n") + c.keys + RECOMPILER));
    EXPECT_EQ(cfg.load_address, c.load_address);
    EXPECT_EQ(cfg.entry_pc, c.entry_pc);
    EXPECT_EQ(cfg.text_size, c.text_size);
    EXPECT_EQ(cfg.stack_base, c.stack_base);
}

// A header size of 0x1800 becomes 0x2000, the next multiple of 0x1000, while a given 0x1804 is
// kept exactly. The stack base comes from the word at 0x38, not the one at 0x30. Each key is
// decided by itself, so giving one does not stop the others from being detected.
INSTANTIATE_TEST_SUITE_P(
    Keys, ImageDetectTest,
    ::testing::Values(
        DetectCase{"AllFromHeader", "", 0x80010000, 0x80010040, 0x2000, 0x801FF000},
        DetectCase{"GivenKeysWin", "entry_pc = \"80010100\"\ntext_size = \"1804\"\n", 0x80010000, 0x80010100,
                   0x1804, 0x801FF000},
        DetectCase{"StackOnlyGiven", "stack_base = \"1\"\n", 0x80010000, 0x80010040, 0x2000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GameIdentity, ZeroStackWordFallsBackWhateverTheInitialStackWordHolds) {
    ConfigScratch scratch;
    // The word at 0x38 is zero while the one at 0x30 is 0x801FFF00. The fixed default must be
    // chosen, not the other header word.
    scratch.write("GAME.EXE", make_psx_exe(0x80010000, 0x80010000, 0x2000, 0x801FFF00, 0));
    const GameConfig cfg =
        game_config_load(scratch.write("game.toml", std::string("[game]\nname = \"N\"\nexe = \"GAME.EXE\"\n") + RECOMPILER));
    // Already a multiple of 0x1000, so the size is not raised further.
    EXPECT_EQ(cfg.text_size, 0x2000u);
    EXPECT_EQ(cfg.stack_base, 0x801FFFF0u);
}

TEST(GameIdentity, UnreadableImageWithLoadAndTextGiven) {
    ConfigScratch scratch;
    scratch.write("GAME.EXE", "not an image");
    // Load address and text size are the two values that cannot be defaulted. With both given, the
    // unreadable image is no error, and entry point and stack base take their fallbacks.
    const GameConfig cfg = game_config_load(scratch.write(
        "game.toml",
        std::string("[game]\nname = \"N\"\nexe = \"GAME.EXE\"\nload_address = \"80020000\"\ntext_size = \"100\"\n") +
            RECOMPILER));
    EXPECT_EQ(cfg.entry_pc, 0x80020000u);  // falls back to the load address
    EXPECT_EQ(cfg.stack_base, 0x801FFFF0u);
}

TEST(GameIdentity, AllFourKeysNeverOpenTheImage) {
    ConfigScratch scratch;
    // A folder in the image's place would fail any read; the base block gives all four keys.
    fs::create_directories(scratch.dir() / "GAME.EXE");
    const GameConfig cfg = scratch.load("");
    // The size comes from the base block's own key, which shows that loading went through despite
    // the folder.
    EXPECT_EQ(cfg.text_size, 0x1000u);
}

TEST(NetplayContent, ReadsAndLowerCases) {
    ConfigScratch scratch;
    // Covers both the single fingerprint and the list, as each has to be lowered to the same form.
    const GameConfig cfg = scratch.load(R"([netplay]
content_negotiation = true
require_cue = true
required_tracks = 2
required_leadout_lba = -5
required_disc_fp = "ABC-Def"
required_disc_fps = ["X1", "y2"]
)");
    EXPECT_TRUE(cfg.content_negotiation);
    EXPECT_TRUE(cfg.require_cue);
    EXPECT_EQ(cfg.required_tracks, 2);
    // Negative values are accepted, so no number is free to mean "absent" and a flag carries that
    // instead.
    EXPECT_TRUE(cfg.has_required_leadout_lba);
    EXPECT_EQ(cfg.required_leadout_lba, -5);
    EXPECT_EQ(cfg.required_disc_fp, "abc-def");
    EXPECT_EQ(cfg.required_disc_fps, (std::vector<std::string>{"x1", "y2"}));
    // Without the key the flag stays false.
    EXPECT_FALSE(scratch.load("").has_required_leadout_lba);
}

TEST(ReadingOrder, FirstFaultInReadingOrderIsReported) {
    ConfigScratch scratch;
    // The [controller] fault comes first in the file, the [game] fault first in the order.
    const fs::path path = scratch.write("game.toml", R"([controller]
deadzone = -1

[game]
name = "N"
exe = "x"
load_address = "zz"
)" + std::string(RECOMPILER));
    // Neither file position nor table order matters: the bad load_address is reported although the
    // [controller] fault stands above it.
    EXPECT_EQ(config_load_error(path),
              "config field 'game.load_address': expected hex string, got 'zz' (stoul: no conversion)");
    // Within the runtime sections: [runtime] before [video] before [controller].
    EXPECT_EQ(scratch.error("[controller]\ndeadzone = -1\n[video]\nwindow_width = 1\n[runtime]\ndebug_port = -1\n"),
              "[runtime] debug_port out of range (0..65535): -1");
    EXPECT_EQ(scratch.error("[controller]\ndeadzone = -1\n[video]\nwindow_width = 1\n"),
              "[video] window_width out of range (640..7680): 1");
}

}  // namespace
