// Gamepad mapping: for each of the 24 PS1 inputs (16 buttons and the four
// directions of both sticks) an ordered list of gamepad sources; an input is
// pressed when any of its sources is active. One default mapping, and
// per-controller mappings keyed by GUID text, loaded from input.ini beside
// the executable and from the "map." port settings. Main thread only.
#pragma once

#include "kelvane/types.h"

#include <string>
#include <string_view>
#include <vector>

struct InputPlayerSlot;

enum InputSourceKind : u32 {
    INPUT_SOURCE_NONE = 0,  // never stored
    INPUT_SOURCE_BUTTON = 1,
    INPUT_SOURCE_AXIS_POSITIVE = 2,
    INPUT_SOURCE_AXIS_NEGATIVE = 3,
};

// A gamepad button or axis direction, numbered as the host layer numbers
// gamepad buttons (0..25) and axes (0..5).
struct InputSource {
    u32 kind;
    u32 index;
    bool operator==(const InputSource&) const = default;
};

struct InputMappingRow {
    u16 mask;  // PS1 button bits the row presses (active-low word)
    const char* name;
    std::vector<InputSource> sources;
    u16 dpad_alias;  // d-pad bit a left-stick row also presses while the pad reads digital
};
// The shell's name for a row of the default mapping.
using InputMapRow = InputMappingRow;

inline constexpr int INPUT_MAPPING_ROWS = 24;

struct InputMapping {
    InputMappingRow rows[INPUT_MAPPING_ROWS];
};

// The mapping of controllers without one of their own.
InputMapping& input_default_mapping();
// The per-controller mapping of a GUID text; null when there is none.
InputMapping* input_guid_mapping(std::string_view guid);
// The mapping a controller with this GUID text reads through: its own, or
// the default one for an empty or unknown GUID text.
InputMapping* input_mapping_for_guid(std::string_view guid);
// The same for a player slot's GUID text.
InputMapping* input_slot_mapping(const InputPlayerSlot* slot);

// The default mapping with its built-in sources and no per-controller
// mappings, without reading any file.
void input_mapping_load_defaults();
// Rebuilds the default mapping, drops the per-controller ones, reads input.ini
// in the executable's folder (creating it with the defaults when nothing
// stands there) and loads the keyboard bindings.
void input_load_mapping(const char* program_path);
// The text of the default input.ini.
std::string_view input_default_mapping_file();

// The first row named exactly `name`; null when none is.
InputMappingRow* input_mapping_find_row(InputMapping* mapping, const char* name);
const InputMappingRow* input_mapping_find_row(const InputMapping* mapping, const char* name);
void input_mapping_set_row(InputMapping* mapping, const char* name, const char* text);
std::vector<InputSource> input_parse_sources(std::string_view text);

// Applies the "map.<guid>.<row>" keys of the port settings, creating the
// controller's mapping as a copy of the default one where needed.
void input_apply_port_mapping_overrides();

// Back to program start: default rows with no sources, no per-controller
// mappings (tests).
void input_mapping_reset();
