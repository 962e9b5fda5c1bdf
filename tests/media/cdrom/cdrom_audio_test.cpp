// CD audio: XA-ADPCM sectors made by our encoder and CD-DA tracks reach the
// CD-audio path at 44,100 Hz through the volume matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "kelvane/abi.h"
#include "media/cd_sector.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "media/cdrom/cdrom_test_support.h"
#include "media/cdrom/xa_encoder_support.h"

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/vblank.h"
#include "core/memory/io.h"
#include "input/sio.h"

using namespace cdrom_test;

namespace {

using Bytes = std::vector<u8>;

CdromStateInfo state() {
    CdromStateInfo i;
    cdrom_get_state(&i);
    return i;
}

s16 tone(double hz, double rate, double phase, size_t i) {
    return static_cast<s16>(std::lround(8000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + phase)));
}

constexpr u8 kXaSubmode = 0x64;  // real-time, audio, form 2

// ---------------------------------------------------------------------------
// XA-ADPCM

class CdromXa : public ::testing::Test {
protected:
    void SetUp() override {
        reset_world();
        record_audio();
    }
    void TearDown() override { cdrom_reset_all(); }

    // Stereo 37,800 Hz sectors of a 1 kHz tone (left sine, right cosine),
    // continuing from sector to sector.
    Bytes stereo_sector(XaEncoder& e, size_t first_frame, u8 channel) {
        std::vector<s16> s;
        for (size_t i = 0; i < 2016; ++i) {
            s.push_back(tone(1000, 37800, 0, first_frame + i));
            s.push_back(tone(1000, 37800, M_PI / 2, first_frame + i));
        }
        return xa_encode_sector(e, s, true);
    }

    // Reads sectors 1.. of the image with the given mode until `count` sectors went by.
    void play_xa(const std::string& bin, u8 mode, s32 last_lba) {
        cdrom_init(bin.c_str());
        command(0x0E, {mode});
        command(0x02, {0x00, 0x02, 0x01});
        command(0x06);
        ASSERT_TRUE(wait_sector(last_lba, 10'000'000));
    }

    // Largest difference between the output and the ideal tone resampled to 44,100 Hz.
    // The sector's output starts at a multiple of 2352 frames.
    static int max_error(const std::vector<s16>& out, size_t from, size_t to, size_t first_input_frame) {
        const size_t start = from - from % 2352;
        int worst = 0;
        for (size_t k = from; k < to; ++k) {
            const double t = static_cast<double>(k - start) * 37800.0 / 44100.0 + static_cast<double>(first_input_frame);
            const double l = 8000.0 * std::sin(2.0 * M_PI * 1000.0 * t / 37800.0);
            const double r = 8000.0 * std::sin(2.0 * M_PI * 1000.0 * t / 37800.0 + M_PI / 2);
            const int e = std::max(static_cast<int>(std::fabs(out[2 * k] - l)), static_cast<int>(std::fabs(out[2 * k + 1] - r)));
            worst = std::max(worst, e);
        }
        return worst;
    }
};

TEST_F(CdromXa, StereoStreamDecodesAcrossSectorsAndRestartsOnANewChannel) {
    XaEncoder stream0, stream1;
    std::vector<Bytes> sectors;
    sectors.push_back(mode2_sector(0, 0, 0, 0x08, 0, Bytes(2048, 0)));
    sectors.push_back(mode2_sector(1, 1, 0, kXaSubmode, 0x01, stereo_sector(stream0, 0, 0)));
    sectors.push_back(mode2_sector(2, 1, 0, kXaSubmode, 0x01, stereo_sector(stream0, 2016, 0)));
    sectors.push_back(mode2_sector(3, 1, 1, kXaSubmode, 0x01, stereo_sector(stream1, 0, 1)));
    play_xa(write_bin("xa_stereo.bin", sectors), 0xC0, 3);

    const std::vector<s16>& out = audio_frames();
    ASSERT_EQ(out.size(), 3u * 2352 * 2);
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    EXPECT_EQ(state().sector_size, 0);  // audio never reached the data FIFO
    // The second sector continues the first one's prediction history; the
    // third is a new stream that starts from silence, as its encoder did
    // (whose first sound unit, from silence, cannot follow the cosine closely).
    EXPECT_LT(max_error(out, 0, 2351, 0), 900);
    EXPECT_LT(max_error(out, 40, 2351, 0), 200);
    EXPECT_LT(max_error(out, 2352, 2352 + 2351, 2016), 200);
    EXPECT_LT(max_error(out, 2 * 2352 + 40, 2 * 2352 + 2351, 0), 200);
}

TEST_F(CdromXa, HistoryLossWouldShowAtTheSecondSector) {
    // The same stream with the second sector on another channel: its encoder
    // assumed the carried history, the decoder restarts it.
    XaEncoder stream0;
    std::vector<Bytes> sectors;
    sectors.push_back(mode2_sector(0, 0, 0, 0x08, 0, Bytes(2048, 0)));
    sectors.push_back(mode2_sector(1, 1, 0, kXaSubmode, 0x01, stereo_sector(stream0, 0, 0)));
    sectors.push_back(mode2_sector(2, 1, 1, kXaSubmode, 0x01, stereo_sector(stream0, 2016, 0)));
    play_xa(write_bin("xa_restart.bin", sectors), 0xC0, 2);
    ASSERT_EQ(audio_frames().size(), 2u * 2352 * 2);
    EXPECT_GT(max_error(audio_frames(), 2352, 2352 + 40, 2016), 1000);
}

TEST_F(CdromXa, OutputLengthsByRateAndChannels) {
    struct Case {
        const char* name;
        u8 coding;
        size_t frames;
    } cases[] = {{"stereo 37,800 Hz", 0x01, 2352},
                 {"mono 37,800 Hz", 0x00, 4704},
                 {"stereo 18,900 Hz", 0x05, 4704},
                 {"mono 18,900 Hz", 0x04, 9408}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio_frames().clear();
        XaEncoder e;
        std::vector<s16> samples(4032);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = tone(500, 18900, 0, i);
        std::vector<Bytes> sectors;
        sectors.push_back(mode2_sector(0, 0, 0, 0x08, 0, Bytes(2048, 0)));
        sectors.push_back(mode2_sector(1, 1, 0, kXaSubmode, c.coding, xa_encode_sector(e, samples, c.coding & 1)));
        play_xa(write_bin("xa_rate.bin", sectors), 0xC0, 1);
        EXPECT_EQ(audio_frames().size(), c.frames * 2);
    }
}

TEST_F(CdromXa, FilterAndUnsupportedCodings) {
    XaEncoder a, b;
    std::vector<Bytes> sectors;
    sectors.push_back(mode2_sector(0, 0, 0, 0x08, 0, Bytes(2048, 0)));
    sectors.push_back(mode2_sector(1, 1, 0, kXaSubmode, 0x01, stereo_sector(a, 0, 0)));
    sectors.push_back(mode2_sector(2, 1, 1, kXaSubmode, 0x01, stereo_sector(b, 0, 1)));
    sectors.push_back(mode2_sector(3, 1, 1, kXaSubmode, 0x11, stereo_sector(b, 0, 1)));  // 8-bit: never decoded
    const std::string bin = write_bin("xa_filter.bin", sectors);
    cdrom_init(bin.c_str());
    command(0x0D, {0x01, 0x01});
    command(0x0E, {0xC8});
    command(0x02, {0x00, 0x02, 0x01});
    command(0x06);
    ASSERT_TRUE(wait_sector(3, 10'000'000));
    EXPECT_EQ(audio_frames().size(), 2352u * 2);  // only channel 1's 4-bit sector
    const CdromSectorRecord* ring = nullptr;
    const u64 n = cdrom_get_sector_history(&ring);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(ring[0].xa_audio_delivered, 0);  // filtered out
    EXPECT_EQ(ring[0].data_delivered, 0);
    EXPECT_EQ(ring[1].xa_audio_delivered, 1);
    EXPECT_EQ(ring[2].xa_audio_delivered, 0);  // unsupported coding, filtered as data
    EXPECT_EQ(ring[2].data_delivered, 0);
}

// ---------------------------------------------------------------------------
// CD-DA

s16 ramp_left(u32 i) { return static_cast<s16>(static_cast<s32>(i % 20000) - 10000); }
s16 ramp_right(u32 i) { return static_cast<s16>(30000 - static_cast<s32>(i % 25000)); }

class CdromCdda : public ::testing::Test {
protected:
    // Track 1: two data sectors; track 2: 20 audio sectors from LBA 2;
    // track 3: 10 audio sectors from LBA 22; lead-out at 32.
    void SetUp() override {
        reset_world();
        record_audio();
        std::vector<Bytes> sectors;
        for (u32 lba = 0; lba < 2; ++lba) sectors.push_back(mode2_sector(lba, 0, 0, 0x08, 0, Bytes(2048, 0)));
        for (u32 k = 0; k < 30; ++k) sectors.push_back(audio_sector(ramp_left, ramp_right, k * 588));
        const std::string bin = write_bin("cdda.bin", sectors);
        const std::string file = bin.substr(bin.find_last_of('/') + 1);
        cue = write_text("cdda.cue",
                         "FILE \"" + file + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                         "  TRACK 02 AUDIO\n    INDEX 01 00:00:02\n  TRACK 03 AUDIO\n    INDEX 01 00:00:22\n");
        cdrom_init(cue.c_str());
    }
    void TearDown() override { cdrom_reset_all(); }

    void set_volumes(u8 ll, u8 lr, u8 rl, u8 rr) {
        write_reg(kDataPort, ll, 2);
        write_reg(kFlagPort, lr, 2);
        write_reg(kResponsePort, rr, 3);
        write_reg(kDataPort, rl, 3);
        write_reg(kFlagPort, 0x20, 3);
    }

    std::string cue;
};

TEST_F(CdromCdda, PlayRunsThroughTheTracksAndEndsWithInt4) {
    Response r = command(0x03, {0x02});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.bytes, Bytes{0x82});
    Response end = next(40ull * 451584);
    EXPECT_EQ(end.code, 4);
    EXPECT_EQ(end.bytes, Bytes{0x02});
    ASSERT_EQ(audio_frames().size(), 30u * 588 * 2);
    for (u32 i = 0; i < 30 * 588; i += 97) {
        EXPECT_EQ(audio_frames()[2 * i], ramp_left(i));
        EXPECT_EQ(audio_frames()[2 * i + 1], ramp_right(i));
    }
    EXPECT_EQ(command(0x01).bytes, Bytes{0x02});
}

// Play with its first response left unacknowledged, the machine's clock
// driving the drive while a guest charges cycles and polls the status port.
// Conservative stepping advances every device one cycle at a time; the
// ordinary scheduler must play each sector on the same cycle while the raised
// interrupt waits, in far fewer event runs.
struct Played {
    u64 sent;  // the Play command's cycle
    std::vector<u64> pushes;
    u64 runs;
    u32 stat;
    u8 flags;
};
std::vector<u64> g_push_cycles;

// With `acknowledge`, the guest takes each interrupt when its poll sees it.
Played play_unacknowledged(const std::string& cue, bool conservative, bool acknowledge = false) {
    reset_world();
    timer_reset();
    dma_reset();
    vblank_reset();
    cdrom_init(cue.c_str());
    g_push_cycles.clear();
    cdrom_set_audio_sink([](const s16*, s32) { g_push_cycles.push_back(clock_now()); });
    clock_set_conservative_events(conservative ? 1 : 0);
    guest_clock.probe_counting = 1;
    send(0x03, {0x02});
    const u64 sent = clock_now();
    for (u32 i = 0; clock_now() < 3ull * 451584; ++i) {
        clock_add_batched(7 + i % 5);
        if (i % 64 != 0) continue;
        mem_read8(kStatusPort);
        if (acknowledge && (mem_io_read32(0x1F801070u) & (1u << IRQ_CDROM)) != 0) {
            mem_io_write8(kStatusPort, 1);
            mem_io_write8(kFlagPort, 0x1F);
            mem_io_write32(0x1F801070u, ~(1u << IRQ_CDROM));
        }
    }
    clock_sync();
    Played p{sent, g_push_cycles, guest_clock.events_runs, irq_stat(), read_reg(kFlagPort, 1)};
    guest_clock.probe_counting = 0;
    clock_set_conservative_events(0);
    cdrom_set_audio_sink(nullptr);
    return p;
}

TEST_F(CdromCdda, SectorsPlayOnTheirCyclesWhileARaisedResponseWaits) {
    const Played want = play_unacknowledged(cue, true);
    const Played got = play_unacknowledged(cue, false);
    ASSERT_GE(want.pushes.size(), 2u);
    EXPECT_EQ(got.pushes, want.pushes);
    EXPECT_NE(want.stat & (1u << IRQ_CDROM), 0u);
    EXPECT_EQ(want.flags & 7, 3);  // still the first response
    EXPECT_EQ(got.stat, want.stat);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_LT(got.runs * 100, 3ull * 451584);
}

// With the response taken, the drive has nothing but its countdown: a
// sector every 451,584 cycles from the command, under both schedulers.
TEST_F(CdromCdda, SectorsPlayASectorTimeApartFromTheCommandOnceTheResponseIsTaken) {
    for (const bool conservative : {true, false}) {
        SCOPED_TRACE(conservative ? "one-cycle steps" : "the scheduler's slices");
        const Played p = play_unacknowledged(cue, conservative, true);
        ASSERT_GE(p.pushes.size(), 2u);
        for (size_t k = 0; k < p.pushes.size(); ++k) EXPECT_EQ(p.pushes[k], p.sent + (k + 1) * 451584) << k;
        EXPECT_EQ(p.flags & 7, 0);
    }
}

TEST_F(CdromCdda, AutoPauseStopsAtTheTrackEnd) {
    command(0x0E, {0x02});
    command(0x03, {0x02});
    EXPECT_EQ(next(40ull * 451584).code, 4);
    EXPECT_EQ(audio_frames().size(), 20u * 588 * 2);
}

TEST_F(CdromCdda, VolumeMatrix) {
    struct Case {
        const char* name;
        u8 ll, lr, rl, rr;
        s16 (*left)(s32 l, s32 r);
        s16 (*right)(s32 l, s32 r);
    } cases[] = {
        {"left to both", 0x80, 0x80, 0, 0, [](s32 l, s32) { return static_cast<s16>(l); },
         [](s32 l, s32) { return static_cast<s16>(l); }},
        {"right mixed into left, saturated", 0x80, 0, 0x80, 0x80,
         [](s32 l, s32 r) { return static_cast<s16>(std::clamp(l + r, -32768, 32767)); },
         [](s32, s32 r) { return static_cast<s16>(r); }},
        {"both halved", 0x40, 0, 0, 0x40, [](s32 l, s32) { return static_cast<s16>(l >> 1); },
         [](s32, s32 r) { return static_cast<s16>(r >> 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cdrom_init(cue.c_str());
        audio_frames().clear();
        set_volumes(c.ll, c.lr, c.rl, c.rr);
        command(0x03, {0x02});
        run_for(2 * 451584);
        ASSERT_GE(audio_frames().size(), 588u * 2);
        for (u32 i = 0; i < 588; ++i) {
            const s32 l = ramp_left(i), r = ramp_right(i);
            ASSERT_EQ(audio_frames()[2 * i], c.left(l, r)) << i;
            ASSERT_EQ(audio_frames()[2 * i + 1], c.right(l, r)) << i;
        }
    }
}

TEST_F(CdromCdda, ReportsEveryTenthFrameAbsoluteAndRelative) {
    command(0x0E, {0x04});
    command(0x03, {0x02});
    // LBA 10 is absolute frame 10 (relative to track 2's start at LBA 2),
    // LBA 20 absolute frame 20.
    Response rel = next(20ull * 451584);
    ASSERT_EQ(rel.code, 1);
    ASSERT_EQ(rel.bytes.size(), 8u);
    EXPECT_EQ((Bytes{rel.bytes.begin(), rel.bytes.begin() + 6}), (Bytes{0x82, 0x02, 0x01, 0x00, 0x80, 0x08}));
    s32 peak = 0;
    for (u32 i = 0; i < 588; ++i) peak = std::max(peak, std::abs(static_cast<s32>(ramp_left(8 * 588 + i))));
    EXPECT_EQ(rel.bytes[6] | rel.bytes[7] << 8, peak);
    Response abs = next(20ull * 451584);
    ASSERT_EQ(abs.code, 1);
    EXPECT_EQ((Bytes{abs.bytes.begin(), abs.bytes.begin() + 6}), (Bytes{0x82, 0x02, 0x01, 0x00, 0x02, 0x20}));
    // Left unacknowledged, no further report comes.
    ASSERT_TRUE(wait_irq(20ull * 451584));
    run_for(20ull * 451584);
    EXPECT_EQ(take().code, 1);
}

// GetlocP while a track plays: the track and index, the position inside the
// track (from its INDEX 01: track 2 at LBA 2, track 3 at LBA 22) and the
// absolute position (LBA + 150 frames), all in BCD. The reports (every tenth
// frame) pin where the play is when the command is sent: the report of a
// sector comes as the drive moves on to the next one.
TEST_F(CdromCdda, GetlocPWhilePlayingGivesThePositionInsideTheTrack) {
    const struct {
        const char* name;
        u8 track;
        int reports;  // reports waited for
        Bytes loc;
    } cases[] = {
        {"track 2 at LBA 11", 0x02, 1, {0x02, 0x01, 0x00, 0x00, 0x09, 0x00, 0x02, 0x11}},
        {"track 2 at LBA 21", 0x02, 2, {0x02, 0x01, 0x00, 0x00, 0x19, 0x00, 0x02, 0x21}},
        {"track 3 at LBA 31", 0x03, 1, {0x03, 0x01, 0x00, 0x00, 0x09, 0x00, 0x02, 0x31}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdrom_init(cue.c_str());
        command(0x0E, {0x04});
        command(0x03, {c.track});
        for (int r = 0; r < c.reports; ++r) ASSERT_EQ(next(20ull * 451584).code, 1);
        EXPECT_EQ(command(0x11).bytes, c.loc);
    }
}

TEST_F(CdromCdda, MuteSilencesPlayback) {
    command(0x0B);
    command(0x03, {0x02});
    run_for(3 * 451584);
    ASSERT_FALSE(audio_frames().empty());
    for (s16 v : audio_frames()) ASSERT_EQ(v, 0);
}

// The cycles at which the scheduler plays each sector while the guest polls
// the pad port every 97 cycles, bringing the devices up to date at each poll
// or not. A poll that left the drive behind across a sector's time would
// play that sector at the next run instead.
std::vector<u64> sector_cycles_under_polls(const std::string& cue, bool catch_up_each_poll) {
    reset_world();
    timer_reset();
    dma_reset();
    vblank_power_on();
    sio_init();
    cdrom_init(cue.c_str());
    g_push_cycles.clear();
    cdrom_set_audio_sink([](const s16*, s32) { g_push_cycles.push_back(clock_now()); });
    EXPECT_EQ(command(0x03, {0x02}).code, 3);
    clock_reset_after_load(nullptr);  // the scheduler takes over from the driver's loop
    const u64 end = cycle() + 3 * 451584;
    while (cycle() < end) {
        clock_add_batched(97);
        if (catch_up_each_poll) clock_sync();
        mem_io_read32(0x1F801044u);
    }
    clock_sync();
    return g_push_cycles;
}

TEST_F(CdromCdda, PadPollsThatLeaveTheDriveBehindPlayEachSectorWhenPollsThatCatchUpWould) {
    const std::vector<u64> caught_up = sector_cycles_under_polls(cue, true);
    const std::vector<u64> behind = sector_cycles_under_polls(cue, false);
    EXPECT_GE(caught_up.size(), 3u);
    EXPECT_EQ(behind, caught_up);
}

}  // namespace
