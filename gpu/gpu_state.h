// GPU state serialization: the 288-byte snapshot section, the render-pass
// checkpoint and rollback, the state hash and a text form.
#pragma once

#include "kelvane/types.h"

// A bounded cursor: with a null `p` only `size` is counted.
struct GpuStateCursor {
    u8* p;
    u8* end;
    u64 size;
};

u32 gpu_state_size();
void gpu_state_save(u8* buf);
u32 gpu_state_size_alt();
int gpu_state_save_alt(u8* buf);
int gpu_state_serialize(GpuStateCursor* cursor);
int gpu_state_deserialize(GpuStateCursor* cursor);
// 1 on success; 0 (and nothing changed) for a wrong size or an invalid state.
int gpu_state_load(const u8* buf, u32 size);
// What gpu_state_load would decide, without applying anything (1 = sound).
int gpu_state_check(const u8* buf, u32 size);
int gpu_state_checkpoint();
void gpu_state_rollback();
u64 gpu_state_hash();
void gpu_state_dump_text(char* buf, int len);
