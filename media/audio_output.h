// Host audio output: the device stream wrapper (one stream at a time), the
// device-side producer and the emulation thread's audio pump.
//   bridge-pull (default): the pump pushes into the resampler, SDL's audio
//     thread pulls from it through the stream callback;
//   legacy-push (KELVANE_AUDIO_LEGACY): the pump puts frames into the stream.
#pragma once

#include "kelvane/types.h"
#include "media/audio_resampler.h"

struct HostAudioStream;

inline constexpr s32 AUDIO_FORMAT_S16LE = 0x8010;
inline constexpr u32 AUDIO_PUMP_MAX_FRAMES = 2048;
inline constexpr u32 AUDIO_FADE_IN_FRAMES = 1764;
inline constexpr int AUDIO_LEGACY_SKIP_BYTES = 35280;  // 200 ms queued

using AudioProducer = void (*)(void* userdata, u8* buffer, s32 bytes);

struct AudioDeviceRequest {
    s32 rate;
    s32 format;
    u8 channels;
    u16 frames;  // per callback
    s32 pull;    // 1 for bridge-pull
    AudioProducer producer;  // null for legacy-push
    void* userdata;
};

struct AudioDeviceObtained {
    s32 rate;
    s32 format;
    u8 channels;
    u16 frames;
};

// Stream wrapper.
u32 audio_device_open(const AudioDeviceRequest* request, AudioDeviceObtained* obtained);
void audio_stream_feed(void* userdata, HostAudioStream* stream, int additional, int total);
int audio_device_resume(u32 device);
void audio_device_close();
void audio_stream_clear();
int audio_stream_queued();
int audio_stream_put(u32 device, const void* data, int bytes);
void audio_stream_lock();
void audio_stream_unlock();

// Device side and pump.
void audio_device_callback(void* userdata, u8* buffer, s32 bytes);
bool audio_legacy_mode();
void audio_pump(bool discard);
int audio_output_stats(double* fill_ms, double* target_ms, u64* underruns, u64* overflow_drops, double* correction,
                       int* legacy, int* host_rate);

// What the shell sets: the fade-in after sound resumes and the flush after a
// jump in guest time.
void audio_set_fade_in(u32 frames);
void audio_request_flush();
// The last block before the shell mutes the sound: renders the SPU up to
// now, reads up to AUDIO_FADE_IN_FRAMES frames, fades them linearly from the
// level a pending fade-in has reached (times the volume) down to silence,
// takes that fade-in (it is 0 afterwards), records a mute event with the
// count and hands the block to the host. Returns the frames handed on.
u32 audio_push_fade_out_block();
u64 audio_discarded_frames();

// The start-up and shutdown sequences of the host audio (the caller has
// registered the clock's audio callback and the SPU output gate itself).
// Returns the device id, 0 when no device could be opened.
u32 audio_output_startup(s32 rate, double target_latency_ms, bool headless);
void audio_output_shutdown();

// The resampler of the bridge-pull path (null until it is ready) and the open
// stream (null when none), for diagnostics and tests.
AudioResampler* audio_output_resampler();
HostAudioStream* audio_output_stream();
// Closes everything and forgets the pump state (tests).
void audio_output_reset();
