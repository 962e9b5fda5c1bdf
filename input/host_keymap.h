// Host hot keys: the keys of the ten actions that work on the emulator
// itself (fullscreen, fast forward, volume, ...), read from the [KeyMap]
// section of config.ini with built-in defaults. Keys are given by key code
// and scancode and modifiers as the host layer numbers them; modifiers count
// by group (Ctrl, Alt, Shift; either side), other modifier bits are ignored.
// Main thread only.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <string>

enum HostAction : int {
    HOST_ACTION_FULLSCREEN = 0,
    HOST_ACTION_TURBO = 1,
    HOST_ACTION_VOLUME_UP = 2,
    HOST_ACTION_VOLUME_DOWN = 3,
    HOST_ACTION_DISPLAY_PERF = 4,
    HOST_ACTION_REWIND = 5,
    HOST_ACTION_SAVE_STATE_MENU = 6,
    HOST_ACTION_SCANLINES = 7,
    HOST_ACTION_TURBO_TOGGLE = 8,
    HOST_ACTION_CAPTURE_MARK = 9,
    HOST_ACTION_COUNT = 10,
};

inline constexpr int HOST_KEYMAP_MAX_BINDINGS = 4;

struct HostKeyBinding {
    s32 key;       // key code
    s32 scancode;
    u32 mod;       // modifier bits; only their groups count
};

struct HostKeymapEntry {
    HostKeyBinding bindings[HOST_KEYMAP_MAX_BINDINGS];  // in the order read
    s32 count;
    u32 explicitly_unbound;  // the file named the action but bound nothing
};

// Where the start-up finds config.ini: beside the executable, else in the
// working folder, each only when it is a regular file; empty when neither is.
std::string host_keymap_find_config(const char* program_path);

// Clears the map, reads the [KeyMap] section of the file (none: defaults
// only), then gives the defaults to every action left without keys and not
// explicitly unbound.
void host_keymap(const char* path);
void host_keymap_defaults();

int host_keymap_match_event(int action, s32 key, s32 scancode, u32 mod);
int host_keymap_match_key(int action, s32 key, u32 mod);
// Whether a binding's key is down in a 512-byte keyboard state with the same
// modifier groups.
int host_keymap_held(int action, const u8* state, u32 mod);
// The display text of the action's first binding ("Ctrl+M", "F7", ...) in
// the buffer, which is returned; a shared empty text for a null buffer or a
// size of 0.
const char* host_keymap_binding_name(int action, char* buffer, size_t size);
int host_keymap_iequals(const char* a, const char* b);

// The entry of an action; null above 9.
const HostKeymapEntry* host_keymap_entry(int action);
// All entries empty, as before the first host_keymap (tests).
void host_keymap_reset();
