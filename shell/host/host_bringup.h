// The host bring-up of the start-up: audio, SDL, the window, the renderer,
// texture packs and the present path, or the two headless variants.
#pragma once

struct GameConfig;
struct ShellStartupConfig;

struct ShellBringUp {
    const ShellStartupConfig* config = nullptr;
    const GameConfig* game = nullptr;  // null without a game description
    const char* window_title = nullptr;  // --window-title
    const char* argv0 = nullptr;
    bool netplay = false;
};

// False when the start-up must stop with status 1 (the reason is written).
bool shell_host_bring_up(const ShellBringUp& request);
