// The in-game menus: message boxes, the display settings menu, the
// fast-forward lock, the frame-rate readout toggle, the save-state slot
// action, the modal loops' frame redraw and the rewind overlay's navigation.
#include "shell/menus/menus.h"

#include "gl/present/present.h"
#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "input/keybinds.h"
#include "input/mouse_policy.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/menus/menu.h"
#include "shell/netplay/netplay.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/osd/osd.h"
#include "shell/osd/osd_fps.h"
#include "shell/launcher/port_settings.h"
#include "shell/present/present.h"
#include "shell/present/present_window.h"
#include "shell/savestate/savestate_slots.h"
#include "shell/frame/telemetry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Shows native message boxes as blocking menus and turns the button index each one returns into
// port settings, which are written to disk at once. The choosers go through choose and
// menu_message_box, where -1 stands for a closed or failed box, and end in set_and_save. The
// display menu loops over its submenus until it is left. The rest flips run-time toggles, sends
// save-state requests down the local or the netplay path, and merges keyboard and pad state for
// the rewind overlay.
int shell_screen_mode = 0;

namespace {

MenuObserver g_observer = nullptr;

// Offsets from the moment of a load request. A load at tick 5000 passes 5090 and 5700 to
// input_set_release_wait.
constexpr u32 kReleaseEarliestMs = 90, kReleaseLatestMs = 700;

// The window a box is centred on: the game window when it lies wholly inside
// its display's usable area, else none (the box is centred on the display),
// so a box is never placed off-screen with a window that hangs over an edge.
HostWindow* box_parent() {
    HostWindow* window = shell_host().window;
    if (!window) return nullptr;
    HostRect usable;
    int x = 0, y = 0, w = 0, h = 0;
    // If a query fails, nothing shows that the window hangs over an edge, so it stays the parent.
    if (!host_get_display_usable_bounds(host_get_display_for_window(window), &usable) ||
        !host_get_window_position(window, &x, &y) || !host_get_window_size(window, &w, &h))
        return window;
    // Touching edges count as inside. With a usable area of 1920x1040 at 0,0, a window of that
    // size at 0,0 passes, but at x = 1 its right edge is 1921 and the box goes to the display.
    const bool inside = x >= usable.x && y >= usable.y && x + w <= usable.x + usable.w && y + h <= usable.y + usable.h;
    return inside ? window : nullptr;
}

// A chooser box whose buttons are `items` plus `last`; the index, -1 closed.
int choose(const char* title, const char* text, std::vector<const char*> items, const char* last) {
    // The list is a copy, so the caller's own stays unchanged. The last button gets the index just
    // past the items, which is why callers accept only smaller indexes as choices.
    items.push_back(last);
    return menu_message_box(title, text, items.data(), static_cast<int>(items.size()));
}

// Changes the keys in memory first, then refreshes the environment if asked, then saves. A failed
// save is reported by menu_save_port_settings and does not undo the earlier steps.
void set_and_save(std::initializer_list<std::pair<const char*, const char*>> keys, bool to_env, bool confirm) {
    for (const auto& [key, value] : keys) kv_set(port_settings, key, value);
    if (to_env) shell_port_ini_to_env();
    menu_save_port_settings(confirm);
}

void resolution_preset() {
    struct Preset {
        const char *button, *resolution, *width, *height, *aspect;
    };
    // The row order is the button order, so the box's index selects the row directly. "Default"
    // follows as 4 and "Cancel" as 5; adding a row means moving the literal 4 in the tests below.
    static constexpr Preset kPresets[] = {
        {"1080p 16:9", "1080p", "1920", "1080", "16:9"},
        {"1440p 16:9", "1440p", "2560", "1440", "16:9"},
        {"1440p 21:9", "1440p", "3440", "1440", "21:9"},
        {"4K 16:9", "4k", "3840", "2160", "16:9"},
    };
    // "Default" empties the four keys: the next launch takes the game's own
    // resolution and a window that fits the display.
    std::vector<const char*> items;
    for (const Preset& p : kPresets) items.push_back(p.button);
    items.push_back("Default");
    const int c = choose("Resolution preset", "Choose render resolution and presentation ratio. Applies next launch.",
                         items, "Cancel");
    if (c == 4) {
        set_and_save({{"resolution", ""}, {"width", ""}, {"height", ""}, {"aspect", ""}}, true, true);
        return;
    }
    if (c < 0 || c >= 4) return;
    const Preset& p = kPresets[c];
    // Index 2, for example, stores 1440p, 3440, 1440 and 21:9 together, so no key is left over
    // from an earlier preset.
    set_and_save({{"resolution", p.resolution}, {"width", p.width}, {"height", p.height}, {"aspect", p.aspect}}, true,
                 true);
}

void screen_mode() {
    const int c = choose("Screen mode", "Choose screen mode", {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"},
                         "Cancel");
    if (c < 0 || c >= 3) return;
    // The button index doubles as the mode number. The live window is switched first, and the
    // global and the saved key follow only on success, so a refused mode is never remembered.
    if (present_select_fullscreen_mode(shell_host().window, c) != 0) {
        menu_info_box(host_get_error());
        return;
    }
    shell_screen_mode = c;
    // A named string keeps the characters alive while set_and_save uses the pointer.
    const std::string mode = std::to_string(c);
    set_and_save({{"fullscreen", mode.c_str()}}, false, false);
}

void image_fit() {
    const int c = choose("Image fit",
                         "Fill Screen covers the full window and can stretch the picture.\nAspect fit preserves the "
                         "selected presentation ratio.\nThese choices apply immediately.",
                         {"Fill Screen", "Original proportions", "Fit 16:9", "Fit 21:9"}, "Cancel");
    if (c < 0 || c >= 4) return;
    // Parallel to the buttons. Entry 0 is null because Fill Screen takes the branch that leaves
    // the stored aspect alone; index 2 stores fill 0 with aspect 16:9.
    static constexpr const char* kAspects[] = {nullptr, "native", "16:9", "21:9"};
    if (c == 0)
        set_and_save({{"fill", "1"}}, true, false);
    else
        set_and_save({{"fill", "0"}, {"aspect", kAspects[c]}}, true, false);
}

void refresh_rate() {
    // Parallel to the button list, so both must grow together, along with the bound of 8 below.
    static constexpr const char* kValues[] = {"0", "60", "120", "144", "165", "180", "200", "240"};
    const int c = choose("Refresh rate",
                         "Custom rates require exclusive fullscreen. Unsupported modes fall back to desktop refresh. "
                         "Applies next launch.",
                         {"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz"}, "Cancel");
    if (c < 0 || c >= 8) return;
    // Desktop leaves the stored screen mode alone. A fixed rate also stores mode 2, exclusive
    // fullscreen, which it needs: index 3 saves refresh 144 and fullscreen 2. The running window
    // and shell_screen_mode are not touched.
    if (c == 0)
        set_and_save({{"refresh", kValues[c]}}, false, true);
    else
        set_and_save({{"refresh", kValues[c]}, {"fullscreen", "2"}}, false, true);
}

// One picture-quality item: a box of choices for one key.
struct QualityItem {
    const char* title;
    const char* key;
    std::vector<std::pair<const char*, const char*>> choices;  // button, value
};

void picture_quality() {
    // The stored value is the second text of a pair, not the button's index: xBR is button 2 but
    // stores 3, and Adaptive stores -1.
    static const QualityItem kItems[] = {
        {"Antialiasing", "aa", {{"Off", "off"}, {"FXAA", "fxaa"}, {"FXAA high quality", "fxaa_hq"}}},
        {"Texture filtering", "filter", {{"Nearest", "0"}, {"Bilinear", "1"}, {"xBR", "3"}}},
        {"VSync", "vsync", {{"Off", "0"}, {"On", "1"}, {"Adaptive", "-1"}}},
        {"Color style", "style", {{"Neutral", "neutral"}, {"Crisp and vibrant", "vibrant"}}},
        {"Bloom", "bloom", {{"Off", "0"}, {"Subtle", "0.1"}, {"Medium", "0.25"}}},
    };
    std::vector<const char*> names;
    for (const QualityItem& item : kItems) names.push_back(item.title);
    const int c = choose("Picture quality", "These settings apply next launch.", names, "Back");
    // "Back" has the index equal to the number of items, so this one test covers both it and a
    // closed box.
    if (c < 0 || c >= static_cast<int>(std::size(kItems))) return;
    const QualityItem& item = kItems[c];
    std::vector<const char*> buttons;
    for (const auto& choice : item.choices) buttons.push_back(choice.first);
    // Cancelling here returns to the display menu, not to the list of quality items.
    const int v = choose(item.title, "Choose", buttons, "Cancel");
    if (v < 0 || v >= static_cast<int>(item.choices.size())) return;
    set_and_save({{item.key, item.choices[static_cast<size_t>(v)].second}}, false, true);
}

bool fill_screen_on() {
    // Read again on each call, so the menu text follows a change made during this run. An unset or
    // empty variable counts as off.
    const char* fill = std::getenv("PS1_BRASKEL_FILL_SCREEN");
    return fill && fill[0] == '1';
}

void show_toast(const char* text, u32 ms) { osd_show_toast(text, ms); }

}  // namespace

void menu_set_observer(MenuObserver observer) { g_observer = observer; }
void menu_note(const char* menu) {
    if (g_observer) g_observer(menu);
}

// ---- Message boxes ----

int menu_message_box(const char* title, const char* text, const char* const* buttons, int count) {
    menu_note(title);
    // Escape presses the last button: in every box it is the way out (Back,
    // Cancel, Close, OK).
    std::vector<HostMessageBoxButton> list;
    // Ids equal indexes, so the pressed id needs no translation. The list is filled completely
    // before its data pointer is taken below, since growing it could move the entries.
    for (int i = 0; i < count; ++i) list.push_back({i == count - 1 ? HOST_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT : 0u, i,
                                                    buttons[i]});
    const HostMessageBoxData data{HOST_MESSAGEBOX_INFORMATION | HOST_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                  box_parent(), title, text, count, list.data()};
    // Starts at -1 so that a box closed without a button does not look like button 0.
    int pressed = -1;
    if (!host_show_message_box(&data, &pressed)) {
        // The window system had no way to show it (an X server without the
        // core fonts SDL's box is drawn with, for one): said, not swallowed.
        const std::string error = host_get_error();
        // The error text was copied first because later host calls may replace it.
        std::fprintf(stderr, "kelvane: the \"%s\" box could not be shown: %s\n", title, error.c_str());
        show_toast(("Menu could not be shown: " + error).c_str(), 3000);
        return -1;
    }
    // Any id outside the list becomes -1, so callers may use a non-negative result as an index.
    return pressed >= 0 && pressed < count ? pressed : -1;
}

void menu_info_box(const char* text) {
    static const char* const kOk[] = {"OK"};
    menu_message_box("Tollhaven", text, kOk, 1);
}

bool menu_save_port_settings(bool confirm) {
    // The failure box appears even without confirm, so a quiet save such as the screen mode's
    // still reports a problem.
    if (!shell_save_kv_file(port_settings)) {
        menu_info_box("Could not save settings. Check that this game folder is writable.");
        return false;
    }
    if (confirm)
        menu_info_box(
            "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game "
            "will keep running.");
    return true;
}

// ---- Display settings ----

void menu_display_settings() {
    menu_note("display settings");
    // The text is rebuilt on each pass, so a change made under Image fit shows at once. Back (5)
    // and -1 both reach the default case, so a box that cannot be shown ends the loop instead of
    // repeating it.
    for (;;) {
        const std::string text = std::string("Fill Screen: ") + (fill_screen_on() ? "On" : "Off") +
                                 "\nFill Screen stretches the active image to the entire window.\nAspect fit can leave "
                                 "bars. Resolution does not change the game camera.";
        const int c = choose("Display settings", text.c_str(),
                             {"Resolution preset", "Screen mode", "Image fit", "Refresh rate", "Picture quality"},
                             "Back");
        switch (c) {
        case 0: resolution_preset(); break;
        case 1: screen_mode(); break;
        case 2: image_fit(); break;
        case 3: refresh_rate(); break;
        case 4: picture_quality(); break;
        default: return;
        }
    }
}

// ---- Fast forward and the frame-rate readout ----

void menu_fast_forward() {
    // The state before the flip decides the message, so turning the lock off never needs the
    // speed.
    const bool was_on = frame_fast_forward_locked();
    frame_set_fast_forward_locked(!was_on);
    if (was_on) {
        show_toast("Fast forward: off", 900);
        return;
    }
    // A speed of -1 means no limit; 4 gives "Fast forward: 4x (locked)". Even the longest s32
    // value fits the 40 bytes.
    const s32 speed = frame_fast_forward_speed_cached();
    char text[40];
    if (speed == -1)
        std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else
        std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", speed);
    show_toast(text, 900);
}

void menu_fps_readout() {
    // The toggle returns the new state, which the message names.
    const bool now_on = telemetry_fps_readout_toggle();
    show_toast(now_on ? "FPS readout on" : "FPS readout off", 1500);
}

// ---- The save-state slot action ----

void menu_savestate_action(int slot, bool save) {
    if (savestate_game_mode_blocked() || !netplay_profile_allows_savestates()) {
        show_toast("Save states are unavailable in this game mode", 1800);
        return;
    }
    const bool netplay = netplay_session_active() != 0;
    int accepted = 0;
    if (!save) {
        // Only a load needs an existing slot; a save may target an empty one. Slots count from 0
        // but are shown from 1, so slot 0 reads "Slot 1 is empty".
        if (!savestate_slot_exists(slot)) {
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
            show_toast(text, 1200);
            return;
        }
        input_mouse_release();
        const u32 now = host_get_ticks();
        input_set_release_wait(now + kReleaseEarliestMs, now + kReleaseLatestMs);
    }
    // A netplay guest is refused for saves and loads alike; the host's requests go through the
    // synced calls below instead of the local ones.
    if (netplay && !netplay_is_host()) {
        show_toast("Save states are host-only in netplay", 1500);
        return;
    }
    if (save)
        accepted = netplay ? netplay_request_synced_save(slot) : savestate_request_save(slot);
    else
        accepted = netplay ? netplay_request_synced_load(slot) : savestate_request_load(slot);
    // A refused request leaves the save-state menu open, so another slot can be tried.
    if (accepted && menu_savestate_open()) menu_savestate_close_after_request();
}

// ---- The modal loops' redraw ----

void menu_redraw_frame() {
    menu_note("redraw");
    osd_tick(host_get_ticks());
    // With GL presenting, the held frame is shown again and the function ends here; otherwise the
    // last frame is redrawn by the other path.
    if (present_gl_active()) {
        present_set_blend_hold(1);
        present_hold_last();
        return;
    }
    present_redraw_last_frame();
}

// ---- Rewind navigation ----

void rewind_menu_input(u32 now_ms) {
    // Indexes into the keyboard state array. They are the USB HID usage numbers that SDL scancodes
    // follow, so they name key positions, not characters.
    constexpr int kReturn = 40, kEscape = 41, kBackspace = 42, kSpace = 44, kRight = 79, kLeft = 80;
    const u8* keys = host_get_keyboard_state();
    MenuNavigation n{keys[kLeft] != 0, keys[kRight] != 0, keys[kReturn] || keys[kSpace], keys[kEscape] || keys[kBackspace]};
    const InputPlayerSlot* p1 = input_player_slot(0);
    // Pad words are active low: all ones means nothing is pressed, so a player 1 with neither a
    // gamepad nor the keyboard adds nothing.
    u16 word = 0xFFFF;
    if (p1 && p1->kind == INPUT_SLOT_GAMEPAD && p1->gamepad)
        word = input_gamepad_buttons(input_slot_mapping(p1), p1->gamepad, false, input_slot_deadzone(p1), 0);
    else if (p1 && p1->kind == INPUT_SLOT_KEYBOARD)
        word = keybinds_pad_buttons(keys, 0);
    // A clear bit is a pressed button: 0xFF7F has only bit 7 clear and reads as left. In the
    // PlayStation pad word, 14 is Cross, 13 Circle, 0 Select and 2 R3.
    auto pressed = [word](int bit) { return (word & (1u << bit)) == 0; };
    n.left = n.left || pressed(7);
    n.right = n.right || pressed(5);
    n.confirm = n.confirm || pressed(14);
    n.back = n.back || pressed(13) || pressed(0) || pressed(2);
    // The physical gamepad is read as well as the mapped word, so these buttons navigate whatever
    // the player's mapping says.
    if (p1 && p1->gamepad) {
        HostGamepad* pad = p1->gamepad;
        auto held = [pad](int b) { return host_get_gamepad_button(pad, b); };
        // The stick needs about half its travel: -16001 is left and 16001 is right, while -16000
        // to 16000 is neutral.
        const s16 x = host_get_gamepad_axis(pad, HOST_GAMEPAD_AXIS_LEFTX);
        n.left = n.left || x < -16000 || held(HOST_GAMEPAD_BUTTON_DPAD_LEFT);
        n.right = n.right || x >= 16001 || held(HOST_GAMEPAD_BUTTON_DPAD_RIGHT);
        n.confirm = n.confirm || held(HOST_GAMEPAD_BUTTON_SOUTH);
        n.back = n.back || held(HOST_GAMEPAD_BUTTON_EAST) || held(HOST_GAMEPAD_BUTTON_BACK) ||
                 held(HOST_GAMEPAD_BUTTON_RIGHT_STICK);
    }
    // Passes held states rather than new presses, and left and right can both be true.
    rewind_menu_navigate(n.left, n.right, n.confirm, n.back, now_ms);
}
