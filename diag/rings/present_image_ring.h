// The present image ring: small copies of the last 600 presented pictures,
// each reduced to 120 rows and at most 720 columns of RGB565, so a debug
// client can fetch the picture of a given frame afterwards. The shell's
// software road hands it the picture it presents from host memory; the
// OpenGL present hands it the composed picture, scaled to the ring's rows on
// the GPU and read back one present later (the ring itself knows no GL).
// PSX_PRESENT_IMAGE_RING (read once) switches it: unset or any value not
// starting with '0' is on. Its ~99 MiB store is mapped at the first picture.
// No lock: the writer is the thread that presents, and the readers take the
// render thread's context first.
#pragma once

#include "kelvane/types.h"

inline constexpr int PRESENT_IMAGE_SLOTS = 600;
inline constexpr int PRESENT_IMAGE_ROWS = 120;
inline constexpr int PRESENT_IMAGE_MAX_WIDTH = 720;

struct PresentImageSlot {
    s32 frame;
    s32 sequence;
    u16 width;
    u8 valid;
    u16* pixels;  // 120 rows of `width` RGB565 pixels, packed
};

// The stored width for a w x h source: round(w * 120 / h) within 1..720; 0
// for a side that is not positive.
int present_image_ring_width(int w, int h);
// 1 when the ring takes a picture now (maps the store on first use).
int present_image_ring_enable();
// A picture already 120 rows high: rows of `width` pixels R, G, B, x (the
// stride may be negative); bottom_up takes source row 119 - i for ring row i.
void present_image_ring_put(int frame, const u8* rgba, u32 width, int stride_bytes, int bottom_up);
// Any picture, box-filtered down: B, G, R, x pixels, pitch in pixels.
void present_image_ring_put_scaled(int frame, const u8* bgra, int width, int height, int pitch_pixels);
void present_image_ring_freeze(int flag);
int present_image_ring_frozen();
// Over the valid slots: the lowest and highest frame (unsigned) and their
// number (returned); every output optional.
u32 present_image_ring_frame_range(u32* oldest, u32* newest, u32* count);
// The lowest and highest sequence of the valid slots; returns the newest.
u32 present_image_ring_sequence_range(u32* oldest, u32* newest);
// The first valid slot (in slot order) holding the frame / sequence, copied
// out as width x 120 x 3 bytes R, G, B that the caller releases with free().
// 1 on success, 0 when there is none.
int present_image_ring_get_frame(int frame, u8** pixels, int* width, int* height);
int present_image_ring_get_sequence(int sequence, u8** pixels, int* width, int* height, int* frame);
const PresentImageSlot& present_image_ring_slot(int index);

// Back to the start state: slots empty, cursor and sequence 0, not frozen,
// the switch unread (the store stays mapped). Tests.
void present_image_ring_reset();
