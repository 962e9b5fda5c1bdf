// Host audio output, shaped like SDL3's audio-stream calls: one playback
// stream bound to the default device, fed by a stream callback (pull) or by
// puts (push). Backends: SDL2 (a device pull callback for streams with a
// callback, SDL's queue for streams without) and a null backend for headless
// runs and tests, which plays nothing until host_audio_null_consume asks.
#pragma once

#include "kelvane/types.h"

inline constexpr int HOST_AUDIO_S16LE = 0x8010;  // signed 16-bit little-endian

enum class HostAudioBackend : u8 { Sdl, Null };

struct HostAudioSpec {
    int format;  // HOST_AUDIO_S16LE
    int channels;
    int freq;
};

struct HostAudioStream;

// Runs on the audio thread with the stream locked; asks for `additional` more
// bytes (what the device needs beyond what is queued) of a `total`-byte pull.
using HostAudioStreamCallback = void (*)(void* userdata, HostAudioStream* stream, int additional, int total);

// Initialises the audio subsystem of a backend; false when SDL's fails.
bool host_audio_init(HostAudioBackend backend);
void host_audio_quit();

// Opens the default playback device with a stream of `spec`; the stream starts
// paused. Null on failure.
HostAudioStream* host_audio_open_device_stream(const HostAudioSpec* spec, HostAudioStreamCallback callback,
                                               void* userdata, int frames_per_callback);
u32 host_audio_stream_device(HostAudioStream* stream);
bool host_audio_stream_format(HostAudioStream* stream, HostAudioSpec* out);
bool host_audio_resume_stream_device(HostAudioStream* stream);
bool host_audio_put_stream_data(HostAudioStream* stream, const void* data, int bytes);
int host_audio_get_stream_queued(HostAudioStream* stream);
bool host_audio_clear_stream(HostAudioStream* stream);
bool host_audio_lock_stream(HostAudioStream* stream);
bool host_audio_unlock_stream(HostAudioStream* stream);
void host_audio_destroy_stream(HostAudioStream* stream);

// Null backend: takes `bytes` as a device would (running the callback first),
// zero-filling what is missing; returns the bytes that came from the stream.
// Does nothing for streams of other backends.
int host_audio_null_consume(HostAudioStream* stream, void* out, int bytes);
