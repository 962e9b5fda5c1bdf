// Least form of the shell's save-state notices and the refresh after a load:
// nothing is shown and nothing refreshed. The frame-step work replaces this
// file.
#include "shell/shell_service.h"

void shell_savestate_result_notice(bool, s32, bool) {}
void shell_savestate_refusal_notice(s32, s32, const char*) {}
void shell_after_state_load() {}
