/*
 * Checks the keyboard and mouse bindings of five players: how key names parse, how keybinds.ini is
 * written, read and saved again, and how held keys become pad buttons and stick axes. All but the
 * name test share a fixture with an ini path and an array of key states; mouse buttons come from
 * the host stub. A test fills the binding table by loading an ini or calling the setters, then
 * reads it back through the getters or the pad functions. The table lives outside the fixture, in
 * state that the keybinds functions share from call to call.
 */
#include "host_input_fixture.h"

namespace keybinds_test {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Indexes into the 24 inputs in the order of DEFAULT_SECTION, counted from 0: cross is the fifth
// entry, so 4.
constexpr int ROW_UP = 0, ROW_CROSS = 4, ROW_CIRCLE = 5, ROW_SQUARE = 6;
// Pad words are active low, so a pressed button is a cleared bit: cross alone reads 0xFFFF &
// ~0x4000 = 0xBFFF.
constexpr u16 CROSS_BIT = 0x4000;

// One player's section as a fresh file holds it.
const char* const DEFAULT_SECTION[24] = {
    "up        = Up",       "down      = Down",   "left      = Left",        "right     = Right",
    "cross     = X",        "circle    = S",      "square    = Z",           "triangle  = A",
    "l1        = Q",        "r1        = W",      "l2        = E",           "r2        = R",
    "l3        = T",        "r3        = Y",      "start     = Return",      "select    = Right Shift",
    "ls_up     = Up",       "ls_down   = Down",   "ls_left   = Left",        "ls_right  = Right",
    "rs_up     = None",     "rs_down   = None",   "rs_left   = None",        "rs_right  = None",
};

// Case is ignored, and 0 stands both for "None" and for a name that is not known, so the result
// alone cannot tell a typing error from an unbound key. "shift" without a side is unknown. Mouse
// codes run on from 513, so the fifth button is 517 and a sixth has no code.
TEST(KeybindsKeyNames, PlatformNamesThenAliasesElseUnbound) {
    const struct {
        const char* name;
        s32 code;
    } cases[] = {
        {"lshift", 225},     {"shift", 0},      {"Mouse1", 513},    {"LMB", 513},      {"mouse x2", 517},
        {"Mouse6", 0},       {"Left Shift", 225}, {"x", 27},        {"RETURN", 40},    {"esc", 41},
        {"None", 0},         {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(keybinds_parse_key(c.name), c.code) << c.name;
}

class Keybinds : public HostInputTest {
protected:
    fs::path ini() const { return dir_ / "keybinds.ini"; }
    // Loads as the start-up does and returns what it printed.
    std::string load() {
        // gtest allows one stdout capture at a time, so a test must not hold its own capture open
        // while it calls load().
        CaptureStdout();
        keybinds_load("kelvane");
        return GetCapturedStdout();
    }
    // All keys start released in each test, because gtest builds a new fixture object per test.
    u8 keys_[HOST_NUM_SCANCODES] = {};
};

TEST_F(Keybinds, FreshStartWritesHeaderAndFiveDefaultSections) {
    const std::string out = load();
    EXPECT_NE(out.find("[Keybinds] Wrote " + ini().string() + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Keybinds] Loaded"), std::string::npos) << out;

    const auto lines = lines_of(read_file(ini()));
    // 17 lines come before the first section, the last of them blank. Each section then takes 26:
    // its heading, 24 rows and a blank line, which makes 147 in all.
    ASSERT_EQ(lines.size(), 17u + 5 * 26);
    EXPECT_EQ(lines[0], "# Kelvane Keyboard Keybinds (keyboard -> DualShock).");
    EXPECT_EQ(lines[4], "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.");
    EXPECT_EQ(lines[8], "# assert the input:  cross = X, Mouse1");
    EXPECT_EQ(lines[15], "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").");
    EXPECT_EQ(lines[16], "");
    for (int p = 0; p < 5; ++p) {
        const size_t at = 17 + 26 * static_cast<size_t>(p);
        EXPECT_EQ(lines[at], "[player" + std::to_string(p + 1) + "]");
        for (int row = 0; row < 24; ++row) EXPECT_EQ(lines[at + 1 + row], DEFAULT_SECTION[row]) << p << " " << row;
        EXPECT_EQ(lines[at + 25], "");
    }
}

TEST_F(Keybinds, SecondBindingAfterCommaAndALaterLineClearsIt) {
    // A line sets both slots of its input. Player 2's second cross line names no alternate, so the
    // 513 read from the line before it goes back to 0.
    write_file(ini(),
               "[player1]\n"
               "Cross = x, Mouse1\n"
               "[player2]\n"
               "cross = X, Mouse1\n"
               "cross = X\n");
    EXPECT_NE(load().find("[Keybinds] Loaded " + ini().string()), std::string::npos);
    EXPECT_EQ(keybinds_get_primary(1, ROW_CROSS), 27);
    EXPECT_EQ(keybinds_get_alternate(1, ROW_CROSS), 513);
    EXPECT_EQ(keybinds_get_primary(2, ROW_CROSS), 27);
    EXPECT_EQ(keybinds_get_alternate(2, ROW_CROSS), 0);

    host_->mouse_buttons = host_button_mask(1);  // the left button presses player 1's cross
    // No key is held in keys_, so the press can come from the alternate slot alone.
    EXPECT_EQ(keybinds_pad_buttons(keys_, 1), 0xFFFF & ~CROSS_BIT);
    EXPECT_EQ(keybinds_pad_buttons(keys_, 2), 0xFFFF);
}

TEST_F(Keybinds, OnlySectionsPlayer1To5InLowerCaseSelectAPlayer) {
    write_file(ini(),
               "cross = Q\n"  // before any section
               "[Player1]\ncross = Q\n"
               "[player0]\ncross = Q\n"
               "[player6]\ncross = Q\n"
               "[player3] trailing text\nCROSS = w\n"
               "[controls]\ncross = Q\n");
    load();
    // Code 26 is W and 27 the default X. A heading that is not recognised also ends the section
    // before it: the Q under [controls] must not overwrite player 3's W.
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(keybinds_get_primary(p, ROW_CROSS), p == 3 ? 26 : 27) << p;
}

// The restore looks at primaries: player 2's section counts as all None although up has an
// alternate.
TEST_F(Keybinds, AllNoneRestoresTheDefaultsAtTheNextLoad) {
    std::string text = "[player1]\ncircle = None\n[player2]\n";
    for (int row = 0; row < 24; ++row) text += std::string(keybinds_input_name(row)) + " = None\n";
    // Repeats the up row, keeping its primary at None and adding Q, code 20, as the alternate.
    text += "up = None, Q\n";
    write_file(ini(), text);
    load();
    EXPECT_EQ(keybinds_get_primary(1, ROW_CIRCLE), 0) << "one unbound row stays unbound";
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(keybinds_get_primary(2, row), KEYBIND_DEFAULTS.*KEYBIND_INPUTS[row].field) << row;
    EXPECT_EQ(keybinds_get_alternate(2, ROW_UP), 20) << "alternates stay as read";
}

// Polling the pad also maintains the latches: a poll that finds the key up drops its latch, and
// the press after that counts.
TEST_F(Keybinds, LatchedKeyPressesNothingUntilReleased) {
    keys_[27] = 1;  // X, player 1's cross
    keybinds_latch_key(1, 27);
    EXPECT_EQ(keybinds_pad_buttons(keys_, 1), 0xFFFF);
    EXPECT_EQ(keybinds_key_latched(1, 27), 1) << "still held: the latch stays";

    keys_[27] = 0;
    EXPECT_EQ(keybinds_pad_buttons(keys_, 1), 0xFFFF);
    EXPECT_EQ(keybinds_key_latched(1, 27), 0) << "seen released: the latch is dropped";

    keys_[27] = 1;
    EXPECT_EQ(keybinds_pad_buttons(keys_, 1), 0xFFFF & ~CROSS_BIT);
}

TEST_F(Keybinds, LatchedPrimaryLeavesTheAlternateFree) {
    keybinds_set_alternate(1, ROW_CROSS, 513);
    keys_[27] = 1;
    // The latch belongs to the key code and not to the input, so cross can still be pressed
    // through its other slot.
    keybinds_latch_key(1, 27);
    host_->mouse_buttons = host_button_mask(1);
    EXPECT_EQ(keybinds_pad_buttons(keys_, 1), 0xFFFF & ~CROSS_BIT);
}

TEST_F(Keybinds, MaskLatchedHidesOnlyPlayer1LatchesAndNeverEntry0) {
    u8 source[HOST_NUM_SCANCODES], masked[HOST_NUM_SCANCODES];
    // With all entries set, a zero in the output can only come from the masking.
    std::fill_n(source, HOST_NUM_SCANCODES, u8{1});
    keybinds_latch_key(1, 43);
    keybinds_latch_key(2, 44);
    keybinds_latch_key(1, 0);  // out of range: ignored
    keybinds_mask_latched(source, masked);
    EXPECT_EQ(masked[43], 0);
    EXPECT_EQ(masked[44], 1);
    EXPECT_EQ(masked[0], 1);
    EXPECT_EQ(std::count(masked, masked + HOST_NUM_SCANCODES, 0), 1);

    keybinds_mask_latched(nullptr, masked);
    // A null source counts as a keyboard with no key held, so the whole output is cleared.
    EXPECT_EQ(std::count(masked, masked + HOST_NUM_SCANCODES, 0), HOST_NUM_SCANCODES);
}

TEST_F(Keybinds, StickRowsWriteTheirAxisAndRightBeatsLeft) {
    keys_[80] = keys_[79] = 1;  // Left and Right: ls_left and ls_right
    // The last two values are neither centred nor at an end, so an unwanted write to them would
    // show.
    u8 axes[4] = {128, 128, 0x11, 0x22};
    keybinds_stick_axes(keys_, 1, axes);
    EXPECT_EQ(axes[0], 255);
    EXPECT_EQ(axes[1], 128);
    EXPECT_EQ(axes[2], 0x11) << "unpressed axes keep the caller's value";
    EXPECT_EQ(axes[3], 0x22);
}

// Within one player a code sits in one slot at most. X moves from cross's primary to circle's
// alternate and then to square's primary, and each move empties the slot it left.
TEST_F(Keybinds, SettingACodeRemovesItFromThePlayersOtherSlots) {
    keybinds_set_alternate(1, ROW_CIRCLE, 27);  // X was cross's primary
    EXPECT_EQ(keybinds_get_primary(1, ROW_CROSS), 0);
    EXPECT_EQ(keybinds_get_alternate(1, ROW_CIRCLE), 27);
    keybinds_set_primary(1, ROW_SQUARE, 27);
    EXPECT_EQ(keybinds_get_alternate(1, ROW_CIRCLE), 0);
    EXPECT_EQ(keybinds_get_primary(1, ROW_SQUARE), 27);
    EXPECT_EQ(keybinds_get_primary(2, ROW_CROSS), 27) << "other players keep theirs";
}

TEST_F(Keybinds, SaveReplacesTheFileAndTheNextLoadReadsIt) {
    load();
    keybinds_set_alternate(2, ROW_CROSS, 513);
    CaptureStdout();
    keybinds_save();
    EXPECT_NE(GetCapturedStdout().find("[Keybinds] Wrote " + ini().string()), std::string::npos);
    EXPECT_NE(read_file(ini()).find("[player2]\nup        = Up\ndown      = Down\nleft      = Left\n"
                                    "right     = Right\ncross     = X, Mouse1\n"),
              std::string::npos);

    // Drops the bindings held in memory. Without this the check for 513 could pass on the old
    // values instead of those read from the file.
    keybinds_reset();
    load();
    EXPECT_EQ(keybinds_get_alternate(2, ROW_CROSS), 513);
    EXPECT_EQ(keybinds_get_alternate(1, ROW_CROSS), 0);
}

}  // namespace
}  // namespace keybinds_test
