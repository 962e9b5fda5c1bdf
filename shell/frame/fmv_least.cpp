// Least form: the shell does not track movie playback yet, so no movie is
// ever reported as playing. The movie work replaces this file.
#include "shell/frame/fmv.h"

int shell_fmv_playing() { return 0; }
