/*
 * Keeps the process's one host record and hands out references to it.
 */
#include "shell/host/host_state.h"

namespace {
ShellHost g_host;
}

ShellHost& shell_host() { return g_host; }

void shell_host_reset_for_tests() { g_host = ShellHost{}; }
