// Hot keys and event routing: every host event of the run is taken from the
// queue here, on the main thread. The mouse policy sees each first; what it
// leaves goes to controller hot-plug, the window-close path, the fixed
// function-key menus and the host key map. The save-state menu has a modal
// loop of its own that owns the queue and player 1's gamepad while it is open.
#include "shell/menus/menu.h"

#include "diag/crash/crash.h"
#include "diag/shell_diag.h"
#include "input/gamepad_slots.h"
#include "input/host_keymap.h"
#include "input/mouse_policy.h"
#include "media/cdrom.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/frame/frame.h"
#include "shell/host/host_state.h"
#include "shell/menus/menus.h"
#include "shell/netplay/netplay.h"
#include "shell/osd/osd.h"
#include "shell/launcher/port_settings.h"
#include "shell/present/present_window.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"
#include "shell/startup/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Key codes as the host layer numbers them.
constexpr s32 kKeyF1 = 0x4000003A, kKeyF2 = 0x4000003B, kKeyF5 = 0x4000003E, kKeyF8 = 0x40000041,
              kKeyF9 = 0x40000042;
constexpr s32 kKeyEscape = 0x1B, kKeyBackspace = 0x08, kKeyReturn = 0x0D, kKeySpace = 0x20;
constexpr s32 kKeyRight = 0x4000004F, kKeyLeft = 0x40000050, kKeyDown = 0x40000051, kKeyUp = 0x40000052;
// Shift is not among these, so Shift+F1 still opens the menu.
constexpr u16 kModBlockingMenus = HOST_KMOD_CTRL | HOST_KMOD_ALT | HOST_KMOD_LGUI | HOST_KMOD_RGUI;

constexpr int kSlots = 12;
constexpr u32 kMenuClosedMs = 800;
constexpr u32 kReleaseEarliestMs = 90, kReleaseLatestMs = 700;
constexpr u32 kRepeatMs = 160;
constexpr u32 kLoopSleepMs = 8;
// About half of the positive range of an s16 axis, so slight drift of the stick does not move the
// selection.
constexpr s16 kStickPush = 16000;

// The save-state menu (shared with the overlays and the frame step).
struct SaveStateMenu {
    bool open = false;
    int slot = 0;
    bool wait_release = false;  // the opening key or hot key is still down
    s32 wait_key = 0;           // the opening keycode; 0: a gamepad opened it
    // The button states seen at the previous poll; savestate_gamepad compares against them so that
    // a held button acts once.
    bool south = false, west = false, east = false, hotkey = false;
    // The direction held at the previous poll: -1, 0 or 1.
    int direction = 0;
    // Tick of the last move made by gamepad, from which the repeat interval is measured.
    u32 moved_ms = 0;
};

struct MenuState {
    SaveStateMenu save;
    std::string settings_path;
};

MenuState g;

// Called as a menu loop ends, so that the key or button that closed it is not taken straight away
// as input for the game. With the clock at 1000, the wait is given the bounds 1090 and 1700.
void release_wait_after_menu() {
    const u32 now = host_get_ticks();
    input_set_release_wait(now + kReleaseEarliestMs, now + kReleaseLatestMs);
}

// Does not return, so the Quit cases that call it need no break. The shutdown must run before the
// exit status is read.
[[noreturn]] void close_window_exit() {
    crash_set_exit_origin("sdl_window_close");
    shell_shutdown();
    std::exit(shell_shutdown_status());
}

bool is_player_pad(HostJoystickId id) {
    for (u32 p = 0; p < 2; ++p) {
        const InputPlayerSlot* slot = input_player_slot(p);
        if (slot && slot->gamepad && slot->instance_id == static_cast<s32>(id)) return true;
    }
    return false;
}

// Wraps in both directions, so callers can pass slot - 1 or slot + 1 unchecked. The added kSlots
// is needed because % keeps the sign in C++: -1 gives (-1 + 12) % 12 = 11, and 12 gives 0.
void set_slot(int slot) {
    g.save.slot = ((slot % kSlots) + kSlots) % kSlots;
    savestate_menu_set(1, g.save.slot);
}

void close_savestate_menu() {
    g.save.open = false;
    savestate_menu_set(0, g.save.slot);
    osd_show_toast("Save states closed", kMenuClosedMs);
}

// Only records the state and shows the menu; the modal loop starts when menu_savestate_loop is
// next called. The wait flag keeps the press that opened the menu from also closing it.
void open_savestate_menu(s32 keycode) {
    g.save.open = true;
    g.save.wait_release = true;
    g.save.wait_key = keycode;
    savestate_menu_set(1, g.save.slot);
}

// A file the diagnostics name, with whether it is there.
std::string named_file(const std::string& path) {
    if (path.empty()) return "(none)";
    // The error_code form does not throw; a path that cannot be examined is reported as not there.
    std::error_code ec;
    return path + (std::filesystem::exists(path, ec) ? "" : " (not there yet)");
}

// The files the run reads and the menus write, one a line.
std::string settings_files_text() {
    return "Settings read at start: " + named_file(g.settings_path) +
           "\nMenu choices written to: " + named_file(port_settings.path.string());
}

std::string diagnostics_text() {
    int w = 0, h = 0;
    host_get_window_size(shell_host().window, &w, &h);
    char scale[16];
    std::snprintf(scale, sizeof scale, "%d", shell_resolution().internal_scale);
    return "Native port diagnostics\nWindow: " + std::to_string(w) + "x" + std::to_string(h) +
           "\nRenderer: " + (shell_host().gl_initialised ? "OpenGL" : "Software fallback") +
           "\nInternal scale: " + scale + "x\n" + settings_files_text() + "\nSDL: " + host_get_error();
}

// Tries every action with the event's own modifiers, so a key bound only together with a modifier
// does not count as bound when pressed alone.
bool key_map_binds(const HostKeyboardEvent& key) {
    for (int action = 0; action < HOST_ACTION_COUNT; ++action)
        if (host_keymap_match_event(action, key.key, key.scancode, key.mod)) return true;
    return false;
}

// F1, F2, F5, F8 without Ctrl, Alt or GUI: the menus. F9 opens the
// diagnostics only when the key map does not bind it: its default binding
// (TurboToggle) is the key's job, and the diagnostics stay one button away
// in the F1 chooser.
bool function_key_menu(const HostKeyboardEvent& key) {
    // False passes the event on to host_key, so a repeat or a Ctrl, Alt or GUI combination can
    // still match the key map.
    if (key.repeat || (key.mod & kModBlockingMenus)) return false;
    if (key.key != kKeyF1 && key.key != kKeyF2 && key.key != kKeyF5 && key.key != kKeyF8 && key.key != kKeyF9)
        return false;
    if (key.key == kKeyF9 && key_map_binds(key)) return false;
    // The key is consumed although no settings open; returning false would let the key map act on
    // it during the session.
    if (netplay_session_active()) {
        menu_info_box("Settings cannot be changed during netplay.");
        return true;
    }
    // The menus block the main thread for as long as the player likes, so the watchdog is
    // suspended around them. Every branch below must reach the matching call with 0; an early
    // return between the two would leave it suspended.
    crash_watchdog_suspend(1);
    if (key.key == kKeyF1) {
        static const char* const kButtons[] = {"Display", "Controllers", "Diagnostics", "Close"};
        const int choice = menu_message_box(
            "Game settings",
            "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF5: Cheat status\nChanges are "
            "saved separately for this game.",
            kButtons, 4);
        // The choice is the index into kButtons; Close (3) and a box shut without a choice (-1)
        // match none of the tests.
        if (choice == 0) menu_display_settings();
        if (choice == 1) menu_controllers();
        if (choice == 2) menu_info_box(diagnostics_text().c_str());
    } else if (key.key == kKeyF2) {
        menu_display_settings();
    } else if (key.key == kKeyF5) {
        menu_info_box("Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
    } else if (key.key == kKeyF8) {
        menu_controllers();
    } else {
        menu_info_box(diagnostics_text().c_str());
    }
    crash_watchdog_suspend(0);
    input_mouse_release();
    release_wait_after_menu();
    return true;
}

bool matches(int action, const HostKeyboardEvent& key) {
    return host_keymap_match_event(action, key.key, key.scancode, key.mod) != 0;
}

bool is_ctrl_c(const HostKeyboardEvent& key) { return key.key == 'c' && (key.mod & HOST_KMOD_CTRL); }

void reinsert_disc() {
    std::printf("[DEBUG] Forzando reinserción de CD...\n");
    std::fflush(stdout);
    cdrom_open_lid();
    osd_show_toast("CD reinsert", 1500);
}

void toggle_fullscreen() {
    const int current = present_fullscreen_mode();
    int target = 0;
    // From windowed mode the target follows the configured screen mode: 2 stays 2, anything else
    // becomes 1. From either fullscreen mode the target stays 0.
    if (current == 0) target = shell_screen_mode == 2 ? 2 : 1;
    if (present_select_fullscreen_mode(shell_host().window, target) != 0)
        osd_show_toast("Fullscreen change failed", 1500);
    else
        osd_show_toast(target ? "Fullscreen" : "Windowed", 1500);
}

void toggle_scanlines() {
    float strength = 0.0f;
    // shell_scanlines also fills in the current strength, which is handed back unchanged below, so
    // toggling keeps the player's setting.
    const bool on = shell_scanlines(&strength) == 0;
    shell_set_scanlines(on ? 1 : 0, strength);
    osd_show_toast(on ? "Scanlines on" : "Scanlines off", 1200);
}

// Other key-down events: the host key map, first match winning.
void host_key(const HostKeyboardEvent& key) {
    // There is no return after the stop, so the same Escape press is still compared with the key
    // map below.
    if (key.key == kKeyEscape && netplay_session_active()) netplay_stop("netplay_escape");
    // Of the events the system repeats while a key is held, only the disc and volume actions are
    // wanted. The toggles would flip back and forth if they were reached.
    if (key.repeat) {
        if (is_ctrl_c(key)) reinsert_disc();
        else if (matches(HOST_ACTION_VOLUME_UP, key)) audio_adjust_volume(+5);
        else if (matches(HOST_ACTION_VOLUME_DOWN, key)) audio_adjust_volume(-5);
        return;
    }
    // The order decides when two actions share a key: the earlier test wins and the later action
    // does not run. Ctrl+C is fixed and outranks every binding tested after it.
    if (matches(HOST_ACTION_REWIND, key)) {
        input_mouse_release();
        rewind_open();
    } else if (matches(HOST_ACTION_SAVE_STATE_MENU, key)) {
        input_mouse_release();
        input_mouse_release();
        if (g.save.open) close_savestate_menu();
        else open_savestate_menu(key.key);
    } else if (is_ctrl_c(key)) {
        reinsert_disc();
    } else if (matches(HOST_ACTION_TURBO_TOGGLE, key)) {
        menu_fast_forward();
    } else if (matches(HOST_ACTION_CAPTURE_MARK, key)) {
        osd_show_toast("Capture mark needs a debug-tools build", 2000);
    } else if (matches(HOST_ACTION_DISPLAY_PERF, key)) {
        menu_fps_readout();
    } else if (matches(HOST_ACTION_SCANLINES, key)) {
        toggle_scanlines();
    } else if (matches(HOST_ACTION_VOLUME_UP, key)) {
        audio_adjust_volume(+5);
    } else if (matches(HOST_ACTION_VOLUME_DOWN, key)) {
        audio_adjust_volume(-5);
    } else if (matches(HOST_ACTION_FULLSCREEN, key)) {
        toggle_fullscreen();
    }
}

// ---- the save-state menu loop ----

void savestate_key(const HostKeyboardEvent& key) {
    SaveStateMenu& m = g.save;
    if (!key.down) {
        // Only the release of the key that opened the menu ends the wait. With wait_key 0 the
        // gamepad opened it, and savestate_gamepad ends the wait instead.
        if (m.wait_release && m.wait_key != 0 && key.key == m.wait_key) m.wait_release = false;
        return;
    }
    if (key.repeat) return;
    // Until it is released, the opening key is ignored, since it would match the close test below.
    // Other keys work during the wait.
    if (m.wait_release && m.wait_key != 0 && key.key == m.wait_key) return;
    const s32 k = key.key;
    // The slots follow the number row from left to right: '1' to '9' give 0 to 8, '0' gives 9, '-'
    // gives 10 and '=' gives 11.
    if (k >= '1' && k <= '9') return set_slot(k - '1');
    if (k == '0') return set_slot(9);
    if (k == '-') return set_slot(10);
    if (k == '=') return set_slot(11);
    if (matches(HOST_ACTION_SAVE_STATE_MENU, key) || k == kKeyEscape || k == kKeyBackspace)
        return close_savestate_menu();
    if (k == kKeyLeft || k == kKeyUp) return set_slot(m.slot - 1);
    if (k == kKeyRight || k == kKeyDown) return set_slot(m.slot + 1);
    // Return or Space alone loads the slot; with Shift held it saves.
    if (k == kKeyReturn || k == kKeySpace) return menu_savestate_action(m.slot, (key.mod & HOST_KMOD_SHIFT) != 0);
    if (k == 'l') return menu_savestate_action(m.slot, false);
    if (k == 's') return menu_savestate_action(m.slot, true);
}

void forget_gamepads() {
    for (u32 p = 0; p < 2; ++p) {
        InputPlayerSlot* slot = input_player_slot(p);
        // The rumble is stopped first, because the gamepad handles are given up by the close that
        // follows.
        if (slot && slot->gamepad) host_rumble_gamepad(slot->gamepad, 0, 0, 0);
    }
    input_close_controllers();
    input_refresh_controllers();
}

// Player 1's gamepad on rising edges, and the held direction.
void savestate_gamepad() {
    SaveStateMenu& m = g.save;
    const InputPlayerSlot* slot = input_player_slot(0);
    HostGamepad* pad = slot ? slot->gamepad : nullptr;
    auto button = [pad](int b) { return pad && host_get_gamepad_button(pad, b); };
    const bool south = button(HOST_GAMEPAD_BUTTON_SOUTH), west = button(HOST_GAMEPAD_BUTTON_WEST),
               east = button(HOST_GAMEPAD_BUTTON_EAST);
    const bool hotkey = hotkey_binding_held(1, frame_pad_binding(1));
    const bool south_rise = south && !m.south, west_rise = west && !m.west, east_rise = east && !m.east;
    bool hotkey_rise = false;
    // While the opening hot key is still held it must not count as a new press. The poll that
    // finds it released only ends the wait; a later press then closes the menu.
    if (m.wait_release && m.wait_key == 0) {
        if (!hotkey) m.wait_release = false;
    } else {
        hotkey_rise = hotkey && !m.hotkey;
    }
    // Stored before any action, so the early return below cannot leave old states behind that
    // would make a held button look newly pressed.
    m.south = south, m.west = west, m.east = east, m.hotkey = hotkey;
    if (south_rise) menu_savestate_action(m.slot, false);
    if (west_rise) menu_savestate_action(m.slot, true);
    if (east_rise || hotkey_rise) {
        close_savestate_menu();
        return;
    }
    const s16 x = pad ? host_get_gamepad_axis(pad, HOST_GAMEPAD_AXIS_LEFTX) : 0;
    int dir = 0;
    // Left and up win when opposite directions are held together. Of the stick, only the
    // horizontal axis is read.
    if (button(HOST_GAMEPAD_BUTTON_DPAD_LEFT) || button(HOST_GAMEPAD_BUTTON_DPAD_UP) || x < -kStickPush) dir = -1;
    else if (button(HOST_GAMEPAD_BUTTON_DPAD_RIGHT) || button(HOST_GAMEPAD_BUTTON_DPAD_DOWN) || x > kStickPush) dir = 1;
    const u32 now = host_get_ticks();
    // A new direction moves at once, a held one every kRepeatMs: after a move at 1000, a poll at
    // 1100 does nothing and one at 1160 moves again. The unsigned subtraction stays right when the
    // tick counter wraps.
    if (dir != 0 && (dir != m.direction || now - m.moved_ms >= kRepeatMs)) {
        set_slot(m.slot + dir);
        m.moved_ms = now;
    }
    // Stored even when 0, so letting go and pushing the same way again moves without waiting for
    // the interval.
    m.direction = dir;
}

}  // namespace

bool menu_handle_keys() {
    HostEvent e;
    while (host_poll_event(&e)) {
        // An event the mouse policy reports as handled goes no further.
        if (input_mouse_handle_event(&e)) continue;
        switch (e.type) {
        case HostEventType::GamepadAdded:
            input_refresh_controllers();
            break;
        case HostEventType::GamepadRemoved:
            // Removing a gamepad that neither player uses needs no reassignment, so the open
            // controllers are left undisturbed.
            if (is_player_pad(e.gdevice.which)) {
                input_close_controllers();
                input_refresh_controllers();
            }
            break;
        case HostEventType::Quit:
            if (netplay_session_active()) netplay_stop("sdl_window_close");
            close_window_exit();
        case HostEventType::KeyDown:
            // The function keys come first; the key map sees only what they decline.
            if (!function_key_menu(e.key)) host_key(e.key);
            break;
        default:
            break;
        }
    }
    return true;
}

void menu_savestate_loop() {
    if (!g.save.open) return;
    input_mouse_update(shell_host().window, false);
    input_mouse_release();
    crash_watchdog_suspend(1);
    while (g.save.open) {
        HostEvent e;
        bool any = false;
        // `open` is tested again before each poll, so events queued behind the one that closed the
        // menu stay there for menu_handle_keys.
        while (g.save.open && host_poll_event(&e)) {
            any = true;
            // Unlike in menu_handle_keys, the result is ignored: the menu sees each event even
            // when the mouse policy has used it.
            input_mouse_handle_event(&e);
            if (e.type == HostEventType::Quit) close_window_exit();
            // Releases are passed on too, because savestate_key needs them to end the wait on the
            // opening key.
            if (e.type == HostEventType::KeyDown || e.type == HostEventType::KeyUp) savestate_key(e.key);
            if (e.type == HostEventType::GamepadRemoved) forget_gamepads();
        }
        // After any event the queue is polled again first. The gamepad is read and the frame
        // redrawn only on a pass that found the queue empty with the menu still open.
        if (any || !g.save.open) continue;
        savestate_gamepad();
        menu_redraw_frame();
        host_delay(kLoopSleepMs);
    }
    crash_watchdog_suspend(0);
    input_mouse_release();
    release_wait_after_menu();
}

bool menu_savestate_open() { return g.save.open; }

// Shows no toast, unlike close_savestate_menu. Clearing the flag is enough to end the modal loop
// at its next test.
void menu_savestate_close_after_request() {
    g.save.open = false;
    savestate_menu_set(false, g.save.slot);
}
int menu_savestate_slot() { return g.save.slot; }

void menu_savestate_toggle_by_gamepad() {
    input_mouse_release();
    if (g.save.open) {
        close_savestate_menu();
        return;
    }
    // Keycode 0 marks a gamepad opening, so the wait ends on the hot key's release and not on a
    // key event.
    open_savestate_menu(0);
}

void menu_set_settings_path(const std::string& path) { g.settings_path = path; }

void menu_reset_for_tests() { g = MenuState{}; }
