// Registers, render clock, mix order, IRQ, transfers, reverb and the output ring.
#include "media/spu_diag.h"
#include "spu_fixture.h"

using namespace spu_test;
using namespace spu_detail;

namespace {

class SpuMix : public SpuTest {
protected:
    static void reverb_setup(u16 spucnt);
};

void put16(u32 address, s16 v) {
    spu_ram_ptr()[address] = static_cast<u8>(v);
    spu_ram_ptr()[address + 1] = static_cast<u8>(static_cast<u16>(v) >> 8);
}
s16 get16(u32 address) { return static_cast<s16>(spu_ram_ptr()[address] | spu_ram_ptr()[address + 1] << 8); }

u64 irq_events() {
    std::vector<SpuEvent> ev(256);
    ev.resize(spu_events_copy(ev.data(), 256));
    u64 n = 0;
    for (const SpuEvent& e : ev) n += e.kind == EV_IRQ;
    return n;
}

TEST_F(SpuMix, RenderClockKeepsRemainderCycles) {
    enable();
    const u64 before = spu_detail::g_spu.rendered_samples;
    g_cycle += 767;
    spu_render();
    EXPECT_EQ(spu_detail::g_spu.rendered_samples, before);
    g_cycle += 768;  // 1535 in all: one sample, 767 kept
    spu_render();
    EXPECT_EQ(spu_detail::g_spu.rendered_samples, before + 1);
    g_cycle += 1;
    spu_render();
    EXPECT_EQ(spu_detail::g_spu.rendered_samples, before + 2);
}

TEST_F(SpuMix, ClockGoingBackRendersNothingAndRebases) {
    enable();
    run(10);
    const u64 rendered = spu_detail::g_spu.rendered_samples;
    g_cycle -= 5000;
    spu_render();
    g_cycle += 768;
    spu_render();
    EXPECT_EQ(spu_detail::g_spu.rendered_samples, rendered + 1);
}

TEST_F(SpuMix, DrySumsAreClampedOnlyAtTheEnd) {
    // Three voices each add 16316 per side (flat 16384 at full envelope and
    // volume), CD audio adds -20000: 28948 unclamped, 12767 had the voices been
    // clamped first.
    put_ram(0x1000, flat_block(4, 2));
    enable(0x8001);
    write(kCdVolL, 0x7FFF);
    write(kCdVolR, 0x7FFF);
    for (u32 v = 0; v < 3; ++v) setup_voice(v, 0x1000);
    std::vector<s16> cd(20 * 2, 0);
    for (int i = 0; i < 20; ++i) cd[i * 2] = -20000;
    spu_cd_audio_push(cd.data(), 20);
    write(kKonLo, 7);
    const auto out = render(6);
    EXPECT_EQ(out[5 * 2], (28948 * 0x7FFE) >> 15);
    EXPECT_EQ(out[5 * 2 + 1], (32767 * 0x7FFE) >> 15);  // right: 48948 clamps
}

TEST_F(SpuMix, SpuDisabledOutputsSilenceAndKeepsCdAudio) {
    write(kSpucnt, 0x0001);
    std::vector<s16> cd(10 * 2, 1000);
    spu_cd_audio_push(cd.data(), 10);
    const auto out = render(5);
    for (s16 s : out) EXPECT_EQ(s, 0);
    EXPECT_EQ(spu_cd_audio_queued(), 10u);
}

TEST_F(SpuMix, CdAudioConsumedWhenDisabledAndUnderrunsOnlyWhenEnabled) {
    enable(0x8000);
    std::vector<s16> cd(4 * 2, 1000);
    spu_cd_audio_push(cd.data(), 4);
    const auto out = render(6);
    EXPECT_EQ(out[0], 0);  // not heard
    EXPECT_EQ(spu_cd_audio_queued(), 0u);
    u64 underruns = 0;
    spu_cd_audio_counters(nullptr, nullptr, &underruns);
    EXPECT_EQ(underruns, 0u);
    write(kSpucnt, 0x8001);
    run(3);
    spu_cd_audio_counters(nullptr, nullptr, &underruns);
    EXPECT_EQ(underruns, 3u);
}

TEST_F(SpuMix, CdAudioRingOverflowKeepsNewest) {
    std::vector<s16> frames(static_cast<size_t>(SPU_CD_RING_FRAMES + 1) * 2);
    for (size_t i = 0; i < SPU_CD_RING_FRAMES + 1; ++i) frames[i * 2] = static_cast<s16>(i);
    spu_cd_audio_push(frames.data(), static_cast<s32>(SPU_CD_RING_FRAMES + 1));
    u64 pushed = 0, dropped = 0;
    spu_cd_audio_counters(&pushed, &dropped, nullptr);
    EXPECT_EQ(spu_cd_audio_queued(), SPU_CD_RING_FRAMES);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(pushed, SPU_CD_RING_FRAMES + 1);
    // Full ring: a push of 5 drops the 5 oldest.
    spu_cd_audio_push(frames.data(), 5);
    spu_cd_audio_counters(nullptr, &dropped, nullptr);
    EXPECT_EQ(dropped, 6u);
    // The oldest left is frame 6 of the first push (frame 0 was dropped at once).
    std::vector<u8> state(spu_cd_audio_state_size());
    spu_cd_audio_state_save(state.data());
    EXPECT_EQ(state[4], 6);
    spu_cd_audio_push(nullptr, 3);
    spu_cd_audio_push(frames.data(), 0);
    spu_cd_audio_counters(&pushed, nullptr, nullptr);
    EXPECT_EQ(pushed, SPU_CD_RING_FRAMES + 6);
}

TEST_F(SpuMix, CdAudioFramesKeepTheirOrderAcrossTheRingsEnd) {
    enable(0x8000);
    std::vector<s16> frames(static_cast<size_t>(SPU_CD_RING_FRAMES - 2) * 2, 0);
    spu_cd_audio_push(frames.data(), static_cast<s32>(SPU_CD_RING_FRAMES - 2));
    run(SPU_CD_RING_FRAMES - 4);  // two frames left, just before the end
    const std::vector<s16> next = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6};
    spu_cd_audio_push(next.data(), 6);  // two at the end, four from the start
    std::vector<u8> state(spu_cd_audio_state_size());
    ASSERT_EQ(state.size(), 4u + 8 * 4);
    spu_cd_audio_state_save(state.data());
    const u32 capture = spu_detail::g_spu.p.capture_pos;
    run(8);  // the take crosses the end too
    const auto cd_left = [&](u32 i) { return get16((capture + 2 * i) & 0x3FF); };
    const auto cd_right = [&](u32 i) { return get16(0x400 + ((capture + 2 * i) & 0x3FF)); };
    for (u32 i = 0; i < 2; ++i) EXPECT_EQ(cd_left(i), 0);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(cd_left(2 + i), static_cast<s16>(i + 1));
        EXPECT_EQ(cd_right(2 + i), -static_cast<s16>(i + 1));
        EXPECT_EQ(state[4 + (2 + i) * 4], i + 1);
    }
    EXPECT_EQ(spu_cd_audio_queued(), 0u);
}

TEST_F(SpuMix, OutputRingDropsOldestWhenFull) {
    enable();
    run(SPU_OUTPUT_RING_FRAMES + 10);
    EXPECT_EQ(spu_output_available(), static_cast<s32>(SPU_OUTPUT_RING_FRAMES));
    EXPECT_EQ(spu_output_overflows(), 10u);
    spu_output_drop(100);
    EXPECT_EQ(spu_output_available(), static_cast<s32>(SPU_OUTPUT_RING_FRAMES - 100));
}

// Frames go into the output ring in the order they were made whether a batch
// fits before the ring's end or crosses it, and a full ring drops the oldest:
// the same CD audio read back from an empty ring and from one whose write
// position lies just before its end.
TEST_F(SpuMix, OutputRingKeepsOrderAcrossItsEndAndDropsTheOldest) {
    constexpr u32 kFrames = 6000;
    std::vector<s16> cd(kFrames * 2);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 7919 + 3);
    const auto play = [&](u32 lead, std::initializer_list<u32> chunks) {
        spu_init();
        spu_render();
        enable(0x8001);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x6000);
        run(lead);  // silence, which moves the write position on
        spu_output_drop(lead);
        spu_cd_audio_push(cd.data(), kFrames);
        for (u32 c : chunks) run(c);
        std::vector<s16> out(static_cast<size_t>(spu_output_available()) * 2);
        out.resize(static_cast<size_t>(spu_output_read(out.data(), spu_output_available())) * 2);
        return out;
    };
    const std::vector<s16> straight = play(0, {kFrames});
    ASSERT_EQ(straight.size(), kFrames * 2);
    EXPECT_EQ(play(SPU_OUTPUT_RING_FRAMES - 100, {37, 250, 1000, 4713}), straight);
    EXPECT_EQ(spu_output_overflows(), 0u);

    // 18,000 frames into 16,384: the first 1,616 are gone; the CD audio runs
    // out after 6,000 and the rest is silence.
    const std::vector<s16> kept = play(SPU_OUTPUT_RING_FRAMES - 100, {37, 250, 1000, 4713, 12000});
    std::vector<s16> want(straight.begin() + 1616 * 2, straight.end());
    want.resize(static_cast<size_t>(SPU_OUTPUT_RING_FRAMES) * 2, 0);
    EXPECT_EQ(kept, want);
    EXPECT_EQ(spu_output_overflows(), 1616u);
}

// CD-only batches fill the four capture buffers with the CD input's left and
// right samples and zeros for the silent voices 1 and 3, across the buffers'
// end from any position, on the baseline steps and on the wider ones, which
// also make the same output. The chunks take the wider steps across the end
// in a batch's middle and in its last eight frames, and a batch's last eight
// frames apart from the end.
TEST_F(SpuMix, CdOnlyBatchesFillTheCaptureBuffers) {
    constexpr u32 kFrames = 5000;
    std::vector<s16> cd(kFrames * 2);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 40503 + 17);
    std::vector<s16> outputs[2];
    for (bool wide : {true, false}) {
        spu_mix_allow_avx2_for_tests(wide);
        spu_init();
        spu_render();
        enable(0x8001);
        write(kCdVolL, 0x5000);
        write(kCdVolR, 0x7FFF);
        std::memset(spu_ram_ptr(), 0xAA, 0x1000);
        spu_cd_audio_push(cd.data(), kFrames);
        u32 at = 0;
        for (u32 chunk : {3u, 21u, 509u, 1000u, 13u, 2048u, 503u, 903u}) {
            const u32 cap = g_spu.p.capture_pos;
            run(chunk);
            for (u32 back = 1; back <= std::min(chunk, 512u); ++back) {  // a buffer holds the last 512
                const u32 k = chunk - back;
                const u32 off = (cap + 2 * k) & 0x3FF;
                ASSERT_EQ(get16(off), cd[(at + k) * 2]) << wide << " frame " << at + k;
                ASSERT_EQ(get16(0x400 + off), cd[(at + k) * 2 + 1]) << wide << " frame " << at + k;
                ASSERT_EQ(get16(0x800 + off), 0) << wide << " frame " << at + k;
                ASSERT_EQ(get16(0xC00 + off), 0) << wide << " frame " << at + k;
            }
            at += chunk;
        }
        ASSERT_EQ(at, kFrames);
        outputs[wide].resize(kFrames * 2);
        ASSERT_EQ(spu_output_read(outputs[wide].data(), kFrames), kFrames);
    }
    spu_mix_allow_avx2_for_tests(true);
    EXPECT_EQ(outputs[true], outputs[false]);
}

TEST_F(SpuMix, ClosedGateDropsRenderedFrames) {
    enable();
    spu_set_output_gate([] { return 1; });
    run(10);
    EXPECT_EQ(spu_output_available(), 0);
    spu_set_output_gate(nullptr);
}

TEST_F(SpuMix, IrqOnBlockFetchRaisesOnceUntilAcknowledged) {
    put_ram(0x1000, flat_block(1, 3));  // loops on itself
    write(kIrqAddr, 0x1000 / 8);
    enable(0x8040);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    setup_voice(0, 0x1000);
    key_on(0);
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
    run(60);  // two more fetches of the same block
    EXPECT_EQ(irq_events(), 1u);
    write(kSpucnt, 0x8000);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    write(kSpucnt, 0x8040);
    run(28);
    EXPECT_EQ(irq_events(), 2u);
    std::vector<SpuEvent> ev(8);
    ev.resize(spu_events_copy(ev.data(), 8));
    for (const SpuEvent& e : ev)
        if (e.kind == EV_IRQ) {
            EXPECT_EQ(e.addr, 0x1000u);
            EXPECT_EQ(e.v, 0xFF);
        }
}

TEST_F(SpuMix, EnablingIrqChecksTransferPointerUnit) {
    enable(0x8040);  // IRQ address 0 and transfer pointer 0
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
    EXPECT_EQ(irq_events(), 1u);
}

TEST_F(SpuMix, TransferAddressEqualToIrqAddressFiresAtOnce) {
    write(kIrqAddr, 0x123);
    enable(0x8040);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    write(kTransferAddr, 0x123);
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
}

TEST_F(SpuMix, IrqOnDmaAndCaptureWrites) {
    enable(0x8000);
    write(kTransferAddr, 0x2000 / 8);
    write(kIrqAddr, 0x2008 / 8);
    write(kSpucnt, 0x8040);
    spu_dma_write(1);
    spu_dma_write(2);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    spu_dma_write(3);  // bytes 0x2008..0x200B
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);

    write(kSpucnt, 0x8000);
    write(kIrqAddr, 0x408 / 8);  // CD right capture at p + 0x400, p = 8
    write(kSpucnt, 0x8040);
    run(4);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
}

TEST_F(SpuMix, FifoAndDmaTransfersWrapAtEndOfRam) {
    write(kTransferAddr, 0x7FFF8 / 8);
    write(kFifo, 0x1234);
    EXPECT_EQ(get16(0x7FFF8), 0x1234);
    EXPECT_EQ(spu_dma_write(0xAABBCCDD), 0x7FFFEu);
    EXPECT_EQ(get16(0x7FFFA), static_cast<s16>(0xCCDD));
    EXPECT_EQ(spu_dma_write(0x11112222), 0x2u);  // passes the end: skipped, pointer wraps
    EXPECT_EQ(get16(0x7FFFE), 0);
    EXPECT_EQ(get16(0), 0);
    write(kTransferAddr, 0x7FFFA / 8 + 0);  // 0x7FFF8
    EXPECT_EQ(spu_dma_read(), 0xCCDD1234u);
    write(kTransferAddr, 0x7FFF8 / 8);
    spu_dma_read();
    EXPECT_EQ(spu_dma_read(), 0xAABBu);
}

TEST_F(SpuMix, StatusRegisterMirrorsControl) {
    write(kSpucnt, 0x803F);
    EXPECT_EQ(read(kSpustat), 0x3Fu | 0x80u);
    run(256);  // capture position 0x200: second half
    EXPECT_EQ(read(kSpustat) & 0x800, 0x800u);
    EXPECT_EQ(read(0x1F801DB8), 0u);
    write(kMainL, 0x1000);
    EXPECT_EQ(read(0x1F801DB8), 0x2000u);
}

// A small reverb set-up whose first step can be followed by hand: the CD
// left channel (10000) is the only input; one same-side and one other-side
// reflection, one comb tap, all-pass stages with zero volume.
void SpuMix::reverb_setup(u16 spucnt) {
    const u32 base = 0x38000;
    write(kReverbBase, base / 8);
    write(0x1F801DFC, 0x4000);  // vLIN
    write(0x1F801DC4, 0x4000);  // vIIR
    write(0x1F801DD4, 4);       // mLSAME: 32 bytes
    write(0x1F801DD6, 0x10);    // mRSAME
    write(0x1F801DE4, 0x20);    // mLDIFF
    write(0x1F801DE6, 0x30);    // mRDIFF
    write(0x1F801DC6, 0x4000);  // vCOMB1
    write(0x1F801DD8, 8);       // mLCOMB1: 64 bytes
    write(0x1F801DC0, 1);       // dAPF1
    write(0x1F801DC2, 1);       // dAPF2
    write(0x1F801DF4, 0x40);    // mLAPF1
    write(0x1F801DF8, 0x50);    // mLAPF2
    write(0x1F801D84, 0x7FFF);  // vLOUT
    put16(base + 64, 20000);
    put16(base + 0x1F8, 6000);
    put16(base + 0x278, 3000);
    write(kCdVolL, 0x7FFF);
    enable(spucnt);
    std::vector<s16> cd(8 * 2, 0);
    for (int i = 0; i < 8; ++i) cd[i * 2] = 10000;
    spu_cd_audio_push(cd.data(), 8);
}

TEST_F(SpuMix, ReverbStepIsBitExact) {
    reverb_setup(0x8085);  // enable, reverb writes, CD audio to reverb
    const auto out = render(2);
    const u32 base = 0x38000;
    EXPECT_EQ(out[0], (9999 * 0x7FFE) >> 15);  // reverb output still 0
    // Second sample: input 9999 -> L 4999; reflections write 2499; comb 10000;
    // all-pass 1 writes 10000 and yields 6000; all-pass 2 writes 6000 and
    // yields 3000; vLOUT gives 2999, averaged with 0 gives 1499.
    EXPECT_EQ(get16(base + 32), 2499);
    EXPECT_EQ(get16(base + 0x100), 2499);
    EXPECT_EQ(get16(base + 0x200), 10000);
    EXPECT_EQ(get16(base + 0x280), 6000);
    EXPECT_EQ(out[2], ((9999 + 1499) * 0x7FFE) >> 15);
    EXPECT_EQ(spu_detail::g_spu.p.reverb_pos, base + 2);
}

TEST_F(SpuMix, ReverbWithoutWriteEnableStillReadsBuffer) {
    reverb_setup(0x8005);
    const auto out = render(2);
    EXPECT_EQ(get16(0x38000 + 32), 0);
    EXPECT_EQ(get16(0x38000 + 0x200), 0);
    // All-pass 1 yields the stored 6000, all-pass 2 the stored 3000.
    EXPECT_EQ(out[2], ((9999 + 1499) * 0x7FFE) >> 15);
}

TEST_F(SpuMix, ReverbPositionWrapsAndTapsWrapToWorkArea) {
    write(kReverbBase, 0);
    spu_detail::g_spu.p.reverb_pos = 0x7FFFE;
    enable(0x8080);
    run(2);
    EXPECT_EQ(spu_detail::g_spu.p.reverb_pos, 0u);

    write(kReverbBase, 0x7FF00 / 8);  // work area 0x7FF00..0x7FFFF
    // Every other tap sits 128 bytes in; mLSAME, 256 bytes past the position,
    // wraps to the start of the work area (not to address 0).
    for (u32 a = 0x1F801DD6; a <= 0x1F801DFA; a += 2) write(a, 0x10);
    write(0x1F801DC0, 0);
    write(0x1F801DC2, 0);
    write(0x1F801DD4, 0x20);
    write(0x1F801DFC, 0x7FFF);
    write(0x1F801DC4, 0x7FFF);
    write(kCdVolL, 0x7FFF);
    write(kSpucnt, 0x8085);
    std::vector<s16> cd(4 * 2, 0);
    for (int i = 0; i < 4; ++i) cd[i * 2] = 8000;
    spu_cd_audio_push(cd.data(), 4);
    run(2);
    EXPECT_NE(get16(0x7FF00), 0);
    EXPECT_EQ(get16(0x00000), 0);
}

// The reverb's writes off and its output silent, the IRQ armed on the word a
// comb tap reads 0x800 bytes past the position: the batch must still step
// the reverb, whose steps come at half the sample rate, so the tap's read
// raises the IRQ on the second sample and not on the first.
TEST_F(SpuMix, ASilentReverbsTapReadStillRaisesTheArmedIrq) {
    write(kReverbBase, 0x38000 / 8);
    write(0x1F801DD8, 0x800 / 8);
    write(kIrqAddr, 0x38800 / 8);
    write(kTransferAddr, 0x1000 / 8);
    enable(0x8040);
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
}

TEST_F(SpuMix, ReverbTrafficRaisesIrq) {
    write(kReverbBase, 0x38000 / 8);
    write(kIrqAddr, 0x38000 / 8);
    write(kTransferAddr, 0x1000 / 8);
    enable(0x80C0);
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0u);  // first sample of the pair: no step
    run(1);
    EXPECT_EQ(read(kSpustat) & 0x40, 0x40u);
}

}  // namespace
