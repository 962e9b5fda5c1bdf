// Least form of the SPU's CD-audio ring: frames are dropped. The SPU's own
// ring replaces this file.
#include "media/cdrom_least_spu.h"

void spu_cd_audio_push(const s16*, s32) {}
void spu_cd_audio_clear() {}
