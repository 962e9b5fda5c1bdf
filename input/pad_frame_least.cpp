// Least form of the local pad read: no player has a source until the input
// layer's frame assembly replaces this file.
#include "input/pad_frame.h"

int input_read_player_pad_raw(int, PadFrame* out) {
    if (out) *out = pad_frame_neutral();
    return 0;
}
