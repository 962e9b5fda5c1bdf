/*
 * Turns short CUE texts into CueSheet values and checks the result field by field, then checks the
 * path helpers that find and compare the files a sheet names. The parser tests share one path: a
 * ScratchDir receives the data files, parse_text writes the sheet beside them, and cue_parse reads
 * it back from disk. The order matters, because a sheet's entries record whether the named file
 * exists, so a BIN has to be in the folder before its sheet is parsed.
 */
#include <gtest/gtest.h>

#include "disc_test_support.h"
#include "media/cue_sheet.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

// Uses one fixed name, so the sheet lands in the same folder as the data files and relative FILE
// names resolve there.
CueSheet parse_text(const ScratchDir& dir, const std::string& text) {
    return cue_parse(dir.write("disc.cue", text));
}

// Quoted and bare names, CRLF and LF endings, and upper and lower case type words meet in one
// sheet. music.wav is not written, so its entry stays in the list with exists 0.
TEST(CueSheet, FileNamesAndTypeWords) {
    ScratchDir dir;
    dir.write("my game.bin", "x");
    dir.write("plain.bin", "x");
    CueSheet s = parse_text(dir,
                            "FILE \"my game.bin\" BINARY\r\n"
                            "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                            "FILE plain.bin binary\n"
                            "FILE music.wav WAVE\n");
    ASSERT_EQ(s.opened, 1);
    ASSERT_EQ(s.files.size(), 3u);
    EXPECT_EQ(s.files[0].name, "my game.bin");
    EXPECT_EQ(s.files[0].is_binary, 1);
    EXPECT_EQ(s.files[0].exists, 1);
    EXPECT_EQ(s.files[1].name, "plain.bin");
    EXPECT_EQ(s.files[1].is_binary, 1);
    EXPECT_EQ(s.files[2].is_binary, 0);
    EXPECT_EQ(s.files[2].exists, 0);
    EXPECT_TRUE(cue_has_non_binary_file(s));
    EXPECT_FALSE(cue_all_files_usable(s));
    ASSERT_EQ(s.cue_tracks.size(), 1u);
}

// FILE counts only as the first word of a line. Here it also occurs inside PROFILE, inside a
// quoted title and after REM, and still one entry must come out.
TEST(CueSheet, OnlyTheFileKeywordStartsAFileLine) {
    ScratchDir dir;
    dir.write("a.bin", "x");
    CueSheet s = parse_text(dir,
                            "REM PROFILE sheet written by hand\n"
                            "TITLE \"FILE of the damned\"\n"
                            "FILE a.bin BINARY\n"
                            "  TRACK 01 MODE2/2352\n"
                            "    REM the FILEs below\n"
                            "    INDEX 01 00:00:00\n");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].name, "a.bin");
    ASSERT_EQ(s.cue_tracks.size(), 1u);  // the REM inside the track did not clear it
    EXPECT_TRUE(cue_all_files_usable(s));
}

TEST(CueSheet, AByteOrderMarkIsSkippedAtTheStartOnly) {
    const std::string sheet = "FILE a.bin BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n";
    // Joined to the sheet at run time, because a hex escape takes in all hex digits that follow:
    // written straight before FILE, the last escape would swallow the F.
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* name;
        std::string text;
        size_t files, tracks;
        // Number of the line that is not a cue sheet line, counted from 1; 0 means none. The sheet
        // has three lines, so a mark before the next one gives 4, and the TRACK 02 behind it is
        // lost.
        u32 bad_line;
    } cases[] = {
        {"NoMark", sheet, 1, 1, 0},
        {"MarkBeforeTheFileLine", bom + sheet, 1, 1, 0},
        {"MarkBeforeARemark", bom + "REM written by a tool\n" + sheet, 1, 1, 0},
        {"MarkOnALineOfItsOwn", bom + "\r\n" + sheet, 1, 1, 0},
        {"MarkBeforeALaterLine", sheet + bom + "TRACK 02 AUDIO\nINDEX 01 00:02:00\n", 1, 1, 4},
        {"MarkTwice", bom + bom + sheet, 0, 0, 1},
        {"HalfAMark", "\xEF\xBB" + sheet, 0, 0, 1},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        dir.write("a.bin", "x");
        const CueSheet s = parse_text(dir, c.text);
        ASSERT_EQ(s.files.size(), c.files) << c.name;
        EXPECT_EQ(s.cue_tracks.size(), c.tracks) << c.name;
        EXPECT_EQ(s.bad_line, c.bad_line) << c.name;
        if (c.files) EXPECT_EQ(s.files[0].name, "a.bin") << c.name;
        if (c.files) EXPECT_TRUE(cue_all_files_usable(s)) << c.name;
    }
}

TEST(CueSheet, TrackTypesGiveSectorSizes) {
    struct Case {
        const char* type;
        // 0 stands for a type without a supported sector size, which includes MODE2/2336 although
        // its name gives one.
        u32 size;
        u8 audio;
    } cases[] = {{"MODE2/2352", 2352, 0}, {"MODE1/2048", 2048, 0}, {"AUDIO", 2352, 1},
                 {"CDG", 0, 0},          {"MODE2/2336", 2336, 0}, {"mode1/2352", 2352, 0}};
    for (const Case& c : cases) {
        ScratchDir dir;
        // a.bin is not created and the numbering begins at 2; neither keeps the track from being
        // recorded.
        CueSheet s = parse_text(dir, std::string("FILE a.bin BINARY\nTRACK 02 ") + c.type + "\nINDEX 01 00:00:00\n");
        ASSERT_EQ(s.cue_tracks.size(), 1u) << c.type;
        EXPECT_EQ(s.cue_tracks[0].sector_size, c.size) << c.type;
        EXPECT_EQ(s.cue_tracks[0].is_audio, c.audio) << c.type;
    }
}

TEST(CueSheet, IndexPregapAndPostgapRules) {
    ScratchDir dir;
    CueSheet s = parse_text(dir,
                            "INDEX 01 00:00:00\n"           // before any FILE: ignored
                            "TRACK 01 MODE2/2352\n"
                            "FILE a.bin BINARY\n"
                            "INDEX 01 00:00:00\n"           // the FILE line cleared the pending track
                            "TRACK 01 MODE2/2352\n"
                            "POSTGAP 00:01:00\n"            // before INDEX 01: ignored
                            "INDEX 01 00:00:00\n"
                            "PREGAP 00:03:00\n"             // after INDEX 01: ignored
                            "POSTGAP 00:00:10\n"            // applies to track 1
                            "TRACK 02 AUDIO\n"
                            "PREGAP 00:02:00\n"
                            "INDEX 00 01:00:00\n"
                            "INDEX 01 01:02:00\n");
    // A track is recorded at its INDEX 01, so the first TRACK 01, dropped by the FILE line, leaves
    // no entry. Times count 75 frames a second: 00:02:00 is 150, 01:00:00 is 4500 and 01:02:00 is
    // 62 * 75 = 4650.
    ASSERT_EQ(s.cue_tracks.size(), 2u);
    const CueTrack& t1 = s.cue_tracks[0];
    EXPECT_EQ(t1.number, 1);
    EXPECT_EQ(t1.pregap, 0);
    EXPECT_EQ(t1.postgap, 10);
    const CueTrack& t2 = s.cue_tracks[1];
    EXPECT_EQ(t2.pregap, 150);
    EXPECT_EQ(t2.has_index0, 1);
    EXPECT_EQ(t2.index0, 4500);
    EXPECT_EQ(t2.index1, 4650);
    EXPECT_EQ(t2.file_index, 0u);
    EXPECT_EQ(cue_first_data_file(s), 0u);
}

TEST(CueSheet, UnreadableAndEmptySheets) {
    ScratchDir dir;
    // opened tells a sheet that could not be read (0) from one that was read and is empty (1).
    EXPECT_EQ(cue_parse(dir / "missing.cue").opened, 0);
    CueSheet empty = parse_text(dir, "");
    EXPECT_EQ(empty.opened, 1);
    EXPECT_TRUE(empty.files.empty());
    EXPECT_FALSE(cue_all_files_usable(empty));
    EXPECT_FALSE(cue_has_non_binary_file(empty));
}

// Backslashes count as separators. Letter case is ignored for the file name alone, not for its
// folder, and when nothing matches the joined path comes back as it was asked for.
TEST(CueSheet, FileResolution) {
    ScratchDir dir;
    dir.write("sub/Track.BIN", "x");
    EXPECT_EQ(cue_resolve_file("sub\\Track.BIN", dir.path()), dir / "sub/Track.BIN");
    // Another letter case finds the file through the folder scan.
    EXPECT_EQ(cue_resolve_file("SUB/track.bin", dir.path()), dir / "SUB/track.bin");  // folder itself differs
    EXPECT_EQ(cue_resolve_file("sub/TRACK.bin", dir.path()), dir / "sub/Track.BIN");
    EXPECT_EQ(cue_resolve_file("sub/none.bin", dir.path()), dir / "sub/none.bin");
    const fs::path abs = dir / "sub/Track.BIN";
    EXPECT_EQ(cue_resolve_file(abs.string(), "/nonexistent"), abs);
}

TEST(CuePaths, ExtensionTestIsCaseInsensitive) {
    EXPECT_TRUE(path_has_extension("GAME.BIN", ".bin"));
    EXPECT_TRUE(path_has_extension("dir.x/game.Cue", ".cue"));
    EXPECT_FALSE(path_has_extension("dir.cue/game", ".cue"));
    // A leading dot begins a name, not an extension.
    EXPECT_FALSE(path_has_extension(".cue", ".cue"));
    EXPECT_FALSE(path_has_extension("game.cuex", ".cue"));
}

TEST(CuePaths, SameFileAndReferences) {
    ScratchDir dir;
    const fs::path bin = dir.write("a.bin", "x");
    dir.write("b.bin", "x");
    EXPECT_TRUE(path_same_file(bin, dir.path() / "." / "a.bin"));
    EXPECT_FALSE(path_same_file(bin, dir / "b.bin"));
    EXPECT_TRUE(path_same_file(dir / "x/../none", dir / "none"));  // lexical when missing
    const fs::path cue = dir.write("a.cue", "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_TRUE(cue_references_file(bin, cue));
    EXPECT_FALSE(cue_references_file(dir / "b.bin", cue));
    // Names a.bin, but also a file that does not exist, and has no TRACK: being named is not
    // enough to count as referenced.
    const fs::path partial = dir.write("p.cue", "FILE a.bin BINARY\nFILE gone.bin BINARY\n");
    EXPECT_FALSE(cue_references_file(bin, partial));
    EXPECT_EQ(path_make_absolute("/x/y"), fs::path("/x/y"));
    EXPECT_TRUE(path_make_absolute("rel").is_absolute());
}

}  // namespace
