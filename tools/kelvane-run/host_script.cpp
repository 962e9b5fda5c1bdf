/*
 * Turns the text of a host step into key, button and axis numbers, and plays the parsed steps back
 * against an installed host double. Begin installs the doubles and chooses player 1's source, the
 * frame call applies due steps and then assembles the pad, and end undoes the installation. The
 * position in the step list and the scripted pad live in one file-wide state, so one scripted run
 * can be active at a time.
 */
#include "host_script.h"

#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/mod_input.h"
#include "input/mouse_policy.h"
#include "input/pad_assembly.h"
#include "platform/host_input.h"
#include "platform/host_input_double.h"
#include "platform/host_window_double.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr const char* PAD_NAME = "kelvane-run pad";
constexpr const char* PAD_GUID = "030000006b6e6c000000000000000000";

struct HostScriptState {
    size_t next = 0;
    // Stays null for the keyboard source; apply_step then ignores the buttons and axes of a step.
    HostInputDoubleGamepad* pad = nullptr;
};
HostScriptState hs;

bool parse_axis(const std::string& text, std::pair<int, s16>* out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    const int axis = host_get_gamepad_axis_from_string(text.substr(0, eq).c_str());
    const std::string value = text.substr(eq + 1);
    // An empty value is refused here because strtol would read it as 0 and leave end on the
    // terminator, which passes the test below.
    if (axis < 0 || value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // The whole value must be a number that fits s16: "leftx=-32768" passes, while "leftx=32768"
    // and "leftx=12x" are refused.
    const long v = std::strtol(value.c_str(), &end, 10);
    if (errno || *end != '\0' || v < -32768 || v > 32767) return false;
    *out = {axis, static_cast<s16>(v)};
    return true;
}

bool parse_input(const std::string& item, RunnerHostStep* step) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = item.substr(0, colon);
    const std::string name = item.substr(colon + 1);
    if (kind == "key") {
        const int scancode = host_get_scancode_from_name(name.c_str());
        // Zero is refused along with negative scancodes, whereas button and axis number 0 are
        // valid.
        if (scancode <= 0) return false;
        step->keys.push_back(scancode);
        return true;
    }
    if (kind == "button") {
        const int button = host_get_gamepad_button_from_string(name.c_str());
        if (button < 0) return false;
        step->buttons.push_back(button);
        return true;
    }
    if (kind == "axis") {
        std::pair<int, s16> axis;
        if (!parse_axis(name, &axis)) return false;
        step->axes.push_back(axis);
        return true;
    }
    return false;
}

// The host holds exactly what the step lists.
void apply_step(const RunnerHostStep& step) {
    HostInputDouble& host = host_input_double();
    // Clearing everything first makes a step replace the one before it: a key held by the last
    // step is released unless this one lists it again.
    std::memset(host.keys, 0, sizeof host.keys);
    for (int key : step.keys) host.keys[key] = 1;
    if (!hs.pad) return;
    std::fill(std::begin(hs.pad->buttons), std::end(hs.pad->buttons), false);
    std::fill(std::begin(hs.pad->axes), std::end(hs.pad->axes), s16{0});
    for (int button : step.buttons) hs.pad->buttons[button] = true;
    for (const auto& [axis, value] : step.axes) hs.pad->axes[axis] = value;
}

}  // namespace

bool runner_parse_host_inputs(const std::string& text, RunnerHostStep* step) {
    step->keys.clear();
    step->buttons.clear();
    step->axes.clear();
    if (text == "none") return true;
    size_t at = 0;
    // The bound is inclusive so that a trailing comma yields one last empty item, which
    // parse_input refuses; empty text fails the same way.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        if (!parse_input(text.substr(at, comma - at), step)) return false;
        at = comma + 1;
    }
    return true;
}

void runner_host_input_begin(const RunnerConfig& config) {
    hs = HostScriptState{};
    host_input_double_install();
    host_window_double_install();
    keybinds_reset();
    input_mapping_load_defaults();
    input_slots_reset();
    mod_input_reset();
    input_mouse_reset();
    InputPlayerSlot& slot = *input_player_slot(0);
    if (config.input_source == RunnerInputSource::Gamepad) {
        hs.pad = &host_input_double_add_gamepad(PAD_NAME, PAD_GUID);
        slot.kind = INPUT_SLOT_GAMEPAD;
    } else {
        slot.kind = INPUT_SLOT_KEYBOARD;
    }
    slot.mode = 2;
    // Comes last, so that the refresh sees the scripted pad and the slot's kind already in place.
    input_refresh_controllers();
}

void runner_host_input_frame(const RunnerConfig& config, u32 frame) {
    // Applies every step that has come due, in list order, so the last one decides what is held.
    // The list must be sorted by frame, since the loop stops at the first step still ahead;
    // runner_parse_options sorts it.
    while (hs.next < config.host_input.size() && config.host_input[hs.next].frame <= frame)
        apply_step(config.host_input[hs.next++]);
    mod_input_begin_frame();
    const ControllerBackend backend = input_controller_backend();
    PadFrame pad;
    if (mod_input_run_backend(&backend, 0, &pad)) netplay_apply_pad_frame(0, &pad);
}

void runner_host_input_end() {
    // Controllers are closed while the double that supplied them is still installed.
    input_close_controllers();
    input_slots_reset();
    host_window_double_uninstall();
    host_input_double_uninstall();
    hs = HostScriptState{};
}
