// Host audio output: stream wrapper, device producer and the audio pump.
#include "media/audio_output.h"

#include <algorithm>
#include <cstring>

#include "config/env_switch.h"
#include "media/audio_taps.h"
#include "media/spu.h"
#include "platform/host_audio.h"
#include "shell/osd/audio_settings.h"

namespace {

// The one open stream and the producer that fills it. A non-null stream marks the slot as taken,
// and the other wrapper calls test it before they touch the host.
struct StreamWrapper {
    HostAudioStream* stream;
    AudioProducer producer;
    void* userdata;
};

// State shared by the pump, the fade-out block and the device callback. The callback uses only
// resampler_ready and the resampler; the rest belongs to the pump side.
struct Pump {
    u32 device;
    bool resampler_ready;
    AudioResampler resampler;
    // Frames of fade-in still to play; 0 means full level.
    u32 fade_in;
    bool flush;
    // The resampler's underrun total at the last report, so that only the increase is recorded as
    // an event.
    u64 underrun_baseline;
    bool baseline_reset;
    u64 legacy_underruns;
    // Set by the first legacy put, so that the empty queue before it isn't counted as an underrun.
    bool data_put;
    u64 discarded;
    s32 host_rate;
    // Interleaved stereo scratch buffer, used by both audio_pump and audio_push_fade_out_block, so
    // the two must not run at the same time.
    s16 work[AUDIO_PUMP_MAX_FRAMES * 2];
};

StreamWrapper g_stream{};
Pump g_pump{};
EnvFlag g_legacy_switch{"KELVANE_AUDIO_LEGACY", EnvRule::OnUnlessEmptyOrLeadingZero};

void host_feed(void* userdata, HostAudioStream* stream, int additional, int total) {
    audio_stream_feed(userdata, stream, additional, total);
}

// Scales frames by a gain in single precision, truncating toward zero.
inline s16 scale(s16 sample, float gain) { return static_cast<s16>(static_cast<float>(sample) * gain); }

// Continues the ramp across blocks by deriving its start from the frames left. With 1764 left and
// a block of 735, the gain runs from 0 towards 0.417 and 1029 frames remain for the next block.
void apply_fade_in(s16* frames, u32 count) {
    if (g_pump.fade_in == 0) return;
    const u32 r = g_pump.fade_in;
    // The ramp may end inside the block; frames after it keep their full level.
    const u32 m = std::min(r, count);
    const float start = 1.0f - static_cast<float>(r) / AUDIO_FADE_IN_FRAMES;
    const float end = 1.0f - static_cast<float>(r - m) / AUDIO_FADE_IN_FRAMES;
    const float delta = (end - start) / static_cast<float>(m);
    float gain = start;
    for (u32 i = 0; i < m; ++i) {
        frames[i * 2] = scale(frames[i * 2], gain);
        frames[i * 2 + 1] = scale(frames[i * 2 + 1], gain);
        gain += delta;
    }
    g_pump.fade_in = r - m;
}

// Volume is a percentage: 50 halves the samples, negative values count as 0, and 100 or more
// leaves the block untouched.
void apply_volume(s16* frames, u32 count) {
    const int v = audio_volume();
    if (v >= 100) return;
    const float gain = static_cast<float>(std::max(v, 0)) / 100.0f;
    for (u32 i = 0; i < count * 2; ++i) frames[i] = scale(frames[i], gain);
}

}  // namespace

// --- Stream wrapper -------------------------------------------------------------

u32 audio_device_open(const AudioDeviceRequest* request, AudioDeviceObtained* obtained) {
    // Only one stream can be open; a second request is refused until audio_device_close.
    if (!request || g_stream.stream) return 0;
    // The producer is stored before the stream is opened, because audio_stream_feed reads it from
    // g_stream as soon as a callback arrives.
    g_stream.producer = request->producer;
    g_stream.userdata = request->userdata;
    const HostAudioSpec spec{request->format, request->channels, request->rate};
    // Without a producer no callback is installed, and data reaches the stream only through
    // audio_stream_put.
    g_stream.stream = host_audio_open_device_stream(&spec, request->producer ? &host_feed : nullptr, nullptr,
                                                    request->frames);
    if (!g_stream.stream) {
        g_stream.producer = nullptr;
        g_stream.userdata = nullptr;
        return 0;
    }
    // Rate, format and channels are read back from the stream, while frames merely echoes the
    // request.
    if (obtained) {
        HostAudioSpec have{};
        host_audio_stream_format(g_stream.stream, &have);
        obtained->rate = have.freq;
        obtained->format = have.format;
        obtained->channels = static_cast<u8>(have.channels);
        obtained->frames = request->frames;
    }
    return host_audio_stream_device(g_stream.stream);
}

// Fills the request in chunks of at most 16384 bytes, so 20000 bytes take one full chunk and one
// of 3616. A failed put ends the loop, as does a missing producer.
void audio_stream_feed(void*, HostAudioStream* stream, int additional, int) {
    u8 chunk[16384];
    while (additional > 0 && g_stream.producer) {
        const int n = std::min(additional, static_cast<int>(sizeof chunk));
        g_stream.producer(g_stream.userdata, chunk, n);
        if (!host_audio_put_stream_data(stream, chunk, n)) break;
        additional -= n;
    }
}

int audio_device_resume(u32) {
    if (!g_stream.stream) return -1;
    return host_audio_resume_stream_device(g_stream.stream) ? 0 : -1;
}

void audio_device_close() {
    if (!g_stream.stream) return;
    host_audio_destroy_stream(g_stream.stream);
    g_stream = StreamWrapper{};
}

void audio_stream_clear() {
    if (g_stream.stream) host_audio_clear_stream(g_stream.stream);
}

// A negative result from the host is reported as an empty queue.
int audio_stream_queued() {
    if (!g_stream.stream) return 0;
    return std::max(0, host_audio_get_stream_queued(g_stream.stream));
}

int audio_stream_put(u32, const void* data, int bytes) {
    if (!g_stream.stream) return -1;
    return host_audio_put_stream_data(g_stream.stream, data, bytes) ? 0 : -1;
}

void audio_stream_lock() {
    if (g_stream.stream) host_audio_lock_stream(g_stream.stream);
}

void audio_stream_unlock() {
    if (g_stream.stream) host_audio_unlock_stream(g_stream.stream);
}

// --- Device side and pump -----------------------------------------------------

void audio_device_callback(void*, u8* buffer, s32 bytes) {
    if (!buffer || bytes <= 0) return;
    if (!g_pump.resampler_ready) {
        std::memset(buffer, 0, static_cast<size_t>(bytes));
        return;
    }
    // A frame is two 16-bit samples, 4 bytes. Bytes beyond the last whole frame are zeroed below,
    // so 4098 bytes become 1024 frames and 2 zero bytes.
    const u32 frames = static_cast<u32>(bytes) / 4;
    s16* out = reinterpret_cast<s16*>(buffer);
    audio_resampler_pull(&g_pump.resampler, out, frames);
    if (static_cast<u32>(bytes) > frames * 4) std::memset(buffer + frames * 4, 0, static_cast<size_t>(bytes) - frames * 4);
    audio_tap_record(2, out, static_cast<s32>(frames));
}

bool audio_legacy_mode() { return g_legacy_switch.on(); }

// Decides first whether the host can take a block, then renders the SPU, then drops or hands on
// what was rendered. Rendering and emptying the output go on even when nothing is handed on.
void audio_pump(bool discard) {
    const bool legacy = audio_legacy_mode();
    const bool device = g_pump.device != 0;
    bool may_hand_on = false;
    u32 reported = 0;
    if (!discard) {
        if (legacy && device) {
            const int queued = audio_stream_queued();
            // An empty queue after an earlier put means that the host ran dry. Over 35280 queued
            // bytes, this block is withheld so that the queue can drain.
            if (queued == 0 && g_pump.data_put) {
                ++g_pump.legacy_underruns;
                audio_event_record(AUDIO_EV_UNDERRUN, 0, 0);
                may_hand_on = true;
            } else if (queued > AUDIO_LEGACY_SKIP_BYTES) {
                audio_event_record(AUDIO_EV_SKIP, static_cast<u32>(queued), 0);
            } else {
                may_hand_on = true;
            }
            // The render event carries queued bytes in legacy mode, but milliseconds of fill in
            // the bridge mode.
            reported = static_cast<u32>(queued);
        } else if (!legacy && device && g_pump.resampler_ready) {
            // The lock keeps these reads apart from the pull on the audio thread, which changes
            // both values.
            audio_stream_lock();
            const u64 underruns = g_pump.resampler.stats.underrun_frames;
            const double fill = audio_resampler_fill_ms(&g_pump.resampler);
            audio_stream_unlock();
            // After a flush the current total becomes the baseline, so underruns up to this point
            // aren't reported.
            if (g_pump.baseline_reset) {
                g_pump.underrun_baseline = underruns;
                g_pump.baseline_reset = false;
            } else if (underruns > g_pump.underrun_baseline) {
                audio_event_record(AUDIO_EV_UNDERRUN, static_cast<u32>(underruns - g_pump.underrun_baseline), 1);
                g_pump.underrun_baseline = underruns;
            }
            may_hand_on = true;
            reported = static_cast<u32>(fill);
        }
    }

    spu_render();

    // The flush comes after the render so that frames from before the jump, including those just
    // rendered, are thrown away together.
    if (g_pump.flush) {
        spu_output_clear();
        g_pump.flush = false;
        if (legacy && device)
            audio_stream_clear();
        else
            g_pump.baseline_reset = true;
        return;
    }

    u32 available = static_cast<u32>(spu_output_available());
    if (available == 0) return;
    // The work buffer holds 2048 frames. With 3000 available, 952 are dropped first and the
    // remaining 2048 are read.
    if (available > AUDIO_PUMP_MAX_FRAMES) {
        const u32 excess = available - AUDIO_PUMP_MAX_FRAMES;
        spu_output_drop(excess);
        if (discard) g_pump.discarded += excess;
        available = AUDIO_PUMP_MAX_FRAMES;
    }
    audio_event_record(AUDIO_EV_RENDER, available, reported);
    if (discard) {
        // Discarded frames are dropped unread.
        spu_output_drop(available);
        g_pump.discarded += available;
        audio_event_record(AUDIO_EV_SINK_DROP, available, 0);
        return;
    }
    const u32 frames = spu_output_read(g_pump.work, available);
    // The frames have already left the SPU output, so a withheld block is lost rather than
    // delayed. Returning here also leaves the pending fade-in unspent.
    if (!may_hand_on || !device) return;

    apply_fade_in(g_pump.work, frames);
    apply_volume(g_pump.work, frames);
    if (legacy) {
        audio_tap_record(2, g_pump.work, static_cast<s32>(frames));
        audio_stream_put(g_pump.device, g_pump.work, static_cast<int>(frames * 4));
        g_pump.data_put = true;
    } else {
        // Push and pull both move the ring's read position, so the push must hold the stream lock.
        audio_stream_lock();
        audio_resampler_push(&g_pump.resampler, g_pump.work, frames);
        audio_stream_unlock();
    }
}

// Null outputs are skipped. The result is 1 when the resampler is in use, otherwise the device id,
// so callers should only test it for non-zero.
int audio_output_stats(double* fill_ms, double* target_ms, u64* underruns, u64* overflow_drops, double* correction,
                       int* legacy, int* host_rate) {
    const bool is_legacy = audio_legacy_mode();
    int active;
    if (!is_legacy && g_pump.resampler_ready) {
        const AudioResampler& r = g_pump.resampler;
        if (fill_ms) *fill_ms = r.stats.fill_ms;
        if (target_ms) *target_ms = r.config.target_latency_ms;
        if (underruns) *underruns = r.stats.underrun_frames;
        if (overflow_drops) *overflow_drops = r.stats.overflow_drops;
        if (correction) *correction = r.stats.correction;
        active = 1;
    } else {
        // 44100 frames of 4 bytes make 176400 bytes a second; 35280 queued bytes read as 200 ms.
        if (fill_ms) *fill_ms = g_pump.device ? audio_stream_queued() / 176400.0 * 1000.0 : 0.0;
        if (target_ms) *target_ms = 0;
        if (underruns) *underruns = g_pump.legacy_underruns;
        if (overflow_drops) *overflow_drops = 0;
        if (correction) *correction = 0;
        active = static_cast<int>(g_pump.device);
    }
    if (legacy) *legacy = is_legacy ? 1 : 0;
    if (host_rate) *host_rate = g_pump.host_rate ? g_pump.host_rate : 44100;
    return active;
}

void audio_set_fade_in(u32 frames) { g_pump.fade_in = frames; }

u32 audio_push_fade_out_block() {
    spu_render();
    const u32 frames = spu_output_read(g_pump.work, AUDIO_FADE_IN_FRAMES);
    // Starts from the level already reached, to avoid a jump: with 882 of 1764 fade-in frames left
    // and volume 50, the block starts at 0.25.
    const float level = (1.0f - static_cast<float>(g_pump.fade_in) / AUDIO_FADE_IN_FRAMES) *
                        static_cast<float>(audio_volume()) / 100.0f;
    g_pump.fade_in = 0;
    for (u32 i = 0; i < frames; ++i) {
        // The last frame still has a gain of level / frames. With no frames the loop doesn't run,
        // so the division is never by zero.
        const float gain = level * (1.0f - static_cast<float>(i) / static_cast<float>(frames));
        g_pump.work[i * 2] = scale(g_pump.work[i * 2], gain);
        g_pump.work[i * 2 + 1] = scale(g_pump.work[i * 2 + 1], gain);
    }
    audio_event_record(AUDIO_EV_MUTE, frames, 0);
    if (frames == 0 || !g_pump.device) return frames;
    if (audio_legacy_mode()) {
        audio_tap_record(2, g_pump.work, static_cast<s32>(frames));
        audio_stream_put(g_pump.device, g_pump.work, static_cast<int>(frames * 4));
        g_pump.data_put = true;
    } else if (g_pump.resampler_ready) {
        audio_stream_lock();
        audio_resampler_push(&g_pump.resampler, g_pump.work, frames);
        audio_stream_unlock();
    }
    return frames;
}
// Only sets a mark; the next audio_pump does the clearing.
void audio_request_flush() { g_pump.flush = true; }
u64 audio_discarded_frames() { return g_pump.discarded; }

// Opens the device, builds the resampler for the rate obtained, and only then resumes playback and
// runs the first pump.
u32 audio_output_startup(s32 rate, double target_latency_ms, bool headless) {
    audio_taps_reset();
    const bool host_ok = host_audio_init(headless ? HostAudioBackend::Null : HostAudioBackend::Sdl);
    const bool legacy = audio_legacy_mode();
    AudioDeviceRequest request{rate > 0 ? rate : 44100, AUDIO_FORMAT_S16LE, 2, 1024, legacy ? 0 : 1,
                               legacy ? nullptr : &audio_device_callback, nullptr};
    AudioDeviceObtained obtained{};
    g_pump.device = host_ok ? audio_device_open(&request, &obtained) : 0;
    if (g_pump.device && !legacy) {
        AudioResamplerConfig config;
        audio_resampler_defaults(&config);
        config.channels = 2;
        // The pump always feeds 44100 Hz frames; the resampler converts them to the device's rate.
        config.input_rate = 44100.0;
        config.output_rate = obtained.rate;
        config.target_latency_ms = target_latency_ms;
        g_pump.resampler_ready = audio_resampler_create(&g_pump.resampler, &config) == RESAMPLER_OK;
    }
    // With no device the requested rate is kept, so the tap and the statistics still have a usable
    // one.
    g_pump.host_rate = g_pump.device ? obtained.rate : request.rate;
    audio_tap_set_rate(2, static_cast<u32>(g_pump.host_rate));
    audio_device_resume(g_pump.device);
    audio_pump(false);
    return g_pump.device;
}

// The stream is destroyed before the resampler, because its callback pulls from the ring that is
// freed here.
void audio_output_shutdown() {
    audio_stream_clear();
    audio_device_close();
    if (g_pump.resampler_ready) audio_resampler_destroy(&g_pump.resampler);
    g_pump.resampler_ready = false;
    g_pump.device = 0;
    host_audio_quit();
}

AudioResampler* audio_output_resampler() { return g_pump.resampler_ready ? &g_pump.resampler : nullptr; }

HostAudioStream* audio_output_stream() { return g_stream.stream; }

// The shutdown must come first: clearing g_pump earlier would lose the pointers to the resampler's
// table and ring.
void audio_output_reset() {
    audio_output_shutdown();
    g_pump = Pump{};
}
