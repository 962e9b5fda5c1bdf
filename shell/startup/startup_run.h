// The start-up after the command line: configuration, media, devices, host,
// machine, the guest run and the end of the run.
#pragma once

struct ShellCommandLine;
struct NetplayLaunchConfig;

// Runs steps 10 to 41 and the end of the run; returns the exit status.
int shell_run(const char* argv0, const ShellCommandLine& command_line, NetplayLaunchConfig& netplay);

// The activation counter: BIOS activations in this process so far.
int shell_activation_count();
