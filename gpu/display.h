// The displayed VRAM area as the display registers describe it, displayed
// pixels, 24-bit rows, movie-upload tracking and the display colour models.
#pragma once

#include "kelvane/types.h"

struct DisplayArea {
    s32 display_x;
    s32 display_y;
    s32 width;
    s32 height;
    s32 frame_height;
    s32 top_offset;
    s32 top_cut;
    s32 screen_offset_y;
    s32 depth24;
    s32 disabled;
};

void gpu_get_display_area(DisplayArea* out);
// The area's width alone.
int gpu_display_width();
void gpu_display_ranges(int* x1, int* x2, int* y1, int* y2, int* hres1, int* hres2);
int gpu_display_is_24bit();

// One displayed pixel (x, y relative to the area) as 8-bit channels.
void gpu_display_pixel_rgb(const u16* vram, const DisplayArea* area, int x, int y, u8* r, u8* g,
                           u8* b);
void gpu_read_display_pixel(const DisplayArea* area, int x, int y, u8* r, u8* g, u8* b);
u32 gpu_display_pixel_argb(const DisplayArea* area, int x, int y);
// One row of a 24-bit display as count pixels 0xFFRRGGBB.
void gpu_read_display24_row(const DisplayArea* area, int row, u32* out, int count);

// Movie uploads.
int gpu_display24_visible_pixels(int x, int count);
void gpu_clear_fmv_upload_edge();
int gpu_fmv_settle_tick();
void gpu_fmv_settle_clear();

// Display colour models: 0 "raw", 1 "crt", 2 "composite", 3 "trinitron".
struct ScreenLutParams {
    s32 mode;
    double strength;  // negative: the mode's default
    s32 target;       // 1 Display P3, anything else sRGB
};
inline constexpr u32 SCREEN_LUT_BYTES = 98305;  // 32768 RGB entries and a flag byte

void gpu_set_screen_mode(int mode);
int gpu_screen_mode();
int gpu_screen_mode_parse(const char* name, int* mode);
u8* gpu_screen_lut_build(const ScreenLutParams* params);
void gpu_screen_lut_free(u8* table);
u8 gpu_screen_lut_flag(const u8* table);
void gpu_screen_lut_lookup(const u8* table, u32 colour, u8* r, u8* g, u8* b);
// Drops the cached table and returns to mode 0 (tests).
void gpu_screen_reset();
