// The controller menu: per player, the device that drives the pad port, the
// button and stick bindings of the player's controller model (captured from
// the gamepad itself), the pad mode and the stick deadzone. Each change goes
// into the port settings, is applied through input_assign_controllers and
// saved at once.
#include "shell/menus/menus.h"

#include "input/gamepad_slots.h"
#include "input/input_mapping.h"
#include "platform/host_input.h"
#include "platform/host_window.h"
#include "shell/host/host_state.h"
#include "shell/launcher/port_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// Lets a player choose a device, bind its controls and set pad mode and deadzone through a chain
// of blocking message boxes. menu_controllers loops over one player's page and calls choose_device
// or map_buttons, which return to it when done. Changes are stored in port_settings first, then
// input_assign_controllers re-reads them, then the file is saved; the input layer works from the
// stored keys, so that order matters. Slot data can change while a box or a capture is running, so
// it is fetched or compared again afterwards.
constexpr u32 kCaptureMs = 14999;  // the capture runs while at most this much has passed
constexpr u32 kCapturePollMs = 10;
constexpr int kCaptureAxisThreshold = 18000;
constexpr int kRowsPerPage = 6;
// Whole pages only: the division drops a remainder, so the row count should stay a multiple of
// kRowsPerPage.
constexpr int kPages = INPUT_MAPPING_ROWS / kRowsPerPage;
constexpr s32 kKeyEscape = 0x1B;

// The C strings point into `buttons`, which outlives the blocking call, so nothing needs copying.
// The result is the button's index, or -1 when closed without a choice.
int box(const char* title, const std::string& text, const std::vector<std::string>& buttons) {
    std::vector<const char*> list;
    for (const std::string& b : buttons) list.push_back(b.c_str());
    return menu_message_box(title, text.c_str(), list.data(), static_cast<int>(list.size()));
}

// Writes the keys, has the input layer re-read the assignment, saves.
void apply(int player, std::initializer_list<std::pair<std::string, std::string>> keys) {
    const std::string prefix = "player" + std::to_string(player) + ".";
    // Players count from 0 in the keys, so the first player's device is stored under
    // "player0.kind", while the menu title says Player 1.
    for (const auto& [field, value] : keys) kv_set(port_settings, prefix + field, value);
    input_assign_controllers();
    menu_save_port_settings(false);
}

std::string guid_text(const HostGuid& guid) {
    char text[HOST_GUID_TEXT_SIZE];
    host_guid_to_string(guid, text, sizeof text);
    return text;
}

std::string player_text(const InputPlayerSlot& p) {
    const char* name = p.gamepad ? host_get_gamepad_name(p.gamepad) : nullptr;
    std::string device = name ? name : p.kind == INPUT_SLOT_KEYBOARD ? "Keyboard" : "No controller connected";
    return "Device: " + device + "\nMode: " + (p.mode == 2 ? "Digital" : "Analog") +
           "\nDeadzone: " + std::to_string(p.deadzone * 100 / 32767) + "%";
}

void choose_device(int player) {
    // Every connected gamepad is opened (the input layer keeps them open) so
    // that it has a name; positions are SDL's joystick list.
    HostGamepad* open[HOST_MAX_JOYSTICKS];
    input_connected_gamepads(open, HOST_MAX_JOYSTICKS);
    HostJoystickId ids[HOST_MAX_JOYSTICKS];
    const int count = host_get_joysticks(ids, HOST_MAX_JOYSTICKS);
    std::vector<std::string> buttons = {"Automatic controller", "Keyboard", "None"};
    std::vector<int> positions;
    for (int i = 0; i < count; ++i) {
        if (!host_is_gamepad(ids[i])) continue;
        const char* name = host_get_gamepad_name(host_get_gamepad_from_id(ids[i]));
        // Records the joystick index behind each listed gamepad, since other joysticks are
        // skipped. With a non-gamepad at index 0 and gamepads at 1 and 2, positions is {1, 2}, and
        // the first listed gamepad, button 3, leads back to index 1.
        positions.push_back(i);
        buttons.push_back(std::to_string(positions.size()) + ": " + (name && *name ? name : "Controller"));
    }
    buttons.push_back("Cancel");
    const int c = box("Choose controller", "Connect your wired PS4 controller before opening this list.", buttons);
    // The last button is Cancel; its index depends on how many gamepads were listed.
    if (c < 0 || c >= static_cast<int>(buttons.size()) - 1) return;
    // Kind "2" is a gamepad: with an empty guid it is the automatic choice, with a guid the device
    // picked from the list.
    std::string kind = "2", guid;
    if (c == 1) kind = "1";
    if (c == 2) kind = "0";
    if (c >= 3) {
        // The joystick now at the recorded position; all zero when none is.
        HostJoystickId now[HOST_MAX_JOYSTICKS];
        // The list is read again because devices may have come or gone while the box was open.
        const int n = host_get_joysticks(now, HOST_MAX_JOYSTICKS);
        const int at = positions[static_cast<size_t>(c - 3)];
        guid = guid_text(at < n ? host_get_joystick_guid_for_id(now[at]) : HostGuid{});
    }
    apply(player, {{"kind", kind}, {"guid", guid}});
}

// Waits for a button or stick past the threshold, once everything held at
// the start was released. The control's name, or none on a cancel, a quit,
// a disconnect or the timeout.
std::optional<std::string> capture(HostGamepad* pad, const std::string& target) {
    HostWindow* window = shell_host().window;
    const u32 start = host_get_ticks();
    // Held as a string of its own, since the title is replaced on the next line.
    const std::string saved_title = host_get_window_title(window);
    host_set_window_title(window, ("Bind " + target + " - press button / move stick (Esc cancels)").c_str());
    std::optional<std::string> result;
    bool armed = false;
    while (host_get_ticks() - start <= kCaptureMs) {
        bool cancelled = false, quit = false;
        HostEvent e;
        while (host_poll_event(&e)) {
            if (e.type == HostEventType::Quit) {
                // The break must follow at once: polling on would take the same event out of the
                // queue again and never finish.
                host_push_event(&e);  // the main loop still sees it
                quit = true;
                break;
            }
            if (e.type == HostEventType::KeyDown && e.key.key == kKeyEscape) cancelled = true;
        }
        if (quit || cancelled || !host_gamepad_connected(pad)) break;
        std::optional<std::string> candidate;
        // Buttons are tested before axes and the first match ends both loops, so one poll yields
        // at most one control.
        for (int b = 0; b < HOST_GAMEPAD_BUTTON_COUNT && !candidate; ++b)
            if (host_get_gamepad_button(pad, b)) candidate = host_get_gamepad_string_for_button(b);
        for (int a = 0; a < HOST_GAMEPAD_AXIS_COUNT && !candidate; ++a) {
            const int v = host_get_gamepad_axis(pad, a);
            // The sign becomes part of the name, so the two halves of an axis can be bound
            // separately: -20000 gives the axis name with "-", and 18000 exactly gives nothing.
            if (v > kCaptureAxisThreshold || v < -kCaptureAxisThreshold)
                candidate = std::string(host_get_gamepad_string_for_axis(a)) + (v < 0 ? "-" : "+");
        }
        // A control counts only after a poll that found nothing held. A button still down when the
        // capture starts is therefore ignored until everything has been released.
        if (candidate && armed) {
            result = candidate;
            break;
        }
        if (!candidate) armed = true;
        host_delay(kCapturePollMs);
    }
    // Every way out of the loop breaks to this point, so the window title is restored on success,
    // cancel and timeout alike.
    host_set_window_title(window, saved_title.c_str());
    return result;
}

void map_buttons(int player) {
    const InputMapping& rows = input_default_mapping();
    int page = 0;
    for (;;) {
        std::vector<std::string> buttons;
        // The row is the page's offset plus the place on it: page 1, place 2 is row 8.
        for (int i = 0; i < kRowsPerPage; ++i) buttons.emplace_back(rows.rows[page * kRowsPerPage + i].name);
        buttons.insert(buttons.end(), {"Next page", "Back"});
        const int c = box("Map buttons", "Choose a PS1 button or stick direction.", buttons);
        // Indices 0 to 5 are mapping rows, 6 is Next page and 7 is Back.
        if (c < 0 || c == kRowsPerPage + 1) return;
        if (c == kRowsPerPage) {
            page = (page + 1) % kPages;
            continue;
        }
        const std::string target = buttons[static_cast<size_t>(c)];
        const InputPlayerSlot* slot = input_player_slot(static_cast<u32>(player));
        if (!slot->gamepad) {
            menu_info_box("Select a connected controller first.");
            continue;
        }
        const int begin = box("Map controller button",
                              "Bind " + target +
                                  ".\nRelease the controller, then click Begin.\nPress the desired button or move a "
                                  "stick. Escape cancels. Timeout: 15 seconds.",
                              {"Begin", "Cancel"});
        if (begin != 0) continue;
        // Identity and guid are noted before the capture. If another device has taken the slot
        // meanwhile, the instance ids differ and the control is not stored under the wrong
        // controller.
        const s32 instance = slot->instance_id;
        const std::string guid = guid_text(host_get_gamepad_guid(slot->gamepad));
        const std::optional<std::string> control = capture(slot->gamepad, target);
        if (control && slot->instance_id == instance) {
            // The key holds the controller's guid and no player number, so the binding goes with
            // the controller, whichever player uses it.
            kv_set(port_settings, "map." + guid + "." + target, *control);
            input_assign_controllers();
            menu_save_port_settings(false);
        } else {
            menu_info_box("No binding saved. The capture was cancelled, timed out, or the controller disconnected.");
        }
    }
}

}  // namespace

void menu_controllers() {
    menu_note("controllers");
    const int chosen = box("Controllers", "Select player", {"Player 1", "Player 2", "Back"});
    if (chosen < 0 || chosen > 1) return;
    const int player = chosen;
    const std::string title = "Player " + std::to_string(player + 1);
    for (;;) {
        // Fetched on every pass, so the text shows what the last change did to the slot.
        const InputPlayerSlot& slot = *input_player_slot(static_cast<u32>(player));
        const int c = box(title.c_str(), player_text(slot),
                          {"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"});
        if (c == 0) {
            choose_device(player);
        } else if (c == 1) {
            map_buttons(player);
        } else if (c == 2) {
            const int m = box("PS1 pad mode", "Older games may require Digital mode.", {"Analog", "Digital", "Cancel"});
            if (m == 0 || m == 1) apply(player, {{"mode", m == 0 ? "1" : "2"}});
        } else if (c == 3) {
            const int d = box("Deadzone", "Choose stick deadzone", {"5%", "10%", "15%", "20%", "Cancel"});
            // Each step is a twentieth of the axis range, rounded down: "10%" is index 1 and
            // stores 2 * 32767 / 20 = 3276.
            if (d >= 0 && d <= 3) apply(player, {{"deadzone", std::to_string((d + 1) * 32767 / 20)}});
        } else {
            return;
        }
    }
}
