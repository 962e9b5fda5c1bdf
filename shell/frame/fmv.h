// Full-motion video as other subsystems ask about it.
#pragma once

// Non-zero while a full-motion video plays.
int shell_fmv_playing();
