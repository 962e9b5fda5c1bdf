// Least form of the HD upload-tracking record of save states: no record is
// kept, so none is saved and none restored. Texture replacement replaces
// this file.
#include "textures/hd_track.h"

bool hd_tracking_save(u8**, size_t*) { return false; }
bool hd_tracking_restore(const u8*, size_t) { return false; }
