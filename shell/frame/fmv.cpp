// Full-motion video as other subsystems ask about it: a movie plays while the
// display shows 24-bit pixels and the MDEC has decoded within the last frames.
#include "shell/frame/fmv.h"

#include "gpu/display.h"
#include "gpu/mdec.h"

namespace {

// Frames a decode counts as recent (a movie decodes about every other frame).
constexpr u32 kRecentFrames = 8;

}  // namespace

int shell_fmv_playing() { return gpu_display_is_24bit() && mdec_active_within(kRecentFrames) ? 1 : 0; }
