// Least form of the frame step's state; the frame step replaces this file.
#include "media/audio_output.h"
#include "shell/frame.h"

u64 frame_counter = 0;

namespace {
int g_audio_mode = FRAME_AUDIO_NORMAL;
bool g_rewind_on = false;
}

int frame_audio_mode() { return g_audio_mode; }
void frame_set_audio_mode(int mode) { g_audio_mode = mode; }

bool frame_rewind_on() { return g_rewind_on; }
void frame_set_rewind_on(bool on) { g_rewind_on = on; }

void frame_reset_run_state() {
    g_audio_mode = FRAME_AUDIO_NORMAL;
    audio_set_fade_in(0);
}
