// SPU snapshot sections (tags 9, 10 and 21) and the sample bank.
#include <cstring>

#include "core/hash/hash.h"
#include "fuzz_loop.h"
#include "snapshot_section.h"

#include "spu_fixture.h"
#include "tools/spu_play/adpcm_encode.h"

using namespace spu_test;
using namespace spu_detail;

namespace {

// Every field of a voice record is packed without padding, and the last one, four bytes at offset
// 110, ends it at 114.
constexpr u32 kVoiceRecord = 114;
// 512 bytes of registers and 24 hardware voice records come first, so the global state starts at
// 512 + 2736 = 3248. Its 64 bytes end at 3312, where the render phase or the sample voices follow.
constexpr u32 kGlobal = 512 + 24 * kVoiceRecord;

// Encodes a lopsided square wave, 28 PCM samples to each 16-byte block. An odd period gives the
// shorter half to the high level: period 7 has three samples at 12000 and four at -9000. With loop
// set, the encoder puts the loop flags on the first and last block, so a voice can play it without
// end.
std::vector<u8> tone_sample(int period, int blocks, bool loop) {
    std::vector<s16> pcm(static_cast<size_t>(blocks) * 28);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<s16>((i % period) < period / 2 ? 12000 : -9000);
    const auto enc = adpcm::encode(pcm, loop);
    return {enc.begin(), enc.end()};
}

class SpuState : public SpuTest {
protected:
    // A busy SPU: three looping voices, one with a sweep, reverb writing, CD audio.
    static void start_busy() {
        put_ram(0x1000, tone_sample(20, 8, true));
        put_ram(0x2000, tone_sample(7, 4, true));
        // Switches on the SPU, reverb writes, the IRQ, CD audio and its reverb, so that each of
        // these has state of its own to save.
        enable(0x80C5);
        write(kIrqAddr, 0x7000);
        // Address registers count in units of 8 bytes, hence the division. The IRQ address 0x7000
        // above is therefore byte 0x38000, away from both samples.
        write(kReverbBase, 0x60000 / 8);
        write(0x1F801DFC, 0x3000);
        write(0x1F801DC4, 0x5000);
        write(0x1F801DD4, 0x40);
        write(0x1F801DC6, 0x2000);
        write(0x1F801DD8, 0x20);
        write(0x1F801D84, 0x4000);
        write(0x1F801D86, 0x4000);
        setup_voice(0, 0x1000, 0x0E00);
        setup_voice(1, 0x2000, 0x1300);
        setup_voice(5, 0x1000, 0x0800);
        write(voice_reg(5, 0x2), 0xC010);  // exponential sweep
        // Voices 0 and 1 feed the reverb and voice 5 plays noise. The key-on mask 0x23 then starts
        // bits 0, 1 and 5, the three voices set up above, and has to come after their registers
        // are written.
        write(kEonLo, 0x3);
        write(kNonLo, 0x20);
        write(kKonLo, 0x23);
        std::vector<s16> cd(3000 * 2);
        for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 37);
        spu_cd_audio_push(cd.data(), 3000);
        // Runs fewer samples than the 3000 frames pushed, so CD audio is still queued when a test
        // takes its snapshot.
        run(700);
    }

    // The size is asked for at each save because it depends on the state: 3316 bytes with hardware
    // voices alone, 6460 once sample voices are in use.
    static std::vector<u8> save() {
        std::vector<u8> s(spu_state_size());
        spu_state_save(s.data());
        return s;
    }

    // The SPU section holds neither sound RAM nor the queued CD audio, so all three parts are
    // needed for playback to continue with the same samples.
    struct Snapshot {
        std::vector<u8> spu, ram, cd;
    };
    static Snapshot snapshot() {
        Snapshot s{save(), std::vector<u8>(spu_ram_ptr(), spu_ram_ptr() + spu_ram_size()), {}};
        s.cd.resize(spu_cd_audio_state_size());
        spu_cd_audio_state_save(s.cd.data());
        return s;
    }
    // spu_size may be less than the bytes held in the snapshot, which lets a test load the form
    // that ends before the render phase.
    static void restore(const Snapshot& s, u32 spu_size) {
        std::memcpy(spu_ram_ptr(), s.ram.data(), s.ram.size());
        ASSERT_EQ(spu_state_load(s.spu.data(), spu_size), 1);
        ASSERT_EQ(spu_cd_audio_state_load(s.cd.data(), static_cast<u32>(s.cd.size())), 1);
    }
};

TEST_F(SpuState, RoundTripContinuesBitExact24Voices) {
    start_busy();
    const Snapshot snap = snapshot();
    ASSERT_EQ(snap.spu.size(), 3316u);
    // Rendering on from the snapshot moves the live SPU past it, and this output is the reference
    // that both restored runs must match.
    const auto expected = render(3000);

    // 3312 is the same section without its last four bytes, the render phase. It must be accepted
    // as well and continue with the same samples.
    for (u32 size : {3316u, 3312u}) {
        SCOPED_TRACE(size);
        spu_init();
        spu_render();
        restore(snap, size);
        // The load itself must leave no output waiting, or the comparison below would start with
        // stale samples.
        EXPECT_EQ(spu_output_available(), 0);
        EXPECT_EQ(render(3000), expected);
    }
    // Save, load, save gives the same bytes.
    spu_init();
    spu_render();
    restore(snap, 3316);
    EXPECT_EQ(save(), snap.spu);
}

TEST_F(SpuState, RoundTripWithSampleVoices) {
    start_busy();
    const auto sample = tone_sample(12, 6, true);
    ASSERT_EQ(spu_register_sample(3, sample.data(), static_cast<u32>(sample.size())), 1);
    const u16 params[8] = {0x3000, 0x2000, 0x0C00, 0, 0x00FF, 0x1FC0, 0, 0};
    ASSERT_EQ(spu_sample_play(2, 3, params, 2), 1);
    run(300);
    const Snapshot snap = snapshot();
    // The long form adds 24 records of 131 bytes before the render phase: 3312 + 3144 + 4 = 6460.
    ASSERT_EQ(snap.spu.size(), 6460u);
    const auto expected = render(2000);

    for (u32 size : {6460u, 6456u}) {
        SCOPED_TRACE(size);
        spu_init();  // frees the bank: register the sample again
        spu_render();
        // The section names a sample only by its index and does not carry its bytes, so the bank
        // has to be filled before the load and the render that follows.
        ASSERT_EQ(spu_register_sample(3, sample.data(), static_cast<u32>(sample.size())), 1);
        EXPECT_EQ(spu_state_size(), 3316u);
        restore(snap, size);
        EXPECT_EQ(spu_state_size(), 6460u);  // sample voices switched on by the load
        EXPECT_EQ(spu_sample_active_mask(), 1u << 2);
        EXPECT_EQ(render(2000), expected);
    }
}

TEST_F(SpuState, TwentyFourVoiceLoadClearsSampleVoices) {
    start_busy();
    // Taken before any sample voice plays, so this is the short form. It has no sample voice
    // records, and loading it has to silence the one started below and bring the section back to
    // 3316 bytes.
    const Snapshot snap = snapshot();
    const auto sample = tone_sample(12, 2, true);
    spu_register_sample(4, sample.data(), static_cast<u32>(sample.size()));
    const u16 params[8] = {0x3000, 0x3000, 0x1000, 0, 0x00FF, 0x1FC0, 0, 0};
    spu_sample_play(0, 4, params, 0);
    restore(snap, 3316);
    EXPECT_EQ(spu_sample_active_mask(), 0u);
    EXPECT_EQ(spu_state_size(), 3316u);
}

TEST_F(SpuState, RenderPhaseIsRestored) {
    enable();
    run(10);
    // Less than the 768 cycles of one sample, so nothing is rendered and the 300 cycles remain as
    // the phase.
    g_cycle += 300;
    const auto s = save();
    u32 phase;
    std::memcpy(&phase, &s[3312], 4);
    EXPECT_EQ(phase, 300u);
    spu_init();
    // A different clock from the one at the save shows that the phase is kept relative to the
    // current cycle, not as an absolute time.
    g_cycle = 50000;
    spu_render();
    ASSERT_EQ(spu_state_load(s.data(), 3316), 1);
    const u64 rendered = g_spu.rendered_samples;
    // The restored 300 cycles and these 467 make 767, one short of a sample. The single cycle
    // added next completes 768 and yields exactly one.
    g_cycle += 467;
    spu_render();
    EXPECT_EQ(g_spu.rendered_samples, rendered);
    g_cycle += 1;
    spu_render();
    EXPECT_EQ(g_spu.rendered_samples, rendered + 1);
}

// One four-byte field of the section and a value outside its range. The offset counts from the
// start of the section.
struct BadField {
    const char* name;
    u32 offset;
    u32 value;
};

// The save, load and reset steps the shared section checks work with. The save is written out
// again because SpuState::save is protected and cannot be called from here.
const snapshot_section::Section kSection{
    [] {
        std::vector<u8> s(spu_state_size());
        spu_state_save(s.data());
        return s;
    },
    [](const std::vector<u8>& b) { return spu_state_load(b.data(), static_cast<u32>(b.size())); },
    [] {
        spu_init();
        spu_render();
    }};

class SpuStateReject : public SpuState, public ::testing::WithParamInterface<BadField> {};

TEST_P(SpuStateReject, BadSectionChangesNothing) {
    start_busy();
    auto bad = save();
    const BadField& f = GetParam();
    // Each field in the list is four bytes wide, so this overwrites that field alone and the rest
    // of the section stays valid.
    std::memcpy(&bad[f.offset], &f.value, 4);
    // Moves the live SPU on from the saved section. Otherwise a load that copied some fields
    // before refusing could write back equal values and go unnoticed.
    run(100);
    snapshot_section::expect_refused(kSection, bad);
}

// Several values are the first one past the range: sample indexes end at 31, positions at 28, RAM
// addresses at 0x7FFFF and capture positions at 0x3FF. 0xFFFFFFFF reads as position -1, which a
// check of the upper bound alone would let through.
INSTANTIATE_TEST_SUITE_P(
    Fields, SpuStateReject,
    ::testing::Values(BadField{"SampleIndex32", 512 + 1 * kVoiceRecord + 12, 32},
                      BadField{"AssignedSample40", 512 + 23 * kVoiceRecord + 16, 40},
                      BadField{"Position29", 512 + 0 * kVoiceRecord + 82, 29},
                      BadField{"NegativePosition", 512 + 5 * kVoiceRecord + 82, 0xFFFFFFFF},
                      BadField{"AddressPastRam", 512 + 2 * kVoiceRecord + 4, 0x80000},
                      BadField{"TransferPointerPastRam", kGlobal + 0, 0x90000},
                      BadField{"CapturePosition", kGlobal + 48, 0x400},
                      BadField{"ReverbPosition", kGlobal + 27, 0x100000}),
    [](const auto& info) { return info.param.name; });

TEST_F(SpuState, SizesAndBadSampleVoiceMode) {
    // Two forms, each with or without the four bytes of render phase: 3312 and 3316 for 24 voices,
    // 6456 and 6460 with sample voices. No length in between is accepted.
    for (u32 size : {3312u, 3316u, 6456u, 6460u}) EXPECT_EQ(spu_state_size_valid(size), 1);
    for (u32 size : {0u, 3313u, 6461u}) EXPECT_EQ(spu_state_size_valid(size), 0);
    std::vector<u8> buf(6460, 0);
    EXPECT_EQ(spu_state_load(buf.data(), 3320), 0);
    // The mode byte follows the eight 16-bit parameters of a sample voice record. 4 is the first
    // bad value, and the same buffer loads once it is 3, so the mode alone caused the refusal.
    buf[3312 + 16] = 4;  // mode of sample voice 0
    EXPECT_EQ(spu_state_load(buf.data(), 6460), 0);
    buf[3312 + 16] = 3;
    EXPECT_EQ(spu_state_load(buf.data(), 6460), 1);
}

TEST_F(SpuState, CdAudioSection) {
    // The section is a four-byte frame count followed by four bytes for each stereo frame. This
    // one fills the ring completely.
    std::vector<u8> full(4 + 4 * static_cast<size_t>(SPU_CD_RING_FRAMES), 0);
    const u32 count = SPU_CD_RING_FRAMES;
    std::memcpy(full.data(), &count, 4);
    full[4] = 0x11;
    ASSERT_EQ(spu_cd_audio_state_load(full.data(), static_cast<u32>(full.size())), 1);
    EXPECT_EQ(spu_cd_audio_queued(), SPU_CD_RING_FRAMES);
    // The write index wrapped to 0: one more frame drops the oldest.
    const s16 frame[2] = {5, 6};
    spu_cd_audio_push(frame, 1);
    u64 dropped = 0;
    spu_cd_audio_counters(nullptr, &dropped, nullptr);
    EXPECT_EQ(dropped, 1u);
    // One frame shorter than its count claims, so it is refused. The three bytes tried next cannot
    // even hold the count.
    EXPECT_EQ(spu_cd_audio_state_load(full.data(), static_cast<u32>(full.size()) - 4), 0);
    EXPECT_EQ(spu_cd_audio_state_load(full.data(), 3), 0);
    const u8 too_many[4] = {0x21, 0x62, 0x05, 0x00};  // 352,801
    EXPECT_EQ(spu_cd_audio_state_load(too_many, 4), 0);
}

class SampleBank : public SpuTest {};

TEST_F(SampleBank, RegisterIsIdempotentForEqualBytes) {
    const auto a = tone_sample(10, 2, false);
    auto b = a;
    // Flips one bit in the second 16-byte block, so the length still matches and only a comparison
    // of the bytes can tell the two apart.
    b[20] ^= 1;
    EXPECT_EQ(spu_register_sample(5, a.data(), static_cast<u32>(a.size())), 1);
    EXPECT_EQ(spu_register_sample(5, a.data(), static_cast<u32>(a.size())), 1);
    EXPECT_EQ(spu_register_sample(5, b.data(), static_cast<u32>(b.size())), 0);
    // Valid indexes run from 1 to 31, since 0 in a voice means it plays from sound RAM. The
    // refusals after this cover index 32, a length that is not whole 16-byte blocks, a null
    // pointer, an unregistered sample and a voice past 23.
    EXPECT_EQ(spu_register_sample(0, a.data(), 32), 0);
    EXPECT_EQ(spu_register_sample(32, a.data(), 32), 0);
    EXPECT_EQ(spu_register_sample(6, a.data(), 20), 0);
    EXPECT_EQ(spu_register_sample(6, nullptr, 32), 0);
    EXPECT_EQ(spu_assign_sample(0, 7), 0);
    EXPECT_EQ(spu_assign_sample(24, 5), 0);
}

TEST_F(SampleBank, AssignedSampleReplacesSoundRamAtKeyOn) {
    const auto s = tone_sample(10, 4, true);
    ASSERT_EQ(spu_register_sample(9, s.data(), static_cast<u32>(s.size())), 1);
    enable();
    setup_voice(0, 0);
    ASSERT_EQ(spu_assign_sample(0, 9), 1);
    key_on(0);
    // Key-on moves the assigned index into sample_index and clears the assignment, so it serves
    // for one key-on only.
    EXPECT_EQ(voice(0).sample_index, 9u);
    EXPECT_EQ(voice(0).assigned_sample, 0u);
    const auto out = render(100);
    bool sound = false;
    for (s16 x : out) sound = sound || x != 0;
    EXPECT_TRUE(sound);
    key_on(0);  // the assignment was used up: back to (silent) sound RAM
    EXPECT_EQ(voice(0).sample_index, 0u);
}

TEST_F(SampleBank, SampleVoicePastItsLengthStops) {
    const auto s = tone_sample(10, 2, false);
    ASSERT_EQ(spu_register_sample(2, s.data(), static_cast<u32>(s.size())), 1);
    enable();
    // The parameters follow the order of a voice's registers, and the fourth is the start address
    // in units of 8 bytes. 32 bytes / 8 = 4 points just past the last block.
    const u16 params[8] = {0x3FFF, 0x3FFF, 0x1000, static_cast<u16>(s.size() / 8), 0x00FF, 0x1FC0, 0, 0};
    ASSERT_EQ(spu_sample_play(0, 2, params, 0), 1);
    EXPECT_EQ(spu_sample_active_mask(), 1u);
    // At pitch 0x1000 a voice advances one sample per output sample, so 28 is one block. It must
    // be silent, and the voice has to be gone after one sample more.
    const auto out = render(28);
    for (s16 x : out) EXPECT_EQ(x, 0);
    run(1);
    EXPECT_EQ(spu_sample_active_mask(), 0u);
    EXPECT_EQ(read(kEndxLo), 0u);  // sample voices never set end flags
}

TEST_F(SampleBank, SampleVoiceStopAndVolume) {
    const auto s = tone_sample(10, 4, true);
    ASSERT_EQ(spu_register_sample(2, s.data(), static_cast<u32>(s.size())), 1);
    enable();
    const u16 params[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0x1FC0, 0, 0};
    EXPECT_EQ(spu_sample_play(3, 2, params, 4), 0);  // bad mode
    EXPECT_EQ(spu_sample_play(3, 8, params, 0), 0);  // unregistered
    ASSERT_EQ(spu_sample_play(3, 2, params, 0), 1);
    EXPECT_EQ(spu_sample_set_volume(3, 0x1000, 0x2000), 1);
    // Sample voices sit behind the 24 hardware voices in the voice and sweep arrays. A fixed
    // volume is stored at twice the register value, so 0x1000 becomes 0x2000.
    EXPECT_EQ(g_spu.p.sweeps[24 + 3].level[0], 0x2000);
    EXPECT_EQ(g_spu.p.sweeps[24 + 3].level[1], 0x4000);
    EXPECT_EQ(spu_sample_set_volume(24, 0, 0), 0);
    run(20);
    // Takes a mask of voices and only starts their release. The voice stays active until its
    // envelope has run out, which the next three samples allow for.
    spu_sample_stop(1u << 3);
    EXPECT_EQ(voice(24 + 3).phase, PHASE_RELEASE);
    run(3);
    EXPECT_EQ(spu_sample_active_mask(), 0u);
}

}  // namespace

namespace {

TEST_F(SpuState, DigestCoversThreeParts) {
    start_busy();
    SpuStateDigest a{}, b{};
    spu_state_digest(&a);
    // The rest: 68 bytes (globals and render phase) for the 24-voice form.
    const auto s = save();
    EXPECT_EQ(a.registers, crc32(s.data(), 512));
    EXPECT_EQ(a.voices, crc32(s.data() + 512, 24 * 114));
    EXPECT_EQ(a.rest, crc32(s.data() + 512 + 24 * 114, 68));
    write(0x1F801D90, 0x0100);  // a register only
    spu_state_digest(&b);
    EXPECT_NE(a.registers, b.registers);
    // The standard check value of CRC-32, which pins down the variant used for the digests.
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
}

}  // namespace

namespace {

// Random damage to a valid section: every load either applies the whole
// section, which then renders safely, or refuses it and changes nothing.
TEST_F(SpuState, FuzzedSectionsLoadSafelyOrNotAtAll) {
    start_busy();
    snapshot_section::expect_round_trip(kSection);
    // Started again so that the section to be damaged comes from a busy SPU, whatever state the
    // round-trip check left behind.
    start_busy();
    const int applied = snapshot_section::fuzz_loads(kSection, save(), 300, 12345,
                                                     snapshot_section::damage_bytes, [] {
                                                         run(64);  // must not read or write out of bounds
                                                     });
    // If every damaged section were refused, the test would say nothing about rendering after an
    // accepted load.
    EXPECT_GT(applied, 0);
}

}  // namespace

namespace {

// The section's layout, field by field, each with the value the SPU holds:
// the register file, the 24 voice records, the global state, the sample
// voices (in the long form) and the render phase (given, it is not SPU state).
using snapshot_section::Field;

// Adds one 114-byte record starting at the given offset, used for hardware and sample voices
// alike. The offsets are written as numbers, not taken from SpuVoice, because the section is
// packed: the ADSR counter, for example, sits at the odd offset 97.
void voice_record(std::vector<Field>& f, size_t at, const std::string& who, const SpuVoice& v,
                  const SpuVolumeSweep& sweep) {
    // Both helpers go through the unsigned type of the same width, so a negative value is not
    // extended to 64 bits: -1 in 16 bits becomes 0xFFFF and matches the two bytes stored.
    auto u = [](s32 x) { return static_cast<u64>(static_cast<u32>(x)); };
    auto h = [](s16 x) { return static_cast<u64>(static_cast<u16>(x)); };
    f.push_back({who + " active", at + 0, 4, u(v.active)});
    f.push_back({who + " address", at + 4, 4, v.address});
    f.push_back({who + " repeat_address", at + 8, 4, v.repeat_address});
    f.push_back({who + " sample_index", at + 12, 4, v.sample_index});
    f.push_back({who + " assigned_sample", at + 16, 4, v.assigned_sample});
    for (size_t i = 0; i < 28; ++i)
        f.push_back({who + " samples" + std::to_string(i), at + 20 + 2 * i, 2, h(v.samples[i])});
    for (size_t i = 0; i < 3; ++i)
        f.push_back({who + " tail" + std::to_string(i), at + 76 + 2 * i, 2, h(v.tail[i])});
    f.push_back({who + " position", at + 82, 4, u(v.position)});
    f.push_back({who + " counter", at + 86, 4, v.counter});
    f.push_back({who + " history newest", at + 90, 2, h(v.history[0])});
    f.push_back({who + " history older", at + 92, 2, h(v.history[1])});
    f.push_back({who + " block_flags", at + 94, 1, v.block_flags});
    f.push_back({who + " level", at + 95, 2, h(v.level)});
    f.push_back({who + " adsr_counter", at + 97, 4, u(v.adsr_counter)});
    f.push_back({who + " phase", at + 101, 1, v.phase});
    f.push_back({who + " sweep left level", at + 102, 2, h(sweep.level[0])});
    f.push_back({who + " sweep left accumulator", at + 104, 4, u(sweep.counter[0])});
    f.push_back({who + " sweep right level", at + 108, 2, h(sweep.level[1])});
    f.push_back({who + " sweep right accumulator", at + 110, 4, u(sweep.counter[1])});
}

std::vector<Field> section_layout(const SpuPersist& p, bool sample_voices, u32 phase) {
    auto u = [](s32 x) { return static_cast<u64>(static_cast<u32>(x)); };
    auto h = [](s16 x) { return static_cast<u64>(static_cast<u16>(x)); };
    std::vector<Field> f;
    for (size_t r = 0; r < 256; ++r) f.push_back({"register " + std::to_string(r), 2 * r, 2, p.regs[r]});
    for (size_t v = 0; v < 24; ++v)
        voice_record(f, 512 + 114 * v, "voice " + std::to_string(v), p.voices[v], p.sweeps[v]);
    // The same offset as kGlobal, 512 + 24 * 114.
    const size_t g = 3248;
    f.push_back({"transfer pointer", g + 0, 4, p.transfer_ptr});
    f.push_back({"key-on count", g + 4, 4, p.keyon_count});
    f.push_back({"end flags", g + 8, 4, p.end_flags});
    f.push_back({"last key-on word", g + 12, 4, p.last_kon});
    f.push_back({"last key-off word", g + 16, 4, p.last_koff});
    f.push_back({"IRQ flag", g + 20, 1, p.irq_flag});
    f.push_back({"noise level", g + 21, 2, p.noise_level});
    f.push_back({"noise timer", g + 23, 4, u(p.noise_timer)});
    f.push_back({"reverb position", g + 27, 4, p.reverb_pos});
    f.push_back({"reverb half-rate phase", g + 31, 1, p.reverb_phase});
    f.push_back({"reverb input left", g + 32, 4, u(p.reverb_in[0])});
    f.push_back({"reverb input right", g + 36, 4, u(p.reverb_in[1])});
    f.push_back({"reverb output left", g + 40, 4, u(p.reverb_out[0])});
    f.push_back({"reverb output right", g + 44, 4, u(p.reverb_out[1])});
    f.push_back({"capture position", g + 48, 4, p.capture_pos});
    f.push_back({"main sweep left level", g + 52, 2, h(p.main_sweep.level[0])});
    f.push_back({"main sweep left accumulator", g + 54, 4, u(p.main_sweep.counter[0])});
    f.push_back({"main sweep right level", g + 58, 2, h(p.main_sweep.level[1])});
    f.push_back({"main sweep right accumulator", g + 60, 4, u(p.main_sweep.counter[1])});
    // The render phase comes last in both forms, so its offset moves from 3312 to 6456 when sample
    // voices are present.
    size_t end = 3312;
    if (sample_voices) {
        for (size_t v = 0; v < 24; ++v) {
            const size_t at = 3312 + 131 * v;
            const std::string who = "sample voice " + std::to_string(v);
            for (size_t i = 0; i < 8; ++i)
                f.push_back({who + " parameter " + std::to_string(i), at + 2 * i, 2, p.sample_params[v][i]});
            f.push_back({who + " mode", at + 16, 1, p.sample_modes[v]});
            // 16 bytes of parameters and one of mode precede the voice record, which makes 17 +
            // 114 = 131 bytes for each sample voice.
            voice_record(f, at + 17, who, p.voices[24 + v], p.sweeps[24 + v]);
        }
        end = 3312 + 24 * 131;
    }
    f.push_back({"render phase", end, 4, phase});
    return f;
}

// Every field of the section holds its own value, inside the ranges a load
// accepts. Each field's bytes sit at its offset in the layout, and loading
// them into a fresh SPU saves the same bytes again: both directions keep it.
void fill_every_field() {
    u8* raw = reinterpret_cast<u8*>(&g_spu.p);
    // 167 is odd, so the pattern goes through all 256 byte values before it repeats (13, 180, 91
    // and so on). Neighbouring bytes differ, which exposes swapped or shifted fields.
    for (size_t i = 0; i < sizeof g_spu.p; ++i) raw[i] = static_cast<u8>(i * 167 + 13);
    SpuPersist& p = g_spu.p;
    for (SpuVoice& v : p.voices) {
        v.address &= RAM_MASK;
        v.repeat_address &= RAM_MASK;
        v.sample_index &= 31;
        v.assigned_sample &= 31;
        // The remainder is taken unsigned because a negative position would otherwise give a
        // negative result. It leaves 0 to 28.
        v.position = static_cast<s32>(static_cast<u32>(v.position) % 29);
        v.level &= 0x7FFF;
        v.phase &= 3;
    }
    for (u8& mode : p.sample_modes) mode &= 3;
    p.transfer_ptr &= RAM_MASK;
    p.reverb_pos &= RAM_MASK;
    p.reverb_phase &= 1;
    p.capture_pos &= 0x3FF;
    p.noise_timer &= 0x1FFFF;
    // A signed remainder keeps the sign, so negative reverb values are tested too, with a
    // magnitude below 0x1000000 here and below 0x8000 for the output.
    for (s32& r : p.reverb_in) r = r % 0x1000000;
    for (s32& r : p.reverb_out) r = r % 0x8000;
}

TEST_F(SpuState, EveryFieldKeepsItsBytes) {
    struct Form {
        bool sample_voices;
        u32 size;
    };
    for (const Form form : {Form{false, 3316}, Form{true, 6460}}) {
        SCOPED_TRACE(form.size);
        spu_init();
        spu_render();
        fill_every_field();
        // Set by hand because no sample voice was started through the player. It selects the long
        // form of the section.
        g_spu.sample_voices_in_use = form.sample_voices;
        g_cycle += 300;  // render phase 300, short of a sample
        const auto saved = save();
        ASSERT_EQ(saved.size(), form.size);
        // Checks the saving direction against the live state. The load and second save below check
        // the other one: a field the load left out would come back with its fresh value and
        // differ.
        snapshot_section::expect_fields(saved, section_layout(g_spu.p, form.sample_voices, 300), 0,
                                        form.size);

        spu_init();
        spu_render();
        ASSERT_EQ(spu_state_load(saved.data(), form.size), 1);
        EXPECT_EQ(save(), saved);
    }
}

}  // namespace
