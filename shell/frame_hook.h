// The frame hook the GPU calls once per emulated VBlank.
#pragma once

void shell_frame_hook();
