// The on-screen frame-rate readout's text (the overlay draws it).
#pragma once

// Sets the text shown, or clears it with null.
void osd_fps_text(const char* text);
