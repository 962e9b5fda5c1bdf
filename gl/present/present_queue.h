// Presents in threaded mode: the emulation thread queues the present with
// the on-screen overlay images copied into the record, and the render thread
// runs it with those images in place of the shell's.
#pragma once

#include "kelvane/types.h"

// Builds command 31 or 32 with the present's arguments and the overlay
// images; 1 when queued, 0 when the ring refused it.
int present_queue_with_images(u32 command, int arg_count, const s32* args);
// The render thread's present of a command 31 or 32 record.
void render_execute_present(s16 op, const void* payload, u32 payload_bytes, u32 seq);
// The overlay images of a command 31 or 32 payload become the compositor's
// (0 when the payload is too short), until cleared; the executor and frame
// generation's in-betweens use them.
int render_present_overlays_take(const void* payload, u32 payload_bytes, u32 seq);
void render_present_overlays_clear();

// The overlay sources of the present being drawn: a present record's images
// on the render thread, the shell's otherwise. Layers 0 text, 1 corner, 2 bar,
// 3 save-state menu.
bool present_overlay_image(int layer, const u32** pixels, int* width, int* height);
float present_overlay_slide();
bool present_overlay_visible();
// The present-shot request for the picture being presented: on the render
// thread the one taken when this present was queued (so a shot shows the
// frame it was asked during, as without the render thread), otherwise the
// shell's pending request. 1 with the path.
bool present_take_shot_request(char* path, int size);

// Tells the shell the overlay frame is done (nothing for a record's images).
void present_overlay_frame_done();
