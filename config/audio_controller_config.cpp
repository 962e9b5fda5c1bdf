// [audio] and [controller]: the host audio buffer, the SPU quality switch,
// and the title's defaults for the two pads. In [controller] a later key
// overrides what an earlier one wrote.
#include "config/config_read.h"
#include "config/game_config_sections.h"

namespace {

// The error text in game_config_read_controller spells out these names again, so a change here
// needs the same change there.
constexpr const char* DIRECT_SHORTCUTS[] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};

bool is_direct_shortcut(const std::string& text) {
    // The match is exact and case-sensitive: "Rewind" is refused.
    for (const char* shortcut : DIRECT_SHORTCUTS)
        if (text == shortcut) return true;
    return false;
}

s32 analog_to_mode(bool analog) {
    return analog ? PAD_MODE_ANALOG : PAD_MODE_DIGITAL;
}

}  // namespace

// Each key is optional, and an absent one leaves the value already in out.
void game_config_read_audio(RuntimeConfig& out, const toml::value& t) {
    if (t.contains("buffer_ms"))
        out.buffer_ms = static_cast<u32>(
            config_get_int_in(t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}"));
    if (t.contains("spu_hq")) out.spu_hq = config_get_bool(t, "spu_hq");
}

// Values go straight into out, so keys handled before a failing one are already stored. The has_
// flags record that a setting was given, which its value alone can't show.
void game_config_read_controller(RuntimeConfig& out, const toml::value& t) {
    // Returns whether the key was present, not the boolean that was read.
    auto read_bool = [&t](const char* key, bool& member) {
        if (!t.contains(key)) return false;
        member = config_get_bool(t, key);
        return true;
    };
    auto read_device = [&t](const char* key, std::string& device, bool& has_device) {
        if (!t.contains(key)) return;
        device = config_get_string(t, key);
        // An empty name is stored but doesn't raise the flag, and a flag that was already true
        // stays true.
        if (!device.empty()) has_device = true;
    };

    if (t.contains("default_analog")) {
        out.p1_mode = out.p2_mode = analog_to_mode(config_get_bool(t, "default_analog"));
        out.has_pad_modes = true;
    }
    // With default_analog = true and p2_analog = false absent any mode key, pad 1 ends as
    // PAD_MODE_ANALOG and pad 2 as PAD_MODE_DIGITAL.
    if (t.contains("p1_analog")) {
        out.p1_mode = analog_to_mode(config_get_bool(t, "p1_analog"));
        out.has_pad_modes = true;
    }
    if (t.contains("p2_analog")) {
        out.p2_mode = analog_to_mode(config_get_bool(t, "p2_analog"));
        out.has_pad_modes = true;
    }
    // Writes both pads, so it also replaces a p1_analog or p2_analog choice made above. Only
    // p1_mode and p2_mode can still change the result, and moving this block would alter that
    // precedence.
    if (t.contains("default_mode")) {
        out.p1_mode = out.p2_mode = config_parse_pad_mode(config_get_string(t, "default_mode"), PAD_MODE_ANALOG);
        out.has_pad_modes = true;
    }
    if (t.contains("p1_mode")) {
        out.p1_mode = config_parse_pad_mode(config_get_string(t, "p1_mode"), PAD_MODE_ANALOG);
        out.has_pad_modes = true;
    }
    if (t.contains("p2_mode")) {
        out.p2_mode = config_parse_pad_mode(config_get_string(t, "p2_mode"), PAD_MODE_ANALOG);
        out.has_pad_modes = true;
    }
    read_device("p1_device", out.p1_device, out.has_p1_device);
    read_device("p2_device", out.p2_device, out.has_p2_device);
    // The result is dropped because the two lock settings have no has_ flag to set.
    read_bool("lock_mode", out.lock_mode);
    read_bool("lock_device", out.lock_device);
    if (t.contains("deadzone")) {
        out.deadzone = static_cast<u32>(
            config_get_int_in(t, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}"));
        // Zero is a valid deadzone, so the flag is what separates an explicit 0 from a missing
        // key.
        out.has_deadzone = true;
    }
    if (t.contains("multitap_port")) {
        out.multitap_port = static_cast<u32>(
            config_get_int_in(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}"));
        out.has_multitap_port = true;
    }
    // multitap = false still sets has_multitap, since the test is on presence.
    if (read_bool("multitap", out.multitap)) out.has_multitap = true;
    if (read_bool("multitap_analog", out.multitap_analog)) out.has_multitap_analog = true;
    read_bool("legacy_pad_config", out.legacy_pad_config);
    // The button is read only inside this block, so direct_shortcut_button without direct_shortcut
    // is ignored. The shortcut name is checked here, while the button text is stored as
    // config_get_string returns it.
    if (t.contains("direct_shortcut")) {
        out.direct_shortcut = config_get_string(t, "direct_shortcut");
        if (!is_direct_shortcut(out.direct_shortcut))
            config_fail(
                "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                "fast_forward_toggle, got '{}'",
                out.direct_shortcut);
        if (!t.contains("direct_shortcut_button"))
            config_fail("[controller] direct_shortcut needs direct_shortcut_button");
        out.direct_shortcut_button = config_get_string(t, "direct_shortcut_button");
    }
    // Handled independently of deadzone: either key may appear alone, and the two values aren't
    // compared.
    if (t.contains("anti_deadzone")) {
        out.anti_deadzone = static_cast<u32>(config_get_int_in(
            t, "anti_deadzone", 0, 32767, "[controller] anti_deadzone out of range (0..32767): {}"));
        out.has_anti_deadzone = true;
    }
}
