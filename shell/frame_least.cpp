// Least form of the frame step's state; the shell replaces this file.
#include "shell/frame.h"

u64 frame_counter = 0;
