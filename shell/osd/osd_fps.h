// The on-screen frame-rate readout's text (the OSD draws it).
#pragma once

// Sets the text shown, or clears it with null.
void osd_fps_text(const char* text);
