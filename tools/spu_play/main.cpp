// spu_play: plays an ADPCM sample on SPU voice 0 and writes the output as a
// 44,100 Hz stereo 16-bit WAV file.
//
//   spu_play [--tone HZ] [--seconds S] [--pitch P] [--in FILE.raw] [--loop]
//            [--reverb] OUT.wav
//
// The sample is a sine tone (default 440 Hz, one second) or a raw file of
// signed 16-bit little-endian mono samples at 44,100 Hz; it is encoded with
// the encoder in adpcm_encode.h, uploaded through the transfer FIFO and keyed
// on with a short attack and release.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "media/spu.h"
#include "tools/spu_play/adpcm_encode.h"

namespace {

// Emulated time in SPU clock cycles. It moves only in advance(), so the output does not depend on
// how fast the host runs.
u64 g_now = 0;
u64 tool_clock() { return g_now; }

void put_le(std::vector<u8>& out, u32 value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Despite its name, frames holds single samples, left and right interleaved, hence two bytes per
// element. The whole file is built in memory first, so the sizes in the header are known before
// anything is written.
bool write_wav(const char* path, const std::vector<s16>& frames) {
    std::vector<u8> out;
    const u32 data_bytes = static_cast<u32>(frames.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes minus 8 is 36, plus the
    // data.
    put_le(out, 36 + data_bytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(out, 16, 4);
    put_le(out, 1, 2);       // PCM
    put_le(out, 2, 2);       // stereo
    put_le(out, 44100, 4);
    put_le(out, 44100 * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(out, data_bytes, 4);
    for (s16 s : frames) put_le(out, static_cast<u16>(s), 2);
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands first so that the file is closed even after a short write, and a failure while
    // flushing counts as a failed write.
    return std::fclose(f) == 0 && ok;
}

// An odd last byte is dropped. The cap of 917504 samples encodes to 0x80000 bytes, above the
// 0x70000 that main accepts, so an overlong file is reported there instead of being silently cut
// to fit.
bool read_raw(const char* path, std::vector<s16>& pcm) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    u8 b[2];
    while (std::fread(b, 1, 2, f) == 2 && pcm.size() < 0x80000 / 16 * 28) pcm.push_back(static_cast<s16>(b[0] | b[1] << 8));
    std::fclose(f);
    return true;
}

void reg(u32 address, u32 value) { spu_write_register(address, value); }

// Moves the clock, lets the SPU render up to it, then drains the output ring into out. A single
// read takes at most SPU_OUTPUT_RING_FRAMES frames, and n counts stereo frames, so twice as many
// samples are appended.
void advance(u32 samples, std::vector<s16>& out) {
    g_now += static_cast<u64>(samples) * SPU_CYCLES_PER_SAMPLE;
    spu_render();
    std::vector<s16> buf(static_cast<size_t>(SPU_OUTPUT_RING_FRAMES) * 2);
    const u32 n = spu_output_read(buf.data(), SPU_OUTPUT_RING_FRAMES);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n) * 2);
}

int usage() {
    std::fprintf(stderr,
                 "usage: spu_play [--tone HZ] [--seconds S] [--pitch P] [--in FILE.raw] [--loop] [--reverb] OUT.wav\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double tone = 440.0, seconds = 1.0;
    u32 pitch = 0x1000;
    const char* in_path = nullptr;
    const char* out_path = nullptr;
    bool loop = false, reverb = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value matches none of the branches below and ends in usage(),
        // as does a second output name.
        const bool has_value = i + 1 < argc;
        if (a == "--tone" && has_value) tone = std::atof(argv[++i]);
        else if (a == "--seconds" && has_value) seconds = std::atof(argv[++i]);
        else if (a == "--pitch" && has_value) pitch = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0)) & 0x3FFF;
        else if (a == "--in" && has_value) in_path = argv[++i];
        else if (a == "--loop") loop = true;
        else if (a == "--reverb") reverb = true;
        else if (!a.empty() && a[0] != '-' && !out_path) out_path = argv[i];
        else return usage();
    }
    // Written as !(seconds > 0) so that NaN is refused along with zero and negative values.
    if (!out_path || !(seconds > 0) || seconds > 60) return usage();

    std::vector<s16> pcm;
    if (in_path) {
        if (!read_raw(in_path, pcm)) {
            std::fprintf(stderr, "spu_play: cannot read %s\n", in_path);
            return 1;
        }
    } else {
        // 0x70000 / 16 blocks of 28 samples are 802816 samples, about 18 seconds, which encode to
        // exactly the limit tested below. A longer --seconds still renders for its full time.
        const size_t n = std::min<size_t>(static_cast<size_t>(seconds * 44100), 0x70000 / 16 * 28);
        for (size_t i = 0; i < n; ++i)
            pcm.push_back(static_cast<s16>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * tone * i / 44100.0))));
    }
    const std::vector<u8> adpcm_data = adpcm::encode(pcm, loop);
    // Uploaded at 0x1000, the largest sample ends at 0x71000, below the reverb work area that
    // starts at 0x78000.
    if (adpcm_data.size() > 0x70000) {
        std::fprintf(stderr, "spu_play: sample too long\n");
        return 1;
    }

    spu_set_clock_source(&tool_clock);
    spu_init();
    spu_render();
    // Upload at 0x1000 through the transfer FIFO.
    reg(0x1F801DA6, 0x1000 / 8);
    // Each FIFO write carries two bytes, the first in the low half. Encoded data comes in 16-byte
    // blocks, so no odd byte is left over.
    for (size_t i = 0; i + 1 < adpcm_data.size(); i += 2) reg(0x1F801DA8, adpcm_data[i] | adpcm_data[i + 1] << 8);

    reg(0x1F801DAA, reverb ? 0xC080 : 0xC000);
    reg(0x1F801D80, 0x3FFF);
    reg(0x1F801D82, 0x3FFF);
    reg(0x1F801C00, 0x3FFF);
    reg(0x1F801C02, 0x3FFF);
    reg(0x1F801C04, pitch);
    // Sample addresses are given in units of 8 bytes, so this is 0x200. It must match the upload
    // address set above, or the voice would play other memory.
    reg(0x1F801C06, 0x1000 / 8);
    reg(0x1F801C08, 0x0A8F);  // attack rate 10, decay shift 8, sustain level 15
    reg(0x1F801C0A, 0x1FCA);  // hold, release shift 10
    if (reverb) {
        // A simple room: one reflection, two comb taps, light all-pass.
        const u16 cfg[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300,
                             0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000,
                             0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C,
                             0x8000, 0x8000};
        // The 32 halfwords fill consecutive registers from 0x1F801DC0 to 0x1F801DFE, so their
        // order in cfg matters.
        for (u32 i = 0; i < 32; ++i) reg(0x1F801DC0 + i * 2, cfg[i]);
        reg(0x1F801D84, 0x3000);
        reg(0x1F801D86, 0x3000);
        reg(0x1F801DA2, 0x78000 / 8);
        reg(0x1F801D98, 1);
    }
    // Key-on for voice 0 (bit 0) comes last, since it starts the voice with the sample, pitch and
    // envelope set up above.
    reg(0x1F801D88, 1);

    std::vector<s16> out;
    const u32 total = static_cast<u32>(seconds * 44100);
    // Rendering in steps empties the ring regularly. One second is 44100 samples: ten steps of
    // 4096 and a last one of 3140.
    for (u32 done = 0; done < total; done += 4096) advance(std::min<u32>(4096, total - done), out);
    // The voice is released only after the requested time, so the extra quarter second below comes
    // on top of --seconds.
    reg(0x1F801D8C, 1);
    advance(44100 / 4, out);  // release tail

    if (!write_wav(out_path, out)) {
        std::fprintf(stderr, "spu_play: cannot write %s\n", out_path);
        return 1;
    }
    std::printf("spu_play: %zu frames, %zu ADPCM bytes -> %s\n", out.size() / 2, adpcm_data.size(), out_path);
    return 0;
}
