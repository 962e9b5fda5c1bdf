/*
 * Parses the command line into a RunnerOptions in one pass and supplies the usage text. Flags are
 * handled first, then the options that take a value, each value being checked as it is read. Rules
 * that span several options wait until the loop is done, because the options may come in any
 * order; only then are the pad and host steps sorted by frame for playback. Parsing stops at the
 * first problem with false and a message, and the output may by then be partly filled, so a caller
 * must not use it after a failure.
 */
#include "options.h"

#include "host_script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// The pad's button bits, in the order of the two data bytes it sends.
constexpr const char* kButtonNames[16] = {"select", "l3",  "r3",       "start",  "up",    "right",
                                          "down",   "left", "l2",       "r2",     "l1",    "r1",
                                          "triangle", "circle", "cross", "square"};

// Reads a decimal u32 and leaves the output alone on refusal. 4294967295 is accepted and
// 4294967296 is not.
bool parse_count(const std::string& text, u32* out) {
    // Only digits get through, because strtoull itself would skip leading spaces, take a sign and
    // wrap "-1" to a huge value.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
}

// "N:rest" with N a frame number.
bool split_frame(const std::string& text, u32* frame, std::string* rest) {
    // The split is at the first colon, so the rest may contain more of them: "30:C:/a.png" gives
    // frame 30 and "C:/a.png".
    const size_t colon = text.find(':');
    // The frame is stored before the caller has looked at the rest, so it can be set even when the
    // option is refused later.
    if (colon == std::string::npos || !parse_count(text.substr(0, colon), frame)) return false;
    *rest = text.substr(colon + 1);
    return true;
}

}  // namespace

// The text is kept by hand: defaults, ranges and button names stated here must be changed together
// with the parser below. main prints it to standard output for --help and to standard error after
// a bad option.
const char* runner_usage() {
    return "usage: kelvane-run [options]\n"
           "Boots the built-in BIOS headless and runs the machine for a number of frames.\n"
           "  --bios FILE               ROM image (default: bios/openbios.bin beside the program);\n"
           "                            another image of a known console model runs on its BIOS module,\n"
           "                            compiled once (overlay_toolchain/ beside the program) into\n"
           "                            cache/bios/ beside it\n"
           "  --bios-profile STEM:CRC   tests: one more known console model, an image of CRC-32 CRC\n"
           "                            (8 hex digits) whose module is cached under STEM\n"
           "  --disc FILE               disc image (.cue, .bin, .img, .iso, .chd); default: empty drive\n"
           "  --exe FILE                PS-X EXE started at the shell entry in place of the disc\n"
           "  --mods DIR                run with the mods selected in the mods folder DIR, for the game\n"
           "                            game.toml beside the disc describes\n"
           "  --overlay-cache           the overlay cache as the program starts it: captures of the\n"
           "                            interpreted code, compiled while the program runs (the toolchain\n"
           "                            in overlay_toolchain/ beside the program) into cache/ beside it,\n"
           "                            and run natively; the sideloaded program counts as the game\n"
           "  --game-id ID              the game id the overlay cache keeps its modules under\n"
           "                            (default \"default\")\n"
           "  --base DIR                read translation files from DIR/translations (default: the\n"
           "                            program's folder)\n"
           "  --frames N                frames to run (default 60)\n"
           "  --scale N                 internal resolution of the renderer, 1 to 4 times native\n"
           "                            (default 1); screenshots follow it\n"
           "  --renderer NAME           software (default) or opengl (a hidden OpenGL window)\n"
           "  --screenshot FILE         PNG of the displayed picture after the last frame\n"
           "  --screenshot-at N:FILE    PNG of the displayed picture after frame N, N at most --frames\n"
           "                            (repeatable)\n"
           "  --pad N:BUTTONS           from frame N on, pad 1 holds BUTTONS (repeatable): a comma\n"
           "                            list of select l3 r3 start up right down left l2 r2 l1 r1\n"
           "                            triangle circle cross square, or none\n"
           "  --host-input N:INPUTS     from frame N on, the scripted host holds INPUTS (repeatable):\n"
           "                            a comma list of key:NAME (e.g. key:Left), button:NAME\n"
           "                            (e.g. button:start) and axis:NAME=VALUE (e.g. axis:leftx=-32768),\n"
           "                            or none; pad 1 is assembled from the host every frame, in\n"
           "                            digital mode; not with --pad\n"
           "  --input-source SOURCE     where pad 1 comes from under --host-input: keyboard (the\n"
           "                            default keyboard bindings, the default) or gamepad\n"
           "  --memcard-dir DIR         memory cards card1.mcd and card2.mcd in DIR (default: none)\n"
           "  --verify FIRST:LAST       replay every compiled game dispatch of frames FIRST to LAST in\n"
           "                            the interpreter and compare; the report (JSON) is printed on\n"
           "                            standard output at the end\n"
           "  --verify-filter N         with N nonzero, count the dispatches of the window without\n"
           "                            replaying them\n"
           "  --tty                     accepted for older scripts: the guest's TTY lines are always\n"
           "                            printed as they come, as \"tty: ...\" on standard error\n"
           "  --debug-port N            serve debug requests on 127.0.0.1:N during the run (0: the\n"
           "                            default port 4370); tools/kelvane-dbg is a client. Such a\n"
           "                            run writes psx_last_run_report.json into the working folder\n"
           "                            when it ends, faults or halts, and a quit signal (SIGINT,\n"
           "                            SIGTERM) ends it at the next frame with status 0\n"
           "  --pgxp-stats              print the precision-geometry counters at the end\n"
           "  --shell [ARGS...]         run the program's own start-up with ARGS (everything after\n"
           "                            --shell: --game, --renderer, ...) in its window, with its\n"
           "                            frame step and present, for --frames frames; only --frames\n"
           "                            and --debug-port go with it; the exit status is the program's\n"
           "                            own\n"
           "  --help                    this text\n"
           "The last line gives the frames and guest time run, the host time and the speed.\n"
           "Exit status:\n"
           "  0  every frame ran and every screenshot was written\n"
           "  1  the machine could not start (BIOS, EXE or disc refused), the guest halted in a\n"
           "     BIOS system error, its run ended before the frames asked for, or a screenshot\n"
           "     was not written; one line says which\n"
           "  2  bad options\n";
}

// Builds a mask in which a set bit means a held button, the bit number being the name's index in
// kButtonNames. "start,cross" sets bits 3 and 14, which gives 0x4008. Repeating a name changes
// nothing, and on a false return the mask holds the names read so far.
bool runner_parse_buttons(const std::string& text, u16* pressed) {
    *pressed = 0;
    // "none" is valid only as the whole text; inside a list it is looked up as a button name and
    // refused.
    if (text == "none") return true;
    size_t at = 0;
    // The inclusive bound lets the pass after a trailing comma see an empty name: for "up," the
    // second pass starts at 3, the length of the text, and is refused.
    while (at <= text.size()) {
        // Without another comma, find returns npos and min turns it into the text's length, so the
        // last name needs no special case.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string name = text.substr(at, comma - at);
        const auto* end = kButtonNames + 16;
        // The array holds C strings but the value sought is a std::string, so this compares the
        // text and not the pointers. Case matters: "Start" is not found.
        const auto* it = std::find(kButtonNames, end, name);
        if (it == end) return false;
        *pressed = static_cast<u16>(*pressed | 1u << (it - kButtonNames));
        // After the last name this is one past the length, which ends the loop.
        at = comma + 1;
    }
    return true;
}

// Fills the configuration over the defaults it already holds. An option given twice keeps its last
// value, except for --screenshot-at, --pad and --host-input, which add an entry each time.
bool runner_parse_options(const std::vector<std::string>& args, RunnerOptions* out, std::string* error) {
    RunnerConfig& c = out->config;
    // Held back until the loop ends, because --frames may follow --screenshot and decides the
    // frame of this picture.
    std::string final_shot;
    std::string machine_option;  // the first option that --shell cannot take
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Tested before everything else, since all that follows belongs to the program: "--frames
        // 5 --shell --game X" hands over "--game" and "X" unread. The checks after the loop still
        // run.
        if (name == "--shell") {
            out->shell = true;
            out->shell_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // Notes the name before it is known to be valid. An option's value does not come past
        // here, because the index has already moved over it.
        if (name != "--frames" && name != "--debug-port" && name != "--help" && machine_option.empty())
            machine_option = name;
        // Parsing goes on after --help, so a bad option later on the line still ends in an error
        // and not in the help text.
        if (name == "--help") {
            out->help = true;
            continue;
        }
        if (name == "--tty") {
            out->tty = true;
            continue;
        }
        if (name == "--pgxp-stats") {
            out->pgxp_stats = true;
            continue;
        }
        if (name == "--overlay-cache") {
            c.overlay_start = true;
            continue;
        }
        // A new option with a value needs an entry here and a branch in the chain below. With the
        // entry alone, its value would be consumed and dropped without a message.
        static constexpr const char* kValueOptions[] = {
            "--bios", "--bios-profile", "--disc", "--exe", "--mods", "--game-id", "--memcard-dir", "--base",
            "--frames", "--debug-port", "--scale", "--renderer", "--screenshot", "--screenshot-at", "--verify",
            "--verify-filter", "--pad", "--host-input", "--input-source"};
        const bool takes_value = std::any_of(std::begin(kValueOptions), std::end(kValueOptions),
                                             [&](const char* option) { return name == option; });
        // A leading dash selects the message: it is taken for a mistyped option, and anything else
        // for a file name given without its option.
        if (!takes_value) {
            *error = name.rfind("-", 0) == 0 ? "unknown option " + name + " (kelvane-run --help lists the options)"
                                             : "unexpected argument " + name + " (files are named with --disc, "
                                               "--exe or --bios)";
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = name + " needs a value";
            return false;
        }
        // Moves the index onto the value, so the loop's own increment then steps past it. The next
        // argument is taken as it stands, even if it starts with a dash.
        const std::string& value = args[++i];
        if (name == "--bios") {
            c.bios = value;
        } else if (name == "--bios-profile") {
            const size_t colon = value.find(':');
            // Without a colon both parts come out empty, and the checks below refuse them with the
            // same message as a malformed value.
            const std::string stem = value.substr(0, colon == std::string::npos ? 0 : colon);
            const std::string crc = colon == std::string::npos ? "" : value.substr(colon + 1);
            // The cast matters because the character functions are undefined for negative values,
            // which a plain char can hold for non-ASCII bytes.
            const auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
            const auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
            const bool stem_ok = !stem.empty() && stem.size() < 64 && std::all_of(stem.begin(), stem.end(), alnum);
            // Checking length and digits first means that stoul below cannot throw and that its
            // result fits 32 bits. It also refuses a "0x" prefix and a second colon.
            const bool crc_ok = crc.size() == 8 && std::all_of(crc.begin(), crc.end(), hex);
            if (!stem_ok || !crc_ok) {
                *error = "--bios-profile needs STEM:CRC (letters and digits, then 8 hex digits), not " + value;
                return false;
            }
            c.bios_profile_stem = stem;
            c.bios_profile_crc = static_cast<u32>(std::stoul(crc, nullptr, 16));
        } else if (name == "--disc") {
            c.disc = value;
        } else if (name == "--exe") {
            c.exe = value;
        } else if (name == "--mods") {
            c.mods = value;
        } else if (name == "--game-id") {
            c.game_id = value;
        } else if (name == "--memcard-dir") {
            c.memcard_dir = value;
        } else if (name == "--base") {
            c.base = value;
        } else if (name == "--frames") {
            // Zero is refused, so a run has at least one frame, and the final screenshot gets a
            // frame number of 1 or more.
            if (!parse_count(value, &c.frames) || c.frames == 0) {
                *error = "--frames needs a positive number, not " + value;
                return false;
            }
        } else if (name == "--debug-port") {
            // Read into a u32 first, so the range is checked before the value is narrowed to the
            // signed field. Port 0 is a real request: main installs the crash handlers for any
            // value from 0 up.
            u32 port = 0;
            if (!parse_count(value, &port) || port > 65535) {
                *error = "--debug-port needs a port number from 0 to 65535, not " + value;
                return false;
            }
            c.debug_port = static_cast<int>(port);
        } else if (name == "--scale") {
            u32 scale = 0;
            if (!parse_count(value, &scale) || scale < 1 || scale > 4) {
                *error = "--scale needs a number from 1 to 4, not " + value;
                return false;
            }
            c.scale = static_cast<int>(scale);
        } else if (name == "--renderer") {
            // Names are matched exactly, so the assignment below needs to test for only one of the
            // two.
            if (value != "software" && value != "opengl") {
                *error = "--renderer needs software or opengl, not " + value;
                return false;
            }
            c.opengl = value == "opengl";
        } else if (name == "--screenshot") {
            final_shot = value;
        } else if (name == "--screenshot-at") {
            RunnerShot shot;
            // Frames count from 1 here, as a picture is taken after a frame has run. The upper
            // limit is checked after the loop, when --frames is final.
            if (!split_frame(value, &shot.frame, &shot.path) || shot.frame == 0 || shot.path.empty()) {
                *error = "--screenshot-at needs FRAME:FILE, not " + value;
                return false;
            }
            c.shots.push_back(shot);
        } else if (name == "--verify") {
            std::string last;
            // LAST must not be 0 because main takes a nonzero verify_last as the sign that
            // verification was asked for. "5:5" is a valid window of one frame, FIRST may be 0,
            // and "20:10" is refused.
            if (!split_frame(value, &c.verify_first, &last) || !parse_count(last, &c.verify_last) || c.verify_last == 0 ||
                c.verify_last < c.verify_first) {
                *error = "--verify needs FIRST:LAST with 0 < LAST and FIRST <= LAST, not " + value;
                return false;
            }
        } else if (name == "--verify-filter") {
            if (!parse_count(value, &c.verify_filter)) {
                *error = "--verify-filter needs a number, not " + value;
                return false;
            }
        } else if (name == "--pad") {
            RunnerPadStep step;
            std::string buttons;
            // Unlike a screenshot, a step may name frame 0. An empty button list is refused;
            // releasing everything is written as "none".
            if (!split_frame(value, &step.frame, &buttons) || !runner_parse_buttons(buttons, &step.pressed)) {
                *error = "--pad needs FRAME:BUTTONS, not " + value;
                return false;
            }
            c.pad.push_back(step);
        } else if (name == "--host-input") {
            RunnerHostStep step;
            std::string inputs;
            // Only the first colon is split off here, so in "30:key:Left" the parser in
            // host_script.cpp receives "key:Left".
            if (!split_frame(value, &step.frame, &inputs) || !runner_parse_host_inputs(inputs, &step)) {
                *error = "--host-input needs FRAME:INPUTS, not " + value;
                return false;
            }
            c.host_input.push_back(step);
        } else if (name == "--input-source") {
            if (value == "keyboard") {
                c.input_source = RunnerInputSource::Keyboard;
            } else if (value == "gamepad") {
                c.input_source = RunnerInputSource::Gamepad;
            } else {
                *error = "--input-source needs keyboard or gamepad, not " + value;
                return false;
            }
        }
    }
    // Only options ahead of --shell can be recorded, since the loop stops there. "--scale 2
    // --shell" is refused and names --scale, while --frames and --debug-port pass.
    if (out->shell && !machine_option.empty()) {
        *error = machine_option + " cannot be combined with --shell: the program's start-up sets the machine up";
        return false;
    }
    // Becomes an ordinary entry at the last frame, so it always passes the limit below, and a
    // repeated --screenshot leaves one picture, under the last name given.
    if (!final_shot.empty()) c.shots.push_back(RunnerShot{c.frames, final_shot});
    // Refuses a picture that could not be reached before the machine is started. With --frames 60,
    // a shot at 60 is accepted and one at 61 is not.
    for (const RunnerShot& shot : c.shots) {
        if (shot.frame <= c.frames) continue;
        *error = "--screenshot-at " + std::to_string(shot.frame) + ":" + shot.path + " is past the last frame (--frames " +
                 std::to_string(c.frames) + ")";
        return false;
    }
    if (!c.pad.empty() && !c.host_input.empty()) {
        *error = "--pad and --host-input cannot be combined: both drive pad 1";
        return false;
    }
    // Steps may be given in any order. The stable sort keeps those for the same frame in
    // command-line order.
    std::stable_sort(c.pad.begin(), c.pad.end(),
                     [](const RunnerPadStep& a, const RunnerPadStep& b) { return a.frame < b.frame; });
    // runner_host_input_frame depends on this order: a step for frame 60 ahead of one for frame 30
    // would hold the latter back until 60. Stability matters too, since "30:key:Left" followed by
    // "30:none" must end with nothing held.
    std::stable_sort(c.host_input.begin(), c.host_input.end(),
                     [](const RunnerHostStep& a, const RunnerHostStep& b) { return a.frame < b.frame; });
    return true;
}
