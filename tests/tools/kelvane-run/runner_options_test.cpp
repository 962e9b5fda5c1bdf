// kelvane-run's command line: every option in "--name value" form, the frame
// prefixes of screenshots and pad steps, and the refusals.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options and the error text are reset before each call, so a test may reuse one pair of
// variables: the help test parses twice into the same `o`, and the second call starts from the
// defaults again.
bool parse(const std::vector<std::string>& args, RunnerOptions* out, std::string* error) {
    *out = RunnerOptions{};
    // Without this, text left by an earlier refusal could be mistaken for the result of the
    // present call.
    error->clear();
    return runner_parse_options(args, out, error);
}

// Flags and options with values are mixed on purpose: --tty, --pgxp-stats and --overlay-cache are
// each followed directly by another option, so a parser that took a value for one of them would
// swallow its neighbour.
TEST(RunnerOptions, EveryOptionReachesTheConfig) {
    RunnerOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--bios", "b.bin", "--disc", "d.cue", "--exe", "p.exe", "--frames", "90",
                       "--memcard-dir", "cards", "--screenshot", "end.png", "--screenshot-at", "10:a.png",
                       "--pad", "50:none", "--pad", "20:cross,start", "--tty", "--pgxp-stats", "--scale", "2",
                       "--verify", "5:80", "--verify-filter", "3", "--overlay-cache", "--game-id", "SLUS",
                       "--bios-profile", "DERIVED1:c60da87B"},
                      &o, &error))
        << error;
    const RunnerConfig& c = o.config;
    EXPECT_EQ(c.bios, "b.bin");
    EXPECT_EQ(c.disc, "d.cue");
    EXPECT_EQ(c.exe, "p.exe");
    EXPECT_EQ(c.memcard_dir, "cards");
    EXPECT_EQ(c.frames, 90u);
    EXPECT_TRUE(o.tty);
    EXPECT_TRUE(o.pgxp_stats);
    EXPECT_EQ(c.scale, 2);
    EXPECT_FALSE(o.help);
    EXPECT_EQ(c.verify_first, 5u);
    EXPECT_EQ(c.verify_last, 80u);
    EXPECT_EQ(c.verify_filter, 3u);
    // --overlay-cache carries no path here; it arrives as a switch.
    EXPECT_TRUE(c.overlay_start);
    EXPECT_EQ(c.game_id, "SLUS");
    EXPECT_EQ(c.bios_profile_stem, "DERIVED1");
    // The hex digits are accepted in either case: c60da87B reads as 0xC60DA87B. The part before
    // the colon is kept as text.
    EXPECT_EQ(c.bios_profile_crc, 0xC60DA87Bu);
    // The final screenshot is taken after the last frame, whatever the order.
    ASSERT_EQ(c.shots.size(), 2u);
    // --screenshot came first on the command line but ends up second, because it gets its frame
    // from --frames (90) and a.png asks for frame 10.
    EXPECT_EQ(c.shots[0].frame, 10u);
    EXPECT_EQ(c.shots[0].path, "a.png");
    EXPECT_EQ(c.shots[1].frame, 90u);
    EXPECT_EQ(c.shots[1].path, "end.png");
    // Pad steps are applied in frame order.
    ASSERT_EQ(c.pad.size(), 2u);
    EXPECT_EQ(c.pad[0].frame, 20u);
    // The names' bits are combined with OR: cross is 0x4000 and start is 0x0008, which gives
    // 0x4008.
    EXPECT_EQ(c.pad[0].pressed, 0x4008);
    EXPECT_EQ(c.pad[1].frame, 50u);
    // "none" still makes a step, with an empty mask. Were it dropped, nothing would end the press
    // that began at frame 20.
    EXPECT_EQ(c.pad[1].pressed, 0);
}

// A set bit means pressed. Rows with several names check the combined mask, so they pin the
// group's bits but not which name owns which bit. The refused rows show that names are
// case-sensitive, that a trailing comma counts as a missing name, and that empty text does not
// stand for "none".
TEST(RunnerOptions, ButtonNamesFollowThePadsBitOrder) {
    const struct {
        const char* text;
        bool ok;
        u16 pressed;
    } cases[] = {
        {"select", true, 0x0001},  {"start", true, 0x0008},  {"up,down", true, 0x0050},
        {"l2,r2,l1,r1", true, 0x0F00}, {"triangle,circle,cross,square", true, 0xF000},
        {"none", true, 0},         {"", false, 0},           {"cross,", false, 0},
        {"Cross", false, 0},       {"x", false, 0},
    };
    for (const auto& c : cases) {
        // Starts with all bits set, a value no accepted row expects, so "none" passes when the
        // parser really writes 0.
        u16 pressed = 0xFFFF;
        EXPECT_EQ(runner_parse_buttons(c.text, &pressed), c.ok) << c.text;
        // The mask is compared for accepted text alone; what a refused text leaves in it is not
        // part of the contract.
        if (c.ok) EXPECT_EQ(pressed, c.pressed) << c.text;
    }
}

// Steps are given as frame 30, then frame 10, and must come out in frame order. One step can mix
// keys, buttons and axes, separated by commas, and each kind goes to its own list.
TEST(RunnerOptions, HostInputStepsNameKeysButtonsAndAxes) {
    RunnerOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--host-input", "30:none", "--host-input", "10:key:Left,button:start,axis:lefty=-32768",
                       "--input-source", "gamepad"},
                      &o, &error))
        << error;
    const RunnerConfig& c = o.config;
    EXPECT_EQ(c.input_source, RunnerInputSource::Gamepad);
    ASSERT_EQ(c.host_input.size(), 2u);
    EXPECT_EQ(c.host_input[0].frame, 10u);
    // Names are stored as numbers: Left becomes key 80, start becomes button 6 and lefty becomes
    // axis 1.
    EXPECT_EQ(c.host_input[0].keys, (std::vector<int>{80}));
    EXPECT_EQ(c.host_input[0].buttons, (std::vector<int>{6}));
    // -32768 is the lowest value an s16 holds, so the bottom of the range is accepted; the refusal
    // table has 40000, which is above the top, 32767.
    EXPECT_EQ(c.host_input[0].axes, (std::vector<std::pair<int, s16>>{{1, -32768}}));
    EXPECT_EQ(c.host_input[1].frame, 30u);
    EXPECT_TRUE(c.host_input[1].keys.empty());
}

// The rows cover bad values, unknown options and clashes between options. 99999999999 does not fit
// in 32 bits and must be refused, not wrapped. The row with 600:late.png before --frames 599 needs
// the frame limit checked after the whole command line is read.
TEST(RunnerOptions, RefusalsNameTheProblem) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--frames"}, "--frames needs a value"},
        {{"--frames", "0"}, "--frames needs a positive number, not 0"},
        {{"--frames", "-3"}, "--frames needs a positive number, not -3"},
        {{"--frames", "99999999999"}, "--frames needs a positive number, not 99999999999"},
        {{"--scale", "5"}, "--scale needs a number from 1 to 4, not 5"},
        {{"--scale", "0"}, "--scale needs a number from 1 to 4, not 0"},
        {{"--screenshot-at", "shot.png"}, "--screenshot-at needs FRAME:FILE, not shot.png"},
        {{"--screenshot-at", "0:shot.png"}, "--screenshot-at needs FRAME:FILE, not 0:shot.png"},
        {{"--screenshot-at", "5:"}, "--screenshot-at needs FRAME:FILE, not 5:"},
        {{"--pad", "x:cross"}, "--pad needs FRAME:BUTTONS, not x:cross"},
        {{"--pad", "4:jump"}, "--pad needs FRAME:BUTTONS, not 4:jump"},
        {{"--host-input", "5:key:NoSuchKey"}, "--host-input needs FRAME:INPUTS, not 5:key:NoSuchKey"},
        {{"--host-input", "5:axis:leftx=40000"}, "--host-input needs FRAME:INPUTS, not 5:axis:leftx=40000"},
        {{"--host-input", "5:axis:leftx"}, "--host-input needs FRAME:INPUTS, not 5:axis:leftx"},
        {{"--host-input", "5:button:jump"}, "--host-input needs FRAME:INPUTS, not 5:button:jump"},
        {{"--host-input", "5:key:Left,"}, "--host-input needs FRAME:INPUTS, not 5:key:Left,"},
        {{"--input-source", "mouse"}, "--input-source needs keyboard or gamepad, not mouse"},
        {{"--pad", "1:up", "--host-input", "1:key:Up"}, "--pad and --host-input cannot be combined: both drive pad 1"},
        {{"--verify", "9:0"}, "--verify needs FIRST:LAST with 0 < LAST and FIRST <= LAST, not 9:0"},
        {{"--verify", "9:8"}, "--verify needs FIRST:LAST with 0 < LAST and FIRST <= LAST, not 9:8"},
        {{"--verify", "12"}, "--verify needs FIRST:LAST with 0 < LAST and FIRST <= LAST, not 12"},
        {{"--verify-filter", "x"}, "--verify-filter needs a number, not x"},
        {{"--bios-profile", "DERIVED"}, "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not DERIVED"},
        {{"--bios-profile", ":0123ABCD"},
         "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not :0123ABCD"},
        {{"--bios-profile", "A/B:0123ABCD"},
         "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not A/B:0123ABCD"},
        {{"--bios-profile", "AB:0123ABC"},
         "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not AB:0123ABC"},
        {{"--bios-profile", "AB:0123ABCG"},
         "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not AB:0123ABCG"},
        {{"--fast", "1"}, "unknown option --fast (kelvane-run --help lists the options)"},
        {{"--fast"}, "unknown option --fast (kelvane-run --help lists the options)"},
        {{"-x"}, "unknown option -x (kelvane-run --help lists the options)"},
        {{"game.cue"}, "unexpected argument game.cue (files are named with --disc, --exe or --bios)"},
        {{"--frames", "10", "game.cue"}, "unexpected argument game.cue (files are named with --disc, --exe or --bios)"},
        {{"--screenshot-at", "61:late.png"}, "--screenshot-at 61:late.png is past the last frame (--frames 60)"},
        {{"--screenshot-at", "600:late.png", "--frames", "599"},
         "--screenshot-at 600:late.png is past the last frame (--frames 599)"},
        {{"--disc", "d.cue", "--shell"},
         "--disc cannot be combined with --shell: the program's start-up sets the machine up"},
    };
    for (const auto& c : cases) {
        RunnerOptions o;
        std::string error;
        EXPECT_FALSE(parse(c.args, &o, &error)) << c.error;
        // The whole message is compared, so rewording a refusal in the parser means changing its
        // row here.
        EXPECT_EQ(error, c.error);
    }
}

// Everything after --shell is the program's own command line, options of
// the runner's included.
TEST(RunnerOptions, ShellTakesTheRestAsTheProgramsArguments) {
    // The last --frames has no value, which would be refused before --shell; after it, the word is
    // passed on unread and the runner's own 120 stays.
    RunnerOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--frames", "120", "--debug-port", "0", "--shell", "--renderer", "opengl", "--frames"}, &o,
                      &error))
        << error;
    EXPECT_TRUE(o.shell);
    EXPECT_EQ(o.shell_args, (std::vector<std::string>{"--renderer", "opengl", "--frames"}));
    EXPECT_EQ(o.config.frames, 120u);
    // Port 0 is a valid value here, unlike 0 for --frames.
    EXPECT_EQ(o.config.debug_port, 0);
    EXPECT_FALSE(o.config.opengl) << "the program's --renderer, not the runner's";
}

TEST(RunnerOptions, HelpNeedsNoValueAndDefaultsStay) {
    RunnerOptions o;
    std::string error;
    // Help counts as a successful parse, so a caller has to look at the flag and not at the return
    // value.
    ASSERT_TRUE(parse({"--help"}, &o, &error));
    EXPECT_TRUE(o.help);
    // The refusal of 61:late.png without --frames relies on this default of 60.
    EXPECT_EQ(o.config.frames, 60u);
    EXPECT_TRUE(o.config.bios.empty());
    EXPECT_TRUE(o.config.shots.empty());
    const std::string usage = runner_usage();
    EXPECT_NE(usage.find("--pad N:BUTTONS"), std::string::npos);
    // The spaces and the line break are part of the match, so a change to the layout of the usage
    // text fails here too.
    EXPECT_NE(usage.find("  2  bad options\n"), std::string::npos) << usage;
    // The frame of a screenshot may be the last one, given in any order.
    ASSERT_TRUE(parse({"--screenshot-at", "90:a.png", "--frames", "90"}, &o, &error)) << error;
}

}  // namespace
