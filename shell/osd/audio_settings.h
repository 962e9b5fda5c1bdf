// Audio settings the shell owns and the host audio reads.
#pragma once

// The master volume, 0..100.
int audio_volume();
