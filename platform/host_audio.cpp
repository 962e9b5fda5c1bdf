// Host audio on SDL2 (2.26) and the null backend.
#include "platform/host_audio.h"

#include "platform/host_sdl_lib.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

// Plays 16-bit PCM through an SDL2 device or hands it out on request from a null backend. A stream
// keeps the backend that was active when it was opened, and later calls branch on that. Puts go to
// SDL's own queue or to the stream's byte FIFO; pull_into drains the FIFO for both the SDL device
// callback and host_audio_null_consume. host_audio_init must succeed before a stream can be
// opened, and a new stream stays silent until it is resumed.
struct HostAudioStream {
    HostAudioBackend backend;
    SDL_AudioDeviceID device;  // SDL backend; 0 for null
    HostAudioSpec spec;
    HostAudioStreamCallback callback;
    void* userdata;
    // Bytes put into a callback stream (SDL) or any null stream. Streams
    // without a callback on SDL use SDL's own queue instead.
    std::mutex fifo_mutex;
    std::deque<u8> fifo;
    // The stream lock of the null backend (SDL streams use the device lock,
    // which SDL holds while it runs the pull callback).
    std::recursive_mutex null_lock;
    bool paused = true;
};

namespace {

struct HostAudio {
    bool initialised = false;
    HostAudioBackend backend = HostAudioBackend::Null;
};
HostAudio g_host;

// Put, queued and clear must all agree on this choice: SDL refuses queued audio on a device opened
// with a callback, so such a stream uses the FIFO.
bool uses_sdl_queue(const HostAudioStream* s) { return s->backend == HostAudioBackend::Sdl && !s->callback; }

// What a device pull takes: first the callback tops the stream up, then the
// queued bytes are copied and the rest is silence.
int pull_into(HostAudioStream* s, u8* out, int len) {
    int queued;
    {
        // The lock ends with this block because the callback normally answers through
        // host_audio_put_stream_data, which takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(s->fifo_mutex);
        queued = static_cast<int>(s->fifo.size());
    }
    // With len 1024 and 300 bytes queued, the callback is asked for 724 of 1024. It may put fewer
    // or more; a surplus stays queued for the next pull.
    if (s->callback && queued < len) s->callback(s->userdata, s, len - queued, len);
    std::lock_guard<std::mutex> lock(s->fifo_mutex);
    // The size is read again since the callback or another thread may have changed it. If 800 of
    // 1024 bytes are there, 800 are copied, 224 are zeroed and 800 is returned.
    const int n = std::min(len, static_cast<int>(s->fifo.size()));
    std::copy_n(s->fifo.begin(), n, out);
    s->fifo.erase(s->fifo.begin(), s->fifo.begin() + n);
    if (n < len) std::memset(out + n, 0, static_cast<size_t>(len - n));
    return n;
}

void SDLCALL sdl_pull(void* userdata, Uint8* out, int len) {
    pull_into(static_cast<HostAudioStream*>(userdata), out, len);
}

}  // namespace

bool host_audio_init(HostAudioBackend backend) {
    // A failed SDL start leaves g_host as it was.
    if (backend == HostAudioBackend::Sdl && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    g_host.initialised = true;
    g_host.backend = backend;
    return true;
}

void host_audio_quit() {
    // The flag keeps a second quit from releasing SDL's audio subsystem twice. Open streams are
    // not closed here.
    if (g_host.initialised && g_host.backend == HostAudioBackend::Sdl) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_host.initialised = false;
}

HostAudioStream* host_audio_open_device_stream(const HostAudioSpec* spec, HostAudioStreamCallback callback,
                                               void* userdata, int frames_per_callback) {
    if (!spec || !g_host.initialised || spec->format != HOST_AUDIO_S16LE || spec->channels < 1 ||
        spec->channels > 2 || spec->freq <= 0)
        return nullptr;
    auto* s = new HostAudioStream;
    s->backend = g_host.backend;
    s->device = 0;
    s->spec = *spec;
    s->callback = callback;
    s->userdata = userdata;
    if (s->backend == HostAudioBackend::Null) return s;

    SDL_AudioSpec want{};
    want.freq = spec->freq;
    want.format = AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(spec->channels);
    // The clamp also makes the value fit SDL's 16-bit field: 20 becomes 64 and 100000 becomes
    // 8192.
    want.samples = static_cast<Uint16>(std::clamp(frames_per_callback, 64, 8192));
    // A null callback is what switches a device to SDL's queue, matching uses_sdl_queue.
    want.callback = callback ? &sdl_pull : nullptr;
    want.userdata = callback ? s : nullptr;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts to the device's format, so the stream
    // keeps the requested one.
    s->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (s->device == 0) {
        delete s;
        return nullptr;
    }
    return s;
}

u32 host_audio_stream_device(HostAudioStream* s) {
    if (!s) return 0;
    // The null backend answers 1, so its streams don't look like the 0 that means no device.
    return s->backend == HostAudioBackend::Null ? 1 : s->device;
}

bool host_audio_stream_format(HostAudioStream* s, HostAudioSpec* out) {
    if (!s || !out) return false;
    *out = s->spec;
    return true;
}

bool host_audio_resume_stream_device(HostAudioStream* s) {
    if (!s) return false;
    if (s->backend == HostAudioBackend::Sdl) SDL_PauseAudioDevice(s->device, 0);
    s->paused = false;
    return true;
}

bool host_audio_put_stream_data(HostAudioStream* s, const void* data, int bytes) {
    // A null pointer is accepted with a length of zero, which puts nothing.
    if (!s || bytes < 0 || (!data && bytes > 0)) return false;
    if (uses_sdl_queue(s)) return SDL_QueueAudio(s->device, data, static_cast<Uint32>(bytes)) == 0;
    const u8* p = static_cast<const u8*>(data);
    std::lock_guard<std::mutex> lock(s->fifo_mutex);
    s->fifo.insert(s->fifo.end(), p, p + bytes);
    return true;
}

int host_audio_get_stream_queued(HostAudioStream* s) {
    if (!s) return -1;
    if (uses_sdl_queue(s)) return static_cast<int>(SDL_GetQueuedAudioSize(s->device));
    std::lock_guard<std::mutex> lock(s->fifo_mutex);
    return static_cast<int>(s->fifo.size());
}

bool host_audio_clear_stream(HostAudioStream* s) {
    if (!s) return false;
    if (uses_sdl_queue(s)) {
        SDL_ClearQueuedAudio(s->device);
        return true;
    }
    std::lock_guard<std::mutex> lock(s->fifo_mutex);
    s->fifo.clear();
    return true;
}

bool host_audio_lock_stream(HostAudioStream* s) {
    if (!s) return false;
    if (s->backend == HostAudioBackend::Sdl)
        SDL_LockAudioDevice(s->device);
    else
        s->null_lock.lock();
    return true;
}

bool host_audio_unlock_stream(HostAudioStream* s) {
    if (!s) return false;
    if (s->backend == HostAudioBackend::Sdl)
        SDL_UnlockAudioDevice(s->device);
    else
        s->null_lock.unlock();
    return true;
}

void host_audio_destroy_stream(HostAudioStream* s) {
    if (!s) return;
    // The device closes before the delete because sdl_pull reads the stream through its userdata.
    if (s->backend == HostAudioBackend::Sdl) SDL_CloseAudioDevice(s->device);
    delete s;
}

int host_audio_null_consume(HostAudioStream* s, void* out, int bytes) {
    if (!s || s->backend != HostAudioBackend::Null || !out || bytes <= 0) return 0;
    // The lock is recursive so that the callback, run below on this thread, may lock the stream
    // itself.
    std::lock_guard<std::recursive_mutex> lock(s->null_lock);
    // A paused stream gives silence without running the callback or using up queued bytes.
    if (s->paused) {
        std::memset(out, 0, static_cast<size_t>(bytes));
        return 0;
    }
    return pull_into(s, static_cast<u8*>(out), bytes);
}
