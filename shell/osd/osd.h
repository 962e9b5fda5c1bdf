// The on-screen display (OSD): the save-state menu drawn as a 640 x 480 ARGB
// image with its own 8x8 font, the composition of the OSD images over the
// frame on the SDL road, the master volume, and the operations of the message,
// frame-rate, bar, panel and rewind displays, which this build keeps empty
// with fixed answers. Main thread only.
#pragma once

#include "kelvane/types.h"

struct HostRenderer;

inline constexpr int OSD_MENU_WIDTH = 640;
inline constexpr int OSD_MENU_HEIGHT = 480;

// ---- The save-state menu image ---------------------------------------------

// Stores the open flag and the slot clamped to 0..11 (the image goes stale
// when either changes) and returns the clamped slot.
int savestate_menu_set(bool open, int slot);
// The thumbnails and dates are stale (after a successful save).
void savestate_menu_invalidate();
bool savestate_menu_open();
// While the menu is open: the image, redrawn first when stale, with 640 x 480
// and true; otherwise null, 0, 0 and false. Any output may be null.
bool savestate_menu_render(const u32** pixels, int* width, int* height);

// ---- Composition -----------------------------------------------------------

// Whether an OSD image shows (the save-state menu open), so a present is due.
bool osd_any_visible();
// Draws the OSD images over the frame the SDL road has drawn, before the
// present; nothing for a null renderer.
void osd_present(HostRenderer* renderer);
// The OSD layers the SDL composition keeps a texture for.
enum class OsdLayer : u8 { Bar, SaveStateMenu, Count };
// Uploads one ARGB image into the layer's texture and draws it at (0, y),
// dest_width x dest_height (the image's own size where not positive).
void osd_draw_layer(HostRenderer* renderer, OsdLayer layer, const u32* pixels, int width, int height, int y,
                    int dest_width, int dest_height);
// Destroys the layer textures (shutdown, tests).
void osd_release_layers();

// ---- Master volume ---------------------------------------------------------
// audio_volume (0..100, read by the audio pump): shell/osd/audio_settings.h.
void audio_set_volume(int volume);
// The volume hot keys: +5 or -5, clamped, with the "Volume N%" message.
void audio_adjust_volume(int delta);

// ---- Messages and readouts (kept empty in this build) ---------------------

// A short message for `duration_ms`; nothing is drawn.
void osd_show_toast(const char* text, u32 duration_ms);
// The input layer's name for osd_show_toast.
inline void osd_notice(const char* text, u32 duration_ms) { osd_show_toast(text, duration_ms); }
// Tests: every message is also handed to `observer` (null: none).
using OsdToastObserver = void (*)(const char* text, u32 duration_ms);
void osd_set_toast_observer(OsdToastObserver observer);
// osd_fps_text: shell/osd/osd_fps.h.
void osd_tick(u64 ticks_ms);
bool osd_bar_image(const u32** pixels, int* width, int* height);
float osd_bar_slide();
bool osd_text_image(const u32** pixels, int* width, int* height);
bool osd_corner_image(const u32** pixels, int* width, int* height);
void osd_frame_done();

// ---- Rewind (never enabled in this build) ----------------------------------

// The title's rewind block (0 or 1); the setter returns what it stored.
int rewind_title_blocked();
int rewind_set_title_blocked(int flag);
void rewind_set_depth(s32 depth);
void rewind_set_interval(s32 interval);
void rewind_set_enabled(s32 enabled);
void rewind_set_identity(u32 bios_checksum, const char* disc_token);
void rewind_shutdown();
void rewind_frame();
int rewind_open();
int rewind_menu_open();
int rewind_overlay_visible();
int rewind_enabled();
int rewind_snapshot_count();
void rewind_menu_navigate(bool left, bool right, bool confirm, bool back, u32 ticks_ms);
// rb_exception_hook: shell/savestate/selfcheck.h.

// ---- Tests -----------------------------------------------------------------

// The menu closed, slot 0, no image, layers forgotten, volume 100.
void osd_reset_for_tests();
// How many times the menu image was drawn.
u32 savestate_menu_draw_count();
// The 8x8 text primitive over a 640 x 480 image (scale 1 or 2).
void osd_draw_text(u32* image, int x, int y, const char* text, u32 colour, int scale);
