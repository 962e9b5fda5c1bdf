// Least form of the rollback self-check: it never runs, so no window is open
// to record pads in. The self-check work replaces this file; the rollback
// hook stays empty.
#include "shell/selfcheck.h"

int selfcheck_replaying() { return 0; }
bool selfcheck_active() { return false; }
void selfcheck_snapshot_window(CpuContext*, u32) {}
void rb_exception_hook(CpuContext*, u32) {}
void selfcheck_record_pad(u32, u16, u8, u8, u8, u8, u8) {}
void selfcheck_setup(CpuContext*, u32, u32) {}
bool selfcheck_input_mash(u16*) { return false; }
void selfcheck_frame(int) {}
bool selfcheck_recorded() { return false; }
bool selfcheck_reloaded() { return false; }
void selfcheck_present_load() {}
