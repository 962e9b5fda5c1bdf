// Disc and BIOS selection with the scripted host (dialog answers, message
// boxes) and discs laid out by the disc builder.
#include "shell/launcher/launcher.h"

#include "core/hash/hash.h"
#include "modules/bios_backend.h"
#include "modules/bios_module.h"
#include "platform/host_window_double.h"
#include "shell/launcher/cli_flags.h"
#include "shell/startup/startup_utils.h"
#include "tools/mkdisc/iso_builder.h"

#include "tests/shell/app_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

// Gives each test its own folder, with root_ and exe_ copied from it, a host that answers dialogs
// from a queue and records boxes and titles, and a running capture of stderr. A test queues its
// answers first, calls the launcher, then checks what was recorded. Launcher state is reset both
// before and after, because it outlives a single fixture object.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to be entered first, since root_ and exe_ are copied from it.
        folder_.enter("kelvane_launcher");
        root_ = folder_.root;
        exe_ = folder_.exe;
        launcher_reset_for_tests();
        shell_headless = false;
        shell_hidden_window = false;
        // gtest allows a single stderr capturer at a time, so a capture begun here has to be ended
        // once in each test, either by stderr_text() or by TearDown.
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // A test that never read stderr still has an open capture. Left open, it would make the
        // CaptureStderr of the next SetUp abort the run.
        if (!captured_) testing::internal::GetCapturedStderr();
        shell_headless = false;
        shell_startup_utils_reset_for_tests();
        launcher_reset_for_tests();
        // LauncherBios passes this function the address of a fixture member. Null replaces that
        // address before the member is destroyed.
        bios_backend_reset(nullptr);
        folder_.leave();
    }
    // Ends the capture, so it can be called once per test, and output printed later is not in the
    // result. Tests with several checks keep the returned string in a variable.
    std::string stderr_text() {
        captured_ = true;
        return testing::internal::GetCapturedStderr();
    }
    // Creates the parent folders, replaces an existing file, and returns the path so that the call
    // can stand inside a declaration. Binary mode keeps bytes such as CR LF as given. The stream
    // is a temporary, so the file is closed and complete before the path is returned.
    stdfs::path write(const stdfs::path& p, const std::string& bytes) {
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A 2048-byte-sector ISO whose SYSTEM.CNF boots the serial's file.
    stdfs::path make_disc(const stdfs::path& p, const std::string& boot_file = "SLES_123.45") {
        IsoFileSource root;
        root.is_dir = true;
        IsoFileSource cnf;
        cnf.name = "SYSTEM.CNF";
        // With the default argument the first line reads BOOT = cdrom:\SLES_123.45;1. Only this
        // text names the boot file; no such file is added to the disc.
        const std::string text = "BOOT = cdrom:\\" + boot_file + ";1\r\nTCB = 4\r\n";
        cnf.data.assign(text.begin(), text.end());
        root.children.push_back(cnf);
        const IsoLayout layout = iso_build(root, "TEST", LicenceRegion::europe, 32);
        std::string bytes;
        // Joins just the user bytes of each sector, which gives a plain image without raw sector
        // headers.
        for (const IsoSector& s : layout.sectors) bytes.append(s.user.begin(), s.user.end());
        return write(p, bytes);
    }
    // Sets neither a disc option nor a configured disc, so selection moves on to disc.cfg and then
    // to the dialog. Tests fill in the source they are about.
    LauncherDiscRequest disc_request() {
        LauncherDiscRequest r;
        r.description_in_use = true;
        r.title = "Tollhaven";
        // Matches the SLES_123.45 that make_disc boots by default, although the disc spells it
        // with an underscore and a dot. A default disc therefore raises no warning.
        r.title_serial = "SLES-12345";
        return r;
    }
    // Comparing the complete list checks the order of the boxes and also that no further box was
    // shown.
    std::vector<std::string> box_titles() const {
        std::vector<std::string> titles;
        for (const auto& box : host->message_boxes) titles.push_back(box.title);
        return titles;
    }

    // Declared first, so it is built before the folder and destroyed after it.
    HostWindowDoubleScope host;
    AppFolder folder_;
    stdfs::path root_, exe_;
    // Set once stderr_text() has ended the capture, which tells TearDown not to end it a second
    // time.
    bool captured_ = false;
};

using Titles = std::vector<std::string>;

// --- the disc ------------------------------------------------------------------

TEST_F(Launcher, UnreadableDiscOptionIsNotReplacedByTheRememberedDiscOrTheDialog) {
    // A readable disc is offered both through disc.cfg and as the dialog's answer, so falling back
    // to either would make the selection succeed and the test fail.
    const stdfs::path good = make_disc(exe_ / "good.iso");
    write(exe_ / "disc.cfg", "good.iso\n");
    host->file_dialog_answers.push_back(good.string());
    LauncherDiscRequest r = disc_request();
    r.disc_option = (root_ / "missing.iso").string();
    // A value left from before shows that a failed selection empties the output instead of leaving
    // it alone.
    std::string disc = "stale";
    EXPECT_FALSE(launcher_select_disc(r, &disc));
    EXPECT_EQ(disc, "");
    EXPECT_EQ(box_titles(), Titles{"Disc Image Not Found"});
    EXPECT_NE(host->message_boxes[0].message.find("\n\nSelected path:\n" + (root_ / "missing.iso").string()),
              std::string::npos);
    EXPECT_TRUE(host->file_dialog_titles.empty());
    EXPECT_NE(stderr_text().find("kelvane: no disc image selected; exiting.\n"), std::string::npos);
}

TEST_F(Launcher, ReadableDiscWithoutTheExpectedIdWarnsInUpperCaseAndIsUsed) {
    // The disc boots SCUS_999.99 while the request asks for sles-12345 in lower case; the message
    // has to show SLES-12345.
    const stdfs::path other = make_disc(root_ / "other.iso", "SCUS_999.99");
    LauncherDiscRequest r = disc_request();
    r.title_serial = "sles-12345";
    r.disc_option = other.string();
    std::string disc;
    // A wrong id is only a warning: the call still returns true and hands back the disc.
    ASSERT_TRUE(launcher_select_disc(r, &disc));
    EXPECT_EQ(disc, other.string());
    ASSERT_EQ(box_titles(), Titles{"Disc Image Warning"});
    EXPECT_EQ(host->message_boxes[0].message,
              "The disc header is readable, but it does not contain the expected game ID SLES-12345 in the early disc "
              "metadata.\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
    // The box is repeated on stderr as its title, a colon and the message, so the warning can also
    // be found in a log.
    EXPECT_NE(stderr_text().find("Disc Image Warning: The disc header is readable"), std::string::npos);
}

TEST_F(Launcher, PerDiscSerialsDecideTheExpectedId) {
    const stdfs::path disc2 = make_disc(root_ / "Disc2.iso", "SLES_123.46");
    // The two lists run in parallel, so the second path belongs to SLES-12346. The disc lies in
    // another folder and is spelled Disc2.iso, yet matches discs/DISC2.ISO: the file name decides,
    // without regard to case.
    shell_set_disc_serials({"discs/disc1.iso", "discs/DISC2.ISO"}, {"SLES-12345", "SLES-12346"});
    EXPECT_EQ(launcher_expected_disc_serial(disc2.string(), "SLES-12345"), "SLES-12346");
    // Once a list is set, a disc that is not in it has no expected id, and the title's serial is
    // not used for it. The header check below therefore accepts a disc booting SCUS_999.99 without
    // a box.
    EXPECT_EQ(launcher_expected_disc_serial("/x/unlisted.iso", "SLES-12345"), "");
    EXPECT_TRUE(launcher_check_disc_header(disc2.string(), "SLES-12345"));
    const stdfs::path unlisted = make_disc(root_ / "unlisted.iso", "SCUS_999.99");
    EXPECT_TRUE(launcher_check_disc_header(unlisted.string(), "SLES-12345"));
    EXPECT_TRUE(host->message_boxes.empty());
    // With empty lists the serial passed by the caller is the expected id again.
    shell_set_disc_serials({}, {});
    EXPECT_EQ(launcher_expected_disc_serial(unlisted.string(), "SLES-12345"), "SLES-12345");
}

TEST_F(Launcher, RememberedDiscReadsOnlyTheFirstLineRelativeToTheExecutable) {
    const stdfs::path disc = make_disc(exe_ / "games" / "tollhaven.iso");
    // The first line ends in CR LF and the CR must not become part of the path. The second line
    // names another disc, which must be ignored.
    write(exe_ / "disc.cfg", "games/tollhaven.iso\r\n/elsewhere/other.iso\n");
    EXPECT_EQ(launcher_read_cfg(nullptr, "disc.cfg"), disc);
    std::string chosen;
    ASSERT_TRUE(launcher_select_disc(disc_request(), &chosen));
    EXPECT_EQ(chosen, disc.string());
    EXPECT_TRUE(host->file_dialog_titles.empty());
    // A first line with nothing but its line end counts as no entry and gives the same empty path
    // as a file that does not exist.
    write(exe_ / "bios.cfg", "\r\n");
    EXPECT_EQ(launcher_read_cfg(nullptr, "bios.cfg"), stdfs::path());
    EXPECT_EQ(launcher_read_cfg(nullptr, "absent.cfg"), stdfs::path());
}

TEST_F(Launcher, DialogChoiceIsRememberedRelativeInsideTheExecutableFolderAndAbsoluteOutside) {
    struct Case {
        stdfs::path disc;
        std::string stored;
    };
    const Case cases[] = {
        {exe_ / "games" / "tollhaven.iso", "games/tollhaven.iso\n"},
        {root_ / "outside" / "tollhaven.iso", (root_ / "outside" / "tollhaven.iso").string() + "\n"},
        // A backslash is part of the file name here and must survive.
        {exe_ / "odd\\name.iso", "odd\\name.iso\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc.string());
        make_disc(c.disc);
        // The previous case left a remembered disc. It would be used without a dialog, and the
        // answer queued below would stay unused.
        stdfs::remove(exe_ / "disc.cfg");
        host->file_dialog_answers.push_back(c.disc.string());
        std::string chosen;
        ASSERT_TRUE(launcher_select_disc(disc_request(), &chosen));
        EXPECT_EQ(chosen, c.disc.string());
        EXPECT_EQ(read_text(exe_ / "disc.cfg"), c.stored);
        // Reads the entry back: a relative one is joined to the executable's folder again, an
        // absolute one is taken as it is.
        EXPECT_EQ(launcher_read_cfg(nullptr, "disc.cfg"), c.disc);
    }
    EXPECT_EQ(host->file_dialog_titles.back(),
              "Select Tollhaven disc image (.cue / .bin / .img / .iso / .car / .chd)");
}

TEST_F(Launcher, AnUnreadableDialogChoiceReopensTheDialog) {
    const stdfs::path good = make_disc(exe_ / "good.iso");
    // The cue sheet exists, but the track file it names was never written. The choice thus fails
    // on opening the disc, not on a missing selection.
    const stdfs::path bad = write(exe_ / "bad.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // Answers are used up in order: the first dialog returns the bad sheet, the second the good
    // image.
    host->file_dialog_answers.push_back(bad.string());
    host->file_dialog_answers.push_back(good.string());
    std::string chosen;
    ASSERT_TRUE(launcher_select_disc(disc_request(), &chosen));
    EXPECT_EQ(chosen, good.string());
    EXPECT_EQ(host->file_dialog_titles.size(), 2u);
    EXPECT_EQ(box_titles(), Titles{"Disc Image Not Found"});
    // The rejected sheet leaves no trace here; only the disc that could be read is stored.
    EXPECT_EQ(read_text(exe_ / "disc.cfg"), "good.iso\n");
}

TEST_F(Launcher, CancellingTheDiscDialog) {
    // An empty optional is a dialog closed without a choice.
    host->file_dialog_answers.push_back(std::nullopt);
    std::string chosen;
    EXPECT_FALSE(launcher_select_disc(disc_request(), &chosen));
    EXPECT_EQ(host->file_dialog_titles.size(), 1u);
    EXPECT_FALSE(stdfs::exists(exe_ / "disc.cfg"));

    // Without a description in use, having no disc is no error: the call succeeds with an empty
    // path and the dialog count stays at one.
    LauncherDiscRequest without = disc_request();
    without.description_in_use = false;
    EXPECT_TRUE(launcher_select_disc(without, &chosen));
    EXPECT_EQ(chosen, "");
    EXPECT_EQ(host->file_dialog_titles.size(), 1u);  // no second dialog
    const std::string err = stderr_text();
    EXPECT_NE(err.find("kelvane: no disc image selected; exiting.\n"), std::string::npos);
    // First and last position agree only if the line occurs once, so the second selection did not
    // print it. The check before rules out that both are npos.
    EXPECT_EQ(err.find("exiting.\n"), err.rfind("exiting.\n"));
}

TEST_F(Launcher, ConfiguredDiscIsFoundBesideTheExecutable) {
    const stdfs::path disc = make_disc(exe_ / "tollhaven.iso");
    LauncherDiscRequest r = disc_request();
    // A bare file name; with no disc.cfg and no dialog answer prepared, the expected result is its
    // full path in the executable's folder.
    r.configured_disc = "tollhaven.iso";
    std::string chosen;
    ASSERT_TRUE(launcher_select_disc(r, &chosen));
    EXPECT_EQ(chosen, disc.string());
}

TEST_F(Launcher, HeadlessDialogIsRefusedWithItsTitleAndOption) {
    // A headless run must refuse before it reaches the host, so no dialog title is recorded and
    // the output keeps its old value.
    shell_headless = true;
    std::string out = "kept";
    EXPECT_FALSE(launcher_open_file_dialog("Pick one", {{"All Files (*.*)", "*.*"}}, &out, "--disc"));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(host->file_dialog_titles.empty());
    // Compares the whole text, so nothing else may be printed. Both the dialog's title and the
    // option name given by the caller appear in it.
    EXPECT_EQ(stderr_text(),
              "kelvane: headless \u2014 cannot prompt for 'Pick one'.\n  Supply it on the command line:  --disc <path>   "
              "(or set it in game.toml).\n");
}

TEST_F(Launcher, UnavailableDialogCountsAsCancelled) {
    // Here the host has no dialog to show at all. The caller sees the same as after a cancel:
    // false, with the output untouched.
    host->file_dialog_available = false;
    std::string out = "kept";
    EXPECT_FALSE(launcher_open_file_dialog("Pick", {{"All Files (*.*)", "*.*"}}, &out, "--disc"));
    EXPECT_EQ(out, "kept");
}

// --- the BIOS ------------------------------------------------------------------

std::string rom_bytes(char seed, size_t size) {
    std::string rom(size, '\0');
    // Seed 1 gives the bytes 1, 8, 15 and so on, repeating after 256 bytes. Another seed gives
    // different content at the same size, which is how tests make an image that only its checksum
    // gives away.
    for (size_t i = 0; i < size; ++i) rom[i] = static_cast<char>(seed + i * 7);
    return rom;
}

// Adds two BIOS backends to the folder and host of Launcher. The built-in one is in the list from
// the start; the player's one takes part only after register_player_backend(). Each describes an
// image by the size and CRC32 of a generated ROM, so writing those bytes to a file makes a match
// and changing them makes a mismatch.
class LauncherBios : public Launcher {
protected:
    void SetUp() override {
        // The base must run first: it resets the launcher and creates the folders the images are
        // written to.
        Launcher::SetUp();
        builtin_rom_ = rom_bytes(1, 2048);
        player_rom_ = rom_bytes(5, 4096);
        // Size and checksum have to describe builtin_rom_ exactly, or the file written by
        // install_builtin would be refused in every test.
        builtin_image_ = {0, 0, 0, 0x30000, 0, 2048, crc32(builtin_rom_.data(), builtin_rom_.size()), 0, "", "OPENBIOS", 1};
        player_image_ = {0, 0, 0, 0x30000, 0, 4096, crc32(player_rom_.data(), player_rom_.size()), 0, "", "TESTROM", 0};
        builtin_.image = &builtin_image_;
        player_.image = &player_image_;
        // The list, the array and the modules all point into this fixture, so they have to stay in
        // place until TearDown resets the backends.
        list_ = {modules_, 1};
        bios_backend_reset(&list_);
    }
    // Must run before the selection. It also changes the accepted-image text from the built-in
    // wording to TESTROM (4 KB). A failing ASSERT leaves only this helper, not the test that
    // called it.
    void register_player_backend() { ASSERT_EQ(bios_backend_register(&player_), 1); }
    void install_builtin(const std::string& bytes) { write(exe_ / "bios" / "openbios.bin", bytes); }

    std::string builtin_rom_, player_rom_;
    psx_bios_image builtin_image_{}, player_image_{};
    CompiledModule builtin_{}, player_{};
    const CompiledModule* modules_[1] = {&builtin_};
    BuiltinBiosModuleList list_{};
};

TEST_F(LauncherBios, UsableBuiltInBiosIsTakenWithoutLookingElsewhere) {
    install_builtin(builtin_rom_);
    // Both this entry and the option below name files that do not exist. Success without any box
    // shows that neither one mattered.
    write(exe_ / "bios.cfg", "elsewhere.bin\n");
    LauncherBiosRequest r;
    r.bios_option = "nothing.bin";
    stdfs::path bios;
    ASSERT_TRUE(launcher_select_bios(r, &bios));
    EXPECT_EQ(bios, exe_ / "bios" / "openbios.bin");
    EXPECT_EQ(bios_backend_selected(), &builtin_);
    EXPECT_TRUE(host->message_boxes.empty());
    EXPECT_EQ(launcher_accepted_bios_text(), "(this build ships its own BIOS)");
}

TEST_F(LauncherBios, MissingOrAlteredBundledImageEndsTheRun) {
    const std::string altered = [&] {
        std::string b = builtin_rom_;
        // Flips one bit and keeps the length at 2048 bytes, so only the checksum can tell this
        // image from the right one.
        b[100] ^= 1;
        return b;
    }();
    // The empty optional is the round in which no file is installed; the other round installs the
    // altered one. Both must end in the same message.
    for (const std::optional<std::string>& installed : {std::optional<std::string>(), std::optional(altered)}) {
        SCOPED_TRACE(installed ? "altered" : "missing");
        host->message_boxes.clear();
        // Clears the image of the previous round, as the boxes are cleared above, so that each
        // round is judged alone.
        stdfs::remove_all(exe_ / "bios");
        if (installed) install_builtin(*installed);
        stdfs::path bios;
        EXPECT_FALSE(launcher_select_bios(LauncherBiosRequest{}, &bios));
        ASSERT_EQ(box_titles(), Titles{"Bundled BIOS Missing"});
        EXPECT_EQ(host->message_boxes[0].message,
                  "This build ships its own BIOS (OPENBIOS), but the bundled image is missing or does not "
                  "match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.");
    }
    // Checked after the loop because the capture can be read only once. It shows that the line was
    // printed in at least one round.
    EXPECT_NE(stderr_text().find("kelvane: no BIOS selected; exiting.\n"), std::string::npos);
}

TEST_F(LauncherBios, MissingBiosOptionFallsBackToTheBuiltInBios) {
    // With a player's backend registered the option has a purpose, but a path that does not exist
    // is still passed over in favour of the built-in image, without asking.
    register_player_backend();
    install_builtin(builtin_rom_);
    LauncherBiosRequest r;
    r.bios_option = (root_ / "missing.bin").string();
    stdfs::path bios;
    ASSERT_TRUE(launcher_select_bios(r, &bios));
    EXPECT_EQ(bios, exe_ / "bios" / "openbios.bin");
    EXPECT_TRUE(host->file_dialog_titles.empty());
}

TEST_F(LauncherBios, BiosOptionNamingTheRegisteredImageIsSelected) {
    register_player_backend();
    // The image is recognised by its content; the name dump.bin plays no part.
    const stdfs::path rom = write(root_ / "dump.bin", player_rom_);
    LauncherBiosRequest r;
    r.bios_option = rom.string();
    // Rules out the built-in BIOS, so the result can come only from the option.
    r.openbios_allowed = false;
    stdfs::path bios;
    ASSERT_TRUE(launcher_select_bios(r, &bios));
    EXPECT_EQ(bios, rom);
    EXPECT_EQ(bios_backend_selected(), &player_);
    EXPECT_EQ(launcher_accepted_bios_text(), "TESTROM (4 KB)");
}

TEST_F(LauncherBios, RefusedDialogChoiceReopensTheDialogAndOnlyTheAcceptedImageIsRemembered) {
    register_player_backend();
    // As long as the player's ROM, 4096 bytes, but made from seed 9 instead of 5, so the size
    // alone cannot refuse it.
    const stdfs::path wrong = write(root_ / "wrong.bin", rom_bytes(9, 4096));
    const stdfs::path right = write(exe_ / "dumps" / "mine.bin", player_rom_);
    host->file_dialog_answers = {wrong.string(), right.string()};
    LauncherBiosRequest r;
    r.openbios_allowed = false;
    r.title = "Tollhaven";
    stdfs::path bios;
    ASSERT_TRUE(launcher_select_bios(r, &bios));
    EXPECT_EQ(bios, right);
    // The introduction is shown once although the dialog opens twice. The second box is the
    // refusal of wrong.bin.
    EXPECT_EQ(box_titles(), (Titles{"Tollhaven \u2014 PlayStation BIOS needed", "BIOS Mismatch"}));
    EXPECT_NE(host->message_boxes[0].message.find("compiled from: TESTROM (4 KB). Usually named SCPH1001.BIN"),
              std::string::npos);
    ASSERT_EQ(host->file_dialog_titles.size(), 2u);
    EXPECT_EQ(host->file_dialog_titles[0], "Tollhaven \u2014 Step 1 of 2: select PlayStation BIOS (TESTROM (4 KB))");
    EXPECT_EQ(read_text(exe_ / "bios.cfg"), "dumps/mine.bin\n");
}

TEST_F(LauncherBios, CancelledBiosDialogAfterARefusalRemembersNothing) {
    register_player_backend();
    const stdfs::path wrong = write(root_ / "wrong.bin", rom_bytes(9, 4096));
    // The second answer cancels, which must end the selection instead of opening a third dialog.
    host->file_dialog_answers = {wrong.string(), std::nullopt};
    LauncherBiosRequest r;
    r.openbios_allowed = false;
    stdfs::path bios;
    EXPECT_FALSE(launcher_select_bios(r, &bios));
    EXPECT_FALSE(stdfs::exists(exe_ / "bios.cfg"));
    EXPECT_NE(stderr_text().find("kelvane: no BIOS selected; exiting.\n"), std::string::npos);
}

TEST_F(LauncherBios, EmptyOrMissingImageIsAMismatchOfZeroBytes) {
    const stdfs::path empty = write(root_ / "empty.bin", "");
    // An existing file without bytes and a file that is not there are reported alike. The CRC32 of
    // no data is 0, hence the eight zeros in the message.
    for (const stdfs::path& p : {empty, root_ / "absent.bin"}) {
        SCOPED_TRACE(p.string());
        host->message_boxes.clear();
        EXPECT_FALSE(launcher_bios_prompt(p));
        ASSERT_EQ(box_titles(), Titles{"BIOS Mismatch"});
        EXPECT_EQ(host->message_boxes[0].message,
                  "That BIOS (0 bytes, CRC32 00000000) is not an image this build was compiled from.\n\nThis build "
                  "accepts: (this build ships its own BIOS)\n\nThe compiled-in code would execute against mismatched "
                  "data and crash.");
    }
    // Starts at 1 because 0 is what an empty image would give; only so can an untouched output be
    // told from a written one.
    u32 crc = 1;
    u64 size = 1;
    EXPECT_EQ(launcher_identify_bios(root_ / "absent.bin", &crc, &size), nullptr);
    EXPECT_EQ(crc, 1u);  // not written for a file that cannot be opened
    EXPECT_EQ(size, 1u);
}

TEST_F(LauncherBios, HeadlessRunThatNeedsTheBiosDialog) {
    shell_headless = true;
    LauncherBiosRequest r;
    r.openbios_allowed = false;
    r.title = "Tollhaven";
    stdfs::path bios;
    EXPECT_FALSE(launcher_select_bios(r, &bios));
    // The introduction that comes with the BIOS dialog must be left out too, since nobody could
    // close it.
    EXPECT_TRUE(host->message_boxes.empty());
    const std::string err = stderr_text();
    // The doubled parentheses are expected: the title puts the accepted-image text in parentheses,
    // and the text for a build without a player's backend brings its own.
    EXPECT_NE(err.find("kelvane: headless \u2014 cannot prompt for 'Tollhaven \u2014 Step 1 of 2: select PlayStation "
                       "BIOS ((this build ships its own BIOS))'.\n  Supply it on the command line:  --bios <path>"),
              std::string::npos);
    EXPECT_NE(err.find("kelvane: no BIOS selected; exiting.\n"), std::string::npos);
}

TEST_F(LauncherBios, ActivationSelectsTheChosenBackendAgainOrFails) {
    register_player_backend();
    const stdfs::path rom = write(root_ / "dump.bin", player_rom_);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(launcher_activate_bios(rom, ""));
    EXPECT_EQ(bios_backend_selected(), &player_);
    write(root_ / "dump.bin", rom_bytes(9, 4096));  // replaced since the selection
    EXPECT_FALSE(launcher_activate_bios(rom, " (reload)"));
    // The loading line is printed before the outcome is known, so it appears for the failed
    // activation as well. The second argument is appended to this line and to the error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane runtime: loading BIOS from " + rom.string() +
                                                          "\nkelvane runtime: loading BIOS from " + rom.string() +
                                                          " (reload)\n");
    EXPECT_NE(stderr_text().find("kelvane: BIOS activate failed for " + rom.string() + " (reload)\n"),
              std::string::npos);
}

// With the toolchain beside the executable a player's image of a known model
// can run: the accepted text names the four models, such an image is prepared
// once, and a build that fails is reported before the built-in BIOS is taken.
TEST_F(LauncherBios, WithTheToolchainAKnownModelIsPreparedAndAFailedBuildFallsBack) {
    const stdfs::path tc = exe_ / "overlay_toolchain";
    stdfs::create_directories(tc / "python");
    // The link leads to the system's interpreter, so the script below really runs. Its exit status
    // 3 comes back in the second box as "exited 3". The test needs /usr/bin/python3 on the
    // machine.
    stdfs::create_symlink("/usr/bin/python3", tc / "python" / "python3");
    write(tc / "bios_module_build.py", "import sys\nsys.exit(3)\n");
    // This file and the next are empty: the script ends before anything could use them.
    write(tc / "kelvane-bios", "");
    write(tc / "tcc" / "tcc", "");
    install_builtin(builtin_rom_);
    // 524288 bytes are 512 KB, the size of the known models. The test profile below registers this
    // dump's checksum, which makes it a known model called TESTBIOS.
    const std::string dump = rom_bytes(3, 524288);
    bios_module_set_test_profile("TESTBIOS", crc32(dump.data(), dump.size()));
    LauncherBiosRequest r;
    r.bios_option = write(root_ / "dump.bin", dump).string();
    stdfs::path bios;
    testing::internal::CaptureStdout();
    const bool selected = launcher_select_bios(r, &bios);
    testing::internal::GetCapturedStdout();
    // The profile outlives the test, so it is cleared before the ASSERT, which could leave the
    // function early. The result is kept in a variable for that reason.
    bios_module_set_test_profile(nullptr, 0);
    ASSERT_TRUE(selected);
    EXPECT_EQ(bios, exe_ / "bios" / "openbios.bin");
    EXPECT_EQ(bios_backend_selected(), &builtin_);
    ASSERT_EQ(box_titles(), (Titles{"Preparing your BIOS", "BIOS Not Prepared"}));
    EXPECT_EQ(host->message_boxes[0].message,
              "TESTBIOS is not part of this build, so it will be compiled from your own image now. This happens "
              "once and can take a minute; the game starts when it finishes.");
    EXPECT_EQ(host->message_boxes[1].message,
              "Could not build a backend for this BIOS: bios_module_build.py exited 3 (see log above)\n\nSee the "
              "log beside the executable. Clear the BIOS field to play on the bundled OpenBIOS.");
    EXPECT_EQ(launcher_accepted_bios_text(),
              "SCPH-1001 (512 KB, built on first use), SCPH-5500 (512 KB, built on first use), SCPH-5501 (512 KB, "
              "built on first use), SCPH-5552 (512 KB, built on first use)");
}

TEST_F(LauncherBios, ResolveFindsImagesByNameKeyBesideOrAboveTheExecutable) {
    // One byte is enough, because resolving a path goes by names and does not judge the content.
    const stdfs::path upper = write(exe_ / "bios" / "SCPH1001.BIN", "x");
    write(exe_ / "bios" / "SCPH5500.IMG", "x");
    const stdfs::path parent_file = write(root_ / "parent.rom", "x");
    struct Case {
        const char* value;
        stdfs::path expected;
    };
    // An empty value gives an empty path, and a value without a match comes back unchanged. The
    // last case shows that a full path to a missing file is not swapped for the image of the same
    // name in the bios folder, whereas the relative bios/scph1001.bin is found despite its case.
    const Case cases[] = {
        {"", {}},
        {"scph1001.bin", upper},            // other case, in the bios folder below the executable
        {"acme-scph1001.bin", upper},       // matched after the last hyphen
        {"bios/scph1001.bin", upper},
        {"scph5500.img", "scph5500.img"},  // only .bin and .rom images are looked up by key
        {"parent.rom", parent_file},        // in an ancestor of the executable's folder
        {"/no/such/scph1001.bin", "/no/such/scph1001.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(launcher_resolve_bios_path(c.value, nullptr), c.expected);
    }
}

}  // namespace
