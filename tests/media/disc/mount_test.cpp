/*
 * Checks how a chosen disc path turns into the path that is mounted. A typical test fills a
 * scratch folder with one-byte images and cue sheets, passes one path to disc_resolve_mount and
 * compares the returned paths, flags and exact message. A raw image gives way to a complete sheet
 * that references it, and a sheet that lacks files gives way to a raw image. When neither applies,
 * the chosen path comes back, for some sheets with the reason.
 */
#include <gtest/gtest.h>

#include "disc_test_support.h"
#include "media/mount.h"

namespace fs = std::filesystem;
using disc_test::ScratchDir;

namespace {

const char* kThreeTracks =
    "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
    "FILE \"game_02.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n"
    "FILE \"game_03.bin\" BINARY\n TRACK 03 AUDIO\n  INDEX 01 00:00:00\n";

const char* kOneTrack = "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n";

TEST(Mount, RawImageSwitchesToTheCompleteSheetBesideIt) {
    ScratchDir dir;
    dir.write("game.bin", "x");
    dir.write("game_02.bin", "x");
    dir.write("game_03.bin", "x");
    dir.write("game.cue", kThreeTracks);
    MountResult r = disc_resolve_mount(dir / "game.bin");
    EXPECT_EQ(r.mount_path, dir / "game.cue");
    EXPECT_EQ(r.data_path, dir / "game.bin");
    EXPECT_EQ(r.from_cue, 1);
    EXPECT_EQ(r.switched_to_cue, 1);
    EXPECT_EQ(r.message,
              "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 3 tracks (including CD audio) are "
              "available.");
}

// No message is expected although switched_to_cue is 1, so an empty message does not mean that the
// chosen path was kept.
TEST(Mount, OneTrackSheetSwitchesSilently) {
    ScratchDir dir;
    dir.write("GAME.BIN", "x");
    dir.write("GAME.cue", "FILE \"GAME.BIN\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    MountResult r = disc_resolve_mount(dir / "GAME.BIN");
    EXPECT_EQ(r.mount_path, dir / "GAME.cue");
    EXPECT_EQ(r.switched_to_cue, 1);
    EXPECT_TRUE(r.message.empty());
}

// The sheet is complete, since other.bin exists, so only its FILE line rules it out: a matching
// stem does not count unless the sheet references the chosen image.
TEST(Mount, SameStemSheetOfAnotherImageIsSkipped) {
    ScratchDir dir;
    dir.write("game.bin", "x");
    dir.write("other.bin", "x");
    dir.write("game.cue", "FILE other.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    MountResult r = disc_resolve_mount(dir / "game.bin");
    EXPECT_EQ(r.mount_path, dir / "game.bin");
    EXPECT_EQ(r.from_cue, 0);
    EXPECT_TRUE(r.message.empty());
}

TEST(Mount, DifferentlyNamedSheetThatReferencesTheImage) {
    ScratchDir dir;
    dir.write("game.bin", "x");
    dir.write("b.cue", "FILE other.bin BINARY\n");  // incomplete: never chosen
    dir.write("disc.cue", kOneTrack);
    dir.write("z.cue", kOneTrack);                    // later in name order
    MountResult r = disc_resolve_mount(dir / "game.bin");
    EXPECT_EQ(r.mount_path, dir / "disc.cue");
    EXPECT_EQ(r.switched_to_cue, 1);
}

TEST(Mount, SheetWithMissingAudioFallsBackToItsData) {
    ScratchDir dir;
    dir.write("game.bin", "x");
    dir.write("game.cue", kThreeTracks);
    // The folder holds game.cue, so where file names are case-sensitive the sheet must be found
    // under another spelling; the message keeps the spelling that was asked for.
    MountResult r = disc_resolve_mount(dir / "game.Cue");
    EXPECT_EQ(r.mount_path, dir / "game.bin");
    EXPECT_EQ(r.data_path, dir / "game.bin");
    EXPECT_EQ(r.fell_back, 1);
    EXPECT_EQ(r.from_cue, 0);
    EXPECT_EQ(r.message,
              "The cue sheet \"game.Cue\" does not resolve to a usable BINARY payload; falling back to "
              "\"game.bin\". CD audio tracks described by the cue will not be available.");
}

TEST(Mount, SheetWithNoFilesFallsBackToASameNameImage) {
    ScratchDir dir;
    // The sheet names game.bin, which is not written, so the fallback has to come from the sheet's
    // own stem with another image extension.
    dir.write("game.cue", kOneTrack);
    dir.write("game.img", "x");
    MountResult r = disc_resolve_mount(dir / "game.cue");
    EXPECT_EQ(r.mount_path, dir / "game.img");
    EXPECT_EQ(r.fell_back, 1);

    // A new folder keeps the game.img above from being found in place of game.ISO.
    ScratchDir other;
    other.write("game.cue", kOneTrack);
    other.write("game.ISO", "x");  // found by the folder scan, extension in any case
    r = disc_resolve_mount(other / "game.cue");
    EXPECT_EQ(r.mount_path, other / "game.ISO");
}

TEST(Mount, MessagesWhenNothingUsableIsFound) {
    ScratchDir dir;
    struct Case {
        const char* sheet;
        const char* message;
    } cases[] = {
        {"FILE \"music.wav\" WAVE\n",
         "The cue sheet \"game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"REM only\n", "The cue sheet \"game.cue\" names no FILE."},
        {"FILE \"a b.bin\" BINARY\nFILE c.bin BINARY\n",
         "The cue sheet \"game.cue\" references files that are not next to it: \"a b.bin\", \"c.bin\"."},
    };
    // No image is written in this folder, so there is nothing to fall back to: the mount path
    // stays the sheet and fell_back stays 0.
    for (const Case& c : cases) {
        const fs::path cue = dir.write("game.cue", c.sheet);
        MountResult r = disc_resolve_mount(cue);
        EXPECT_EQ(r.mount_path, cue);
        EXPECT_EQ(r.fell_back, 0);
        EXPECT_EQ(r.message, c.message);
    }
    MountResult r = disc_resolve_mount(dir / "missing.cue");
    EXPECT_EQ(r.message, "The cue sheet \"missing.cue\" could not be read.");
}

TEST(Mount, ChdEmptyAndOtherPathsStayAsChosen) {
    MountResult r = disc_resolve_mount("");
    EXPECT_TRUE(r.requested.empty());
    EXPECT_TRUE(r.mount_path.empty());
    EXPECT_TRUE(r.message.empty());
    r = disc_resolve_mount("/somewhere/game.CHD");
    EXPECT_EQ(r.mount_path, fs::path("/somewhere/game.CHD"));
    EXPECT_EQ(r.from_cue, 0);
    // A relative path comes back absolute, so a later change of the working directory cannot point
    // it elsewhere.
    r = disc_resolve_mount("relative.exe");
    EXPECT_TRUE(r.mount_path.is_absolute());
}

}  // namespace
