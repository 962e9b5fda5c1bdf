// Dynamic resolution: the start-up set-up and the scale rule for a number of
// output lines.
#pragma once

// The internal scale for `requested` output lines (-1: match `target`, the
// display's lines; 1 or below 2: native) over `base` lines per scale step
// (0 or less: 240), at most `maximum`, with supersampling in per mille
// (above 1000 multiplies the lines, capped at 4000). At least 1.
int internal_scale_for_lines(int requested, int base, int target, int maximum, int permille);

// Sets up the dynamic-resolution controllers after the renderer is up.
void dynres_setup();
// Whether the per-frame feed runs.
bool dynres_active();
// The per-frame feed of the frame hook; ends by applying the chosen level.
void dynres_feed_frame();
// Holds the feed for `seconds` with `reason`.
void dynres_feed_hold(double seconds, const char* reason);
// Pacer time the feed counts as waiting, in ms.
void dynres_add_wait_ms(double ms);
