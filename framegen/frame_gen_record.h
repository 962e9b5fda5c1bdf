// Recorded frames: while frame generation is on, the render thread copies
// every drawing-relevant command it executes into one of four recorded
// frames, keeps a primitive entry per drawn triangle with the vertex hint
// the GPU core sent ahead of it, and at close turns the triangles inside the
// displayed area into projections. All of it runs on the render thread;
// resets run inside the renderer's sync point.
#pragma once

#include "framegen/frame_gen_types.h"
#include "kelvane/types.h"

struct RenderCommandHeader;

inline constexpr int FRAME_GEN_RECORDS = 4;
inline constexpr int FRAME_GEN_STATE_WORDS = 27;
// Commands copied into a recorded frame (bit per id): 1-7, 9-17, 20, 21,
// 23-28, 33, 39 and 41.
inline constexpr u64 FRAME_GEN_RECORDED_COMMANDS = 0x2821fb3fefeull;

// Step of the render thread's command execution, before each command up to
// id 41 while generation is on; never changes what the command does.
void frame_gen_record_command(const RenderCommandHeader* header, const void* payload);

// Payload bytes a triangle command (or a projected oversize primitive)
// carries at least; the recorder and the redraw read no shorter record.
u32 frame_gen_primitive_payload_bytes(int op);
// Closes the record being recorded and starts the next.
void frame_gen_record_frame();
// Every record invalid, the flip flags cleared, no current display slot, and
// the record in progress restarted.
void frame_gen_recording_reset();

FrameGenRecordedFrame* frame_gen_record(int index);
// The pool: the record being recorded, the last closed one and the one
// closed before it (three distinct indices).
struct FrameGenPool {
    s32 recording;
    s32 last;
    s32 previous;
};
FrameGenPool frame_gen_pool();
// The lowest record index that is neither `last`, `previous` nor one of the
// two `held` records (null: none held); -1 when all four are taken.
int frame_gen_pick_record(int last, int previous, const s32* held);

// The display slots (at most four), kept by the present path, and the slot
// the record in progress draws into (-1 none).
int frame_gen_display_slots(FrameGenDisplaySlot out[4]);
// A present of `r`: a slot equal to it stays; a slot at its x and y takes
// its size; otherwise it is added, the oldest slot dropping out when four
// are held (the current slot then becomes none).
void frame_gen_display_note(const FrameGenDisplaySlot& r);
int frame_gen_current_display_slot();
void frame_gen_set_current_display_slot(int slot);

// The present path's flags kept with the recording: the previous flip was
// seen, the recorded frames must be invalidated at the next present, and the
// record in progress closes as invalid.
struct FrameGenFlipFlags {
    u8 previous_flip_seen;
    u8 invalidate_request;
    u8 discard;
};
FrameGenFlipFlags* frame_gen_flip_flags();

// The primitive entries of the record in progress.
int frame_gen_primitive_count();
const FrameGenPrimitive* frame_gen_primitives();

// Frees every record and returns the pool to its start (tests).
void frame_gen_record_reset_for_tests();
