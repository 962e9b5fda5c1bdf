// A long, busy stretch of SPU output pinned by digests: every voice slot keyed
// on and off with random envelopes, sweeps, pitches and noise, replacement
// sample voices, reverb writing into a work area that wraps (or switched off
// with a silent output), CD audio playing with capture, and the sound-RAM IRQ
// armed and acknowledged. The digests were taken from the straightforward
// per-sample mixer (one pass over every slot per sample, every reverb tap
// wrapped on its own, every reverb step run) before the mixer learned to skip
// silent voices and a switched-off reverb and to plan its taps once per batch
// (the fourth case, and the saved state and capture buffers after every
// stretch, from the mixer before it learned a batch of CD audio alone); any
// difference in a sample, a RAM byte, an event or the saved state shows here.
#include <cstring>
#include <vector>

#include "core/hash/hash.h"
#include "media/spu_diag.h"
#include "spu_fixture.h"

using namespace spu_test;

namespace {

struct Rng {
    u32 s;
    u32 next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    u32 below(u32 n) { return next() % n; }
};

struct Digests {
    u64 output;     // every rendered frame
    u64 registers;  // SPUSTAT, ENDX, levels and volumes read after each stretch
    u64 ram;        // sound RAM at the end
    u64 state;      // the saved SPU section at the end
    u64 events;     // the SPU event ring
    u64 frames;     // frames rendered
    u64 steps;      // the saved SPU section and the capture buffers after each stretch
};

class SpuRenderDigest : public SpuTest {
protected:
    static void random_voice(Rng& rng, u32 voice) {
        static const u16 kVolumes[] = {0x3FFF, 0x1234, 0x7000, 0x4000, 0x0000,
                                       0x8050, 0xA07F, 0xC020, 0xE040, 0x9010, 0xF000, 0xB7FF};
        write(voice_reg(voice, 0x0), kVolumes[rng.below(12)]);
        write(voice_reg(voice, 0x2), kVolumes[rng.below(12)]);
        static const u16 kPitches[] = {0x1000, 0x0800, 0x2000, 0x3FFF, 0x0123, 0x4000, 0xFFFF, 0x0000, 0x1A00};
        write(voice_reg(voice, 0x4), kPitches[rng.below(9)]);
        const u32 start = rng.below(0x10000) & ~1u;
        write(voice_reg(voice, 0x6), start);
        write(voice_reg(voice, 0x8), rng.next() & 0xFFFF);
        write(voice_reg(voice, 0xA), rng.next() & 0xFFFF);
        write(voice_reg(voice, 0xE), rng.below(0x10000));
    }

    static void random_reverb(Rng& rng, bool often_silent = false) {
        // A work area near the top of RAM (so taps wrap often) or a large one.
        const u32 base = rng.below(2) ? 0x7F000 + rng.below(0xE00) : 0x40000 + rng.below(0x30000);
        write(kReverbBase, base / 8);
        for (u32 a = 0x1F801DC0; a <= 0x1F801DFE; a += 2) {
            const bool volume = (a >= 0x1F801DC4 && a <= 0x1F801DD2) || a >= 0x1F801DFC;
            write(a, volume ? static_cast<u16>(rng.next()) : rng.below(0x200));
        }
        const bool silent = often_silent && rng.below(2);
        write(0x1F801D84, silent ? 0 : rng.next() & 0xFFFF);
        write(0x1F801D86, silent ? 0 : rng.next() & 0xFFFF);
    }

    static void push_cd(Rng& rng, u32 frames) {
        std::vector<s16> cd(static_cast<size_t>(frames) * 2);
        for (s16& s : cd) s = static_cast<s16>(rng.next());
        spu_cd_audio_push(cd.data(), static_cast<s32>(frames));
    }

    static Digests run_stretch(u32 seed, u32 steps, bool sample_voices, bool silent_reverb, bool keyed) {
        Rng rng{seed};
        for (u32 i = 0; i < SPU_RAM_SIZE; ++i) spu_ram_ptr()[i] = static_cast<u8>(rng.next());
        if (sample_voices) {
            std::vector<u8> bank(0x800);
            for (u8& b : bank) b = static_cast<u8>(rng.next());
            EXPECT_EQ(spu_register_sample(3, bank.data(), static_cast<u32>(bank.size())), 1);
            EXPECT_EQ(spu_assign_sample(7, 3), 1);
        }
        write(kMainL, 0x3FFF);
        write(kMainR, 0x3FFF);
        write(kSpucnt, 0xC0C5);
        write(kCdVolL, 0x6000);
        write(kCdVolR, 0x5000);
        random_reverb(rng, silent_reverb);
        for (u32 v = 0; v < SPU_HW_VOICES; ++v) random_voice(rng, v);
        if (keyed) {
            write(kKonLo, 0xFFFF);
            write(kKonHi, 0xFF);
        }
        push_cd(rng, 20000);

        Digests d{};
        d.output = d.registers = d.steps = FNV1A64_OFFSET;
        std::vector<s16> out;
        std::vector<u8> state;
        for (u32 step = 0; step < steps; ++step) {
            switch (rng.below(12)) {
                case 0: {
                    // Unkeyed stretches key on only voices 1 and 3 now and then,
                    // so the capture buffers and the reverb input hold voices
                    // when CD audio is left alone again.
                    const u32 mask = keyed ? rng.next() & 0xFFFFFF : rng.below(3) ? 0 : 0xAu;
                    write(kKonLo, mask & 0xFFFF);
                    write(kKonHi, mask >> 16);
                    break;
                }
                case 1: {
                    const u32 mask = keyed ? rng.next() & rng.next() & 0xFFFFFF : 0xFFFFFFu;
                    write(kKoffLo, mask & 0xFFFF);
                    write(kKoffLo + 2, mask >> 16);
                    break;
                }
                case 2: random_voice(rng, rng.below(SPU_HW_VOICES)); break;
                case 3:
                    write(kNonLo, rng.next() & rng.next() & 0xFFFF);
                    write(kEonLo, rng.next() & 0xFFFF);
                    write(kEonLo + 2, rng.next() & 0xFF);
                    break;
                case 4: {
                    // Control: mostly on; noise clock, CD audio, CD reverb, reverb
                    // writes and the IRQ toggled (clearing bit 6 acknowledges).
                    u16 cnt = static_cast<u16>((rng.below(8) ? 0x8000 : 0) | (rng.next() & 0x3F00) |
                                               (rng.next() & 0xC5));
                    if (!keyed && rng.below(4)) cnt &= ~0xC0u;  // mostly no reverb writes, no IRQ
                    write(kSpucnt, cnt);
                    break;
                }
                case 5: {
                    // IRQ address in the capture buffers, the reverb area or anywhere.
                    const u32 pick = rng.below(3);
                    const u32 addr = pick == 0 ? rng.below(0x1000) : pick == 1 ? 0x7F000 + rng.below(0x1000)
                                                                               : rng.below(0x80000);
                    write(kIrqAddr, addr / 8);
                    break;
                }
                case 6: random_reverb(rng, silent_reverb); break;
                case 7: push_cd(rng, 1 + rng.below(4000)); break;
                case 8:
                    write(kMainL, rng.below(2) ? 0x3FFF : (rng.next() & 0xFFFF));
                    write(kMainR, rng.below(2) ? 0x3FFF : (rng.next() & 0xFFFF));
                    break;
                case 9:
                    if (sample_voices) {
                        const u16 params[8] = {static_cast<u16>(rng.next()), static_cast<u16>(rng.next()),
                                               static_cast<u16>(rng.next()), static_cast<u16>(rng.below(0x100)),
                                               static_cast<u16>(rng.next()), static_cast<u16>(rng.next()),
                                               0,                            static_cast<u16>(rng.below(0x100))};
                        spu_sample_play(rng.below(SPU_HW_VOICES), 3, params, rng.below(4));
                    } else if (!keyed) {
                        // Something else written over the capture buffers, which
                        // the next samples overwrite again.
                        for (u32 i = 0; i < 0x1000; ++i) spu_ram_ptr()[i] = static_cast<u8>(rng.next());
                    }
                    break;
                case 10:
                    if (sample_voices) spu_sample_stop(rng.next());
                    break;
                default: write(kCdVolL, rng.next() & 0xFFFF); break;
            }
            const auto frames = render(1 + rng.below(rng.below(4) ? 600 : 5000));
            d.frames += frames.size() / 2;
            d.output = fnv1a64(frames.data(), frames.size() * sizeof(s16), d.output);
            u16 seen[4 + 2 * SPU_HW_VOICES];
            seen[0] = static_cast<u16>(read(kSpustat));
            seen[1] = static_cast<u16>(read(kEndxLo));
            seen[2] = static_cast<u16>(read(kEndxLo + 2));
            seen[3] = static_cast<u16>(read(0x1F801DB8));
            for (u32 v = 0; v < SPU_HW_VOICES; ++v) {
                seen[4 + 2 * v] = static_cast<u16>(read(voice_reg(v, 0xC)));
                seen[5 + 2 * v] = static_cast<u16>(read(0x1F801E00 + v * 4));
            }
            d.registers = fnv1a64(seen, sizeof seen, d.registers);
            state.resize(spu_state_size());
            spu_state_save(state.data());
            d.steps = fnv1a64(state.data(), state.size(), d.steps);
            d.steps = fnv1a64(spu_ram_ptr(), 0x1000, d.steps);
        }
        d.ram = fnv1a64(spu_ram_ptr(), SPU_RAM_SIZE);
        state.resize(spu_state_size());
        spu_state_save(state.data());
        d.state = fnv1a64(state.data(), state.size());
        std::vector<SpuEvent> events(SPU_EVENT_RING);
        events.resize(spu_events_copy(events.data(), SPU_EVENT_RING));
        d.events = fnv1a64_step(FNV1A64_OFFSET, spu_event_count());
        for (const SpuEvent& e : events) {
            const u64 fields[] = {e.seq, e.frame, e.kind, e.v, e.pitch, e.addr, e.adsr_lo, e.adsr_hi, e.vol_l, e.vol_r};
            d.events = fnv1a64(fields, sizeof fields, d.events);
        }
        return d;
    }
};

struct Case {
    const char* name;
    u32 seed;
    u32 steps;
    bool sample_voices;
    bool silent_reverb;  // reverb output volumes often zero (with writes on or off)
    bool keyed;          // voices keyed on; without, only CD audio (and the reverb's tail) sounds
    Digests want;
};

TEST_F(SpuRenderDigest, LongBusyStretchesRenderAsBefore) {
    const Case cases[] = {
        {"hardware voices", 0x2468ACE1u, 300, false, false, true,
         {0x94d53996ae085cfdull, 0xe5c67248f91212ebull, 0xd9b6e6dc05fdef24ull, 0x3c776e0bdc8bd7cbull, 0x5ef8dbb46a55905cull, 237103, 0x74daaaa12ec441b3ull}},
        {"with sample voices", 0x13579BDFu, 300, true, false, true,
         {0xb1050be1b9c2afaaull, 0x7893fb2fc55bd0c0ull, 0xdd7cb0a70d4882c3ull, 0xd6ace5d1b0145830ull, 0x98cbd6bd8cf5bdafull, 230933, 0x837a7a8f2acdf287ull}},
        {"reverb often silent", 0x0BADCAFEu, 300, false, true, true,
         {0xff32be64db1916b5ull, 0x909abc34d167ec78ull, 0x2c631c7a9c655179ull, 0xf5d5ec401b5e213cull, 0x71e55f0a0ab628c5ull, 264204, 0xe27bdc20f30c9824ull}},
        {"CD audio alone", 0x5EED0C0Du, 300, false, true, false,
         {0xd2d2dc6468f31492ull, 0x390bf4fe148e7937ull, 0x2207f628aadcf313ull, 0xdbe3452cc693b1d4ull, 0x0b00b01313dbea48ull, 239022, 0x293ba6d74234c82aull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_init();
        spu_render();
        spu_events_clear();
        const Digests d = run_stretch(c.seed, c.steps, c.sample_voices, c.silent_reverb, c.keyed);
        EXPECT_EQ(d.output, c.want.output);
        EXPECT_EQ(d.registers, c.want.registers);
        EXPECT_EQ(d.ram, c.want.ram);
        EXPECT_EQ(d.state, c.want.state);
        EXPECT_EQ(d.events, c.want.events);
        EXPECT_EQ(d.frames, c.want.frames);
        EXPECT_EQ(d.steps, c.want.steps);
    }
}

}  // namespace
