// Least form of the present stage's neighbour in later work: no
// high-resolution window is ever placed. The resolution work replaces this
// file.
#include "gl/present_stage.h"

int present_hires_window_place(int, int, GLuint*, GLuint*, int*, int*) { return 0; }
