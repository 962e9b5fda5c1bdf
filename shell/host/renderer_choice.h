// The renderer choice and the video configuration of the start-up: which
// backend draws, at which internal scale, with which anti-aliasing, precise
// geometry, widescreen and screen-colour model, with their log lines.
#pragma once

#include "kelvane/types.h"

struct GameConfig;
struct PgxpConfigResult;
struct RuntimeConfig;
struct ShellStartupConfig;
struct ShellVideoValues;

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

// The precise-geometry decision (step 11 of the video configuration): the
// merged geometry correction and perspective texturing, the description's
// PGXP values (none when `description` is null) and the netplay flag go to
// the precise-geometry configuration, and the probe line
// "BRASKEL_PRECISION ..." says what it decided. kelvane's video
// configuration and kelvane-run both decide through it.
PgxpConfigResult shell_configure_precision(const ShellVideoValues& video, const RuntimeConfig* description,
                                           bool netplay);
