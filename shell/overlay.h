// On-screen overlays and the save-state menu as the rest of the shell asks
// them: short messages and the title's rewind block.
#pragma once

#include "kelvane/types.h"

struct HostRenderer;

// Shows a short message on screen for `duration_ms`; nothing is drawn yet.
void osd_show_toast(const char* text, u32 duration_ms);

// Tests: every message is also handed to `observer` (null: none).
using OsdToastObserver = void (*)(const char* text, u32 duration_ms);
void osd_set_toast_observer(OsdToastObserver observer);

// The input layer's name for osd_show_toast.
inline void osd_notice(const char* text, u32 duration_ms) { osd_show_toast(text, duration_ms); }

// The rewind blocked flag of the title (0 or 1); the setter returns what it
// stored.
int rewind_title_blocked();
int rewind_set_title_blocked(int flag);

// The save-state menu: its thumbnails are stale after a save; shown (1) or
// closed (0) with the selected slot.
void savestate_menu_invalidate();
void savestate_menu_set(int open, int slot);
// The rewind overlay (never opens in this build) and the overlays' tick.
int rewind_open();
void rewind_frame();
void osd_tick(u64 ticks_ms);

// Draws the overlay images (messages, menus, readouts) over the picture on
// the software road, before the present.
void osd_present(HostRenderer* renderer);
// The master volume up or down by `delta` percent, with its message.
void audio_adjust_volume(int delta);
