// The shell's presentation of finished frames: the read-out of the displayed
// VRAM area into the CPU present buffer and its way to the screen through
// the SDL 2D renderer (or the OpenGL compositor), the software present
// surface, and the present ring. Main thread only.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct DisplayArea;
struct HostRenderer;
struct HostTexture;
struct HostRect;

// Whether frames are presented through the OpenGL compositor.
bool present_gl_active();
// Shows the last frame again on the software road: clear to black, draw the
// present texture at its last rectangles, draw the overlays, present.
// Nothing before a first present or without a software present renderer.
void present_redraw_last_frame();

// Presents the finished frame; true when it counts as presented.
bool present_frame();
// Presents that took 251 ms or more (any thread may read it).
u32 present_slow_count();
// After a load: the next frame is presented even if nothing changed (the
// redraw flag set).
void present_request_redraw();
// The movie-blanking countdown's view of the last frame: 24-bit or not.
void present_set_last_24bit(bool on);

// The CPU present buffer (also the software surface's staging buffer): true
// when it holds at least `pixels`; it only grows. On failure the old buffer
// stays and "kelvane: failed to allocate %zu present pixels" is printed.
bool present_alloc_buffer(std::size_t pixels);
// The present texture at least w x h (it only grows): 0, or -1 with the
// failure line.
int present_create_texture(int w, int h);
// Fills frame height x w pixels from a 24-bit display: black, the visible
// band at its place, the movie's first two frames black, the trailing margin.
void present_read_display24(const DisplayArea* area, u32* buffer, int w);
// Draws a texture with integer rectangles (null: whole).
void present_render_texture(HostRenderer* renderer, HostTexture* texture, const HostRect* src, const HostRect* dst);

// The software present surface: renderer, texture and staging buffer made on
// demand; 0 when all exist, -1 on failure.
int present_sw_setup();
// Whether dual raster presents (never without netplay).
bool netplay_dual_raster_active();
// The netplay switch to the software GPU (no caller in this build).
void netplay_sw_gpu_enable();
// The netplay view of this road: no local view, no split side, no crop, no
// gap sample without a session.
bool present_local_view_rect(HostRect* out);
int present_split_side();
bool present_split_crop(int* x, int* w);
bool present_gap_sample();

// Settings the presenter reads: bilinear filtering of the picture and the
// description's trailing margin of 24-bit rows (0 to 64 pixels).
void present_set_bilinear(bool on);
bool present_bilinear();
void present_set_depth24_margin(int pixels);
// The last rectangles drawn (false before the first SDL present).
bool present_last_rects(HostRect* src, HostRect* dst);
// Tests: the presenter's state back to its start (buffers released).
void present_reset_for_tests();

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
// Appends a record of this present (widescreen values read now) and returns it.
PresentRecord present_log_record(u8 kind, int display_w, int display_h, int present_w);
// Appends a record to the present ring (4096 slots, slot = count mod 4096).
void present_ring_append(const PresentRecord& record);
// Rewrites the newest record (a wide read-out that fell back).
void present_ring_replace_last(const PresentRecord& record);
u64 present_ring_count();
// The record of sequence `seq` while it is still in the ring.
bool present_ring_entry(u64 seq, PresentRecord* out);
