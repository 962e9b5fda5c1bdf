// Least forms of the present stage's neighbours in later work: the
// post-processing chain (bloom, preset files, FXAA) draws nothing over the
// image, and no high-resolution window is ever placed. The effects and the
// resolution work replace this file.
#include "gl/present_stage.h"

int postfx_run(int, int, int, int, int, int) { return 0; }
int present_hires_window_place(int, int, GLuint*, GLuint*, int*, int*) { return 0; }
