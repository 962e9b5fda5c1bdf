// The shell's presentation of finished frames as the rest of the shell asks
// it.
#pragma once

#include "kelvane/types.h"

// Whether frames are presented through the OpenGL compositor.
bool present_gl_active();
// The software path's redraw of the last frame: clear to black, draw the
// present texture at its last rectangles, draw the overlays, present.
// Nothing without a software present renderer.
void present_redraw_last_frame();

// Presents the finished frame; false when the present path chose not to.
bool present_frame();
// After a load: the next frame is presented even if nothing changed (the
// blank-frame-shown flag cleared, the redraw flag set).
void present_request_redraw();
// The movie-blanking countdown's view of the last frame: 24-bit or not.
void present_set_last_24bit(bool on);

// One present as the diagnostics read it back.
struct PresentRecord {
    u32 frame;           // the widescreen state's frame stamp
    u16 display_w, display_h;
    u16 present_w;
    u16 height;          // a non-negative height value of the widescreen state
    u8 kind;             // 0 blank, 1 2D or forced 4:3, 2 native wide, 3 normal
    u8 fell_back;        // a wide read-out fell back
    u8 ws_mode, ws_flags;
    s32 frame_delta;     // clamped to the i32 range
    u16 counter_a, counter_b;  // clamped to 0xFFFF
    u8 wide;
};
inline constexpr u32 PRESENT_RING = 4096;
// Appends a record to the present ring (4096 slots, slot = count mod 4096).
void present_ring_append(const PresentRecord& record);
u64 present_ring_count();
// The record of sequence `seq` while it is still in the ring.
bool present_ring_entry(u64 seq, PresentRecord* out);
