// Least form of the on-screen frame-rate readout: no overlay draws it yet.
// The overlay work replaces this file.
#include "shell/osd_fps.h"

void osd_fps_text(const char*) {}
