// The SPU's CD-audio ring as the CD-ROM controller feeds it.
#pragma once

#include "kelvane/types.h"

void spu_cd_audio_push(const s16* stereo_frames, s32 count);
void spu_cd_audio_clear();
