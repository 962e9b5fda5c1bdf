// The renderer choice and the video configuration of the start-up: which
// backend draws, at which internal scale, with which anti-aliasing, precise
// geometry, widescreen and screen-colour model, with their log lines.
#pragma once

#include "kelvane/types.h"

struct GameConfig;
struct ShellStartupConfig;

struct ShellRendererRequest {
    int renderer = 1;  // the configured renderer: 0 software, 1 opengl, 2 vulkan
    bool netplay = false;
    bool profile_accepts = true;  // the title's netplay profile accepts the renderer
};

// Chooses and selects the backend. Returns false when the start-up must stop
// with status 1 (a netplay profile that refuses the renderer).
bool shell_choose_renderer(const ShellRendererRequest& request);

// The video configuration, in its fixed order, after the backend choice.
// `game` is null for a run without a game description.
void shell_configure_video(const ShellStartupConfig& config, const GameConfig* game, bool netplay);
