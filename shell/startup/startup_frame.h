// The start-up's hand-over to the frame step and the shell's service
// interface, before the frame hook is registered.
#pragma once

struct ShellStartupConfig;
struct GameConfig;

void shell_configure_frame(const ShellStartupConfig& config, const GameConfig* game);
