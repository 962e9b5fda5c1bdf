// The frame hook the GPU calls once per emulated VBlank.
#pragma once

void shell_frame_hook();
// Forgets that the render thread's start was attempted (tests).
void shell_frame_hook_reset_for_tests();
