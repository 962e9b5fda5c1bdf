// Least form of frame generation's report: frame generation is not built, so
// it writes nothing. The frame-generation work replaces this file.
#include "framegen/frame_gen_diag.h"

int frame_gen_json(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    return 0;
}
