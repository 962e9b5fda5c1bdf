// Least form of the shell's audio settings; the shell replaces this file.
#include "shell/audio_settings.h"

int audio_volume() { return 100; }
