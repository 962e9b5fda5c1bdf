// The capture mark: freezes the diagnostic capture rings (display ring,
// present image ring, GPU timeline) at an interesting moment and writes the
// displayed frame with the native-wide extra columns as
// "capture_mark_<frame>_wide.png". Emulation thread only.
#pragma once

#include "kelvane/types.h"

#include <cstdio>

struct CaptureMarkState {
    u64 mark_frame = 0;       // frame counter at the last mark
    u64 count = 0;            // marks taken
    char path[512] = {};      // the last mark's file name
    int wide_ok = 0;          // 1 when the last mark's picture was written
};
// The capture-freeze flag itself is the display ring's (dbg_capture_freeze).
const CaptureMarkState& capture_mark_state();

// Takes the mark unless the rings are frozen already.
void capture_mark();
// Clears the freeze: display ring, GPU hook, present image ring, timeline.
void capture_mark_release();

// Writes the wide picture to an open binary stream; null on success (width
// and height stored when asked), else the failure text.
const char* dbg_wide_capture_write(std::FILE* file, int* width, int* height);
// The same to a path (the caller checked it); "cannot open file" when it
// cannot be created.
const char* dbg_wide_capture_png(const char* path, int* width, int* height);
// The shared PNG writer (gl/png_writer): 1 on success, 0 on failure.
int dbg_png_write_rgb(std::FILE* file, const u8* rgb, u32 width, u32 height);

// Back to no mark (tests).
void capture_mark_reset();
