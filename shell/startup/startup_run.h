// The start-up after the command line: configuration, media, devices, host,
// machine, the guest run and the end of the run.
#pragma once

#include <memory>

struct ShellCommandLine;
struct NetplayLaunchConfig;
struct ShellStartupConfig;
struct GameConfig;

// Runs steps 10 to 41 and the end of the run; returns the exit status.
int shell_run(const char* argv0, const ShellCommandLine& command_line, NetplayLaunchConfig& netplay);

// Steps of shell_run, in this order:
// 10-14, the game description, settings.toml, the writable-state folder and
// the game options (false: the run ends with status 1, its line written);
bool shell_startup_configure(const char* argv0, const ShellCommandLine& command_line, ShellStartupConfig* merged,
                             std::unique_ptr<GameConfig>* game);
// 19, after the mod session prepared the disc: the mod-owned values reset,
// the plan's plug-ins activated and their overrides taken;
void shell_startup_mod_plan(ShellStartupConfig* merged);
// 23-25, the renderer choice, the video configuration and the devices
// (false: the run ends with status 1).
bool shell_startup_devices(const ShellStartupConfig& merged, const GameConfig* game, bool netplay);

// The activation counter: BIOS activations in this process so far.
int shell_activation_count();
