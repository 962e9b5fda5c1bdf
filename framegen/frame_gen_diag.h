// Frame generation's state for the diagnostics command "frame_gen".
#pragma once

// The object's members without braces, in a fixed order and format. Answers
// the characters the whole text needs, as snprintf does: a smaller buffer
// gets a cut, terminated text.
int frame_gen_json(char* buf, int size);
