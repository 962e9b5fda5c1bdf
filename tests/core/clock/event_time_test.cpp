// The scheduler reuses the earliest device event it computed last while no
// device state moved. Whatever moves it (register writes, FIFO reads, host-side
// setters) must make the next deadline the one a fresh scan of the devices
// gives; reads that move nothing keep the deadline on the next event.
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/memory/access_counts.h"
#include "core/memory/io.h"
#include "core/test_machine.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "input/sio_state.h"
#include "media/cdrom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

GuestClock& c = guest_clock;

constexpr u32 kT0Mode = 0x1F801104u, kT0Target = 0x1F801108u;
constexpr u32 kCdIndex = 0x1F801800u, kCdResponse = 0x1F801801u, kCdFlags = 0x1F801803u;

// The deadline a scan of every device gives right now, without any reuse.
u64 fresh_deadline() {
    u32 d = 0xFFFFFFFFu;
    for (const ClockDevice& dev : clock_default_devices().device) d = std::min(d, dev.cycles_to_event(0xFFFFFFFFu));
    return c.cycles + std::clamp<u32>(d, 1, 0x4000);
}

class EventTime : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        timer_reset();
        dma_reset();
        cdrom_reset_all();
        vblank_power_on();
        clock_sync();
    }
    void TearDown() override {
        clock_set_audio_callback(nullptr);
        clock_set_video_standard(0);
    }
};

TEST_F(EventTime, PollsWritesAndFifoReadsKeepTheDeadlineOnTheNextEvent) {
    const u64 raised = timer_peek(0).irq_count;  // the count runs across tests
    mem_io_write32(kT0Target, 300);
    mem_io_write32(kT0Mode, 0x58);  // reset at target, interrupt at target, repeat
    mem_io_write8(kCdIndex, 1);
    for (u32 i = 0; i < 3000; ++i) {
        clock_add_batched(7 + i % 5);
        if (i % 50 == 49) {
            mem_io_write32(kT0Target, 100 + i % 400);  // moves the counter's event
            mem_io_write32(kT0Mode, 0x58);              // and restarts the count
            clock_sync();
        } else if (i % 97 == 96) {
            timer_write(kT0Target, 50 + i % 300);  // the same, not through the bus
            clock_sync();
        } else if (i % 31 == 30) {
            mem_io_read8(kCdResponse);
        } else {
            mem_io_read8(kCdFlags);  // the kernel driver's wait
        }
        ASSERT_EQ(c.deadline, fresh_deadline()) << "after step " << i << " at cycle " << c.cycles;
    }
    EXPECT_GT(timer_peek(0).irq_count - raised, 10u);
}

// A counter set through the bus to raise its line at a target, then cycles
// charged with no access at all: the run that raises the line comes at the
// target's cycle, not at the deadline the sync before the writes set (up to
// 0x4000 cycles on). At the system clock the count starts from the mode's
// write and reaches the target that many cycles later.
TEST_F(EventTime, ACounterWrittenThenLeftAloneRaisesItsLineAtTheTarget) {
    constexpr u32 kT1Mode = 0x1F801114u, kT1Target = 0x1F801118u, kLine = 1u << 5;
    for (u32 target : {100u, 5000u, 0x3FFFu}) {
        SCOPED_TRACE(target);
        clock_add_batched(17);
        clock_sync();
        irq_set_stat(0);
        mem_io_write32(kT1Target, target);
        const u64 start = c.cycles;
        mem_io_write32(kT1Mode, 0x58);  // reset at target, interrupt at target, repeat
        EXPECT_EQ(c.deadline, fresh_deadline()) << "the deadline after the write";
        u64 rose = 0;
        while (rose == 0 && c.cycles < start + 0x8000) {
            clock_add_batched(1);
            if (irq_stat() & kLine) rose = c.cycles;
        }
        EXPECT_EQ(rose, start + target);
        mem_io_write32(kT1Mode, 0);
    }
}

void audio_callback() {}

TEST_F(EventTime, HostSideSettersMoveTheDeadline) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"counter target written directly", [] {
             timer_write(kT0Mode, 0x58);
             timer_write(kT0Target, 40);
         }},
        {"VBlank progress set", [] { clock_set_vblank_progress(clock_vblank_cycles() - 25); }},
        {"video standard changed", [] { clock_set_video_standard(1); }},
        {"audio callback set with the SPU interrupt on", [] { clock_set_audio_callback(audio_callback); }},
        {"counters reset", [] { timer_reset(); }},
    };
    mem_io_write16(0x1F801DAAu, 1u << 6);  // SPU interrupt enable: sample events count
    for (const Case& k : cases) {
        clock_add_batched(3);
        clock_sync();
        k.change();
        clock_sync();
        EXPECT_EQ(c.deadline, fresh_deadline()) << k.name;
    }
}

// Syncs between events, with several devices counting towards theirs at once
// (a counter's target, the SPU's sample points, the frame): after each run
// short of the next event the deadline is the one a fresh scan gives, and the
// events still land, on their cycles.
TEST_F(EventTime, RunsShortOfTheNextEventLeaveTheDeadlineAFreshScanGives) {
    constexpr u32 kLine = 1u << 4;
    mem_io_write16(0x1F801DAAu, 1u << 6);  // SPU interrupt enable: sample events count
    clock_set_audio_callback(audio_callback);
    mem_io_write32(kT0Target, 5000);
    const u64 start = c.cycles;
    mem_io_write32(kT0Mode, 0x58);  // reset at target, interrupt at target, repeat
    irq_set_stat(0);
    const u64 raised = timer_peek(0).irq_count;  // the count runs across tests
    u32 x = 99;
    u64 rose = 0;
    for (u32 i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        clock_add_batched(1 + (x >> 16) % 300);
        clock_sync();
        ASSERT_EQ(c.deadline, fresh_deadline()) << "after step " << i << " at cycle " << c.cycles;
        if (rose == 0 && (irq_stat() & kLine)) rose = c.cycles;
    }
    // The first raise, seen at the first sync at or past the target's cycle.
    EXPECT_GE(rose, start + 5000);
    EXPECT_LT(rose, start + 5000 + 300);
    EXPECT_EQ(timer_peek(0).irq_count - raised, (c.cycles - start) / 5000);
}

// A SIO poll between events may leave the devices behind until the next run.
// The kernel's pad exchange, polled the way it polls, against the same run
// with every poll bringing the devices up to date first: every value read,
// every saved device state, every sample point and the scheduler's marks
// must come out the same, while most polls really leave the devices behind.
struct PadPollRun {
    std::vector<u32> reads;
    std::vector<u64> marks;  // the scheduler's after each poll
    std::vector<u8> state;
    std::vector<u64> samples;
    u32 polls_behind = 0;
    u32 writes_behind = 0;
};

std::vector<u64>* g_poll_samples = nullptr;
void record_poll_sample(u64 now, u32 periods) {
    g_poll_samples->push_back(now);
    g_poll_samples->push_back(periods);
}

template <class T>
void poll_append(std::vector<u8>& out, const T& v) {
    const u8* b = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

// How the run is sampled: by a sampler, or by a sample period set without
// one, whose sample point (set by the run) still bounds the deadline.
enum class Sampling { Sampler, PeriodOnly };

// The devices at power-on, the SIO port with the byte count it had when the
// first run began (the port keeps it across resets), and the sample points
// recorded into `samples`.
void start_run(std::vector<u64>& samples, Sampling sampling = Sampling::Sampler) {
    EXPECT_TRUE(reset_devices_for_pad_runs());
    g_poll_samples = &samples;
    clock_sampler = sampling == Sampling::Sampler ? record_poll_sample : nullptr;
    clock_sampler_period = 20000;  // further apart than the scheduler looks ahead
    clock_sync();
}

// Brings the devices up to date and appends the scheduler's marks, the
// interrupt lines, the VBlank state and the SIO, counters' and DMA sections;
// sampling stops.
void end_run(std::vector<u8>& state) {
    clock_sync();
    const u64 marks[] = {c.cycles, c.deadline, c.processed_to, c.periodic_due, c.hook_due_64k, c.hook_due_1m};
    for (u64 m : marks) poll_append(state, m);
    poll_append(state, irq_stat());
    poll_append(state, vblank_state_hash(0));
    std::vector<u8> section(sio_state_size());
    sio_state_save(section.data());
    state.insert(state.end(), section.begin(), section.end());
    section.assign(TIMER_STATE_SIZE, 0);
    timer_save_state(section.data());
    state.insert(state.end(), section.begin(), section.end());
    section.assign(dma_state_size(), 0);
    dma_save_state(section.data());
    state.insert(state.end(), section.begin(), section.end());
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    g_poll_samples = nullptr;
}

void expect_same_state(const std::vector<u8>& behind, const std::vector<u8>& caught_up, const char* sections) {
    ASSERT_EQ(behind.size(), caught_up.size());
    const auto diff = std::mismatch(behind.begin(), behind.end(), caught_up.begin());
    EXPECT_TRUE(diff.first == behind.end())
        << "first difference at byte " << (diff.first - behind.begin()) << " of " << sections;
}

// A run without sample points, the first pad port selected with transmit
// and its acknowledge interrupt on.
void start_pad_exchange() {
    static std::vector<u64> unused;
    start_run(unused);
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    mem_io_write16(0x1F80104Au, 0x1003);
}

// How the receive wait's polls are made: each one read by read, or with the
// reads after every third one stepped over as the idle skip steps a poll's
// iterations (its own sync, then whole iterations before the port's change).
enum class Waits { Read, Stepped };

// `devices`, when given, drive the scheduler in place of the machine's own.
PadPollRun poll_pads(bool catch_up_each_poll, Waits waits = Waits::Read, Sampling sampling = Sampling::Sampler,
                     const ClockDeviceSet* devices = nullptr) {
    constexpr u32 kSioData = 0x1F801040u, kSioStat = 0x1F801044u, kSioCtrl = 0x1F80104Au, kSioBaud = 0x1F80104Eu;
    constexpr u32 kSioMode = 0x1F801048u, kIStat = 0x1F801070u, kT1Mode = 0x1F801114u, kT1Target = 0x1F801118u;
    PadPollRun run;
    start_run(run.samples, sampling);
    if (devices) clock_set_devices(devices);
    // Up to four 9-cycle iterations of a poll of `address`, all before the
    // port's next change, stepped over after the skip's own sync.
    auto step_reads = [&](u32 address) {
        if (catch_up_each_poll) clock_sync();
        const bool behind = clock_sync_for_steady_access();
        u32 steady = sio_steady_read_cycles(address);
        const u32 lag = behind ? static_cast<u32>(c.cycles - c.processed_to) : 0;
        if (steady != 0xFFFFFFFFu) steady = steady > lag ? steady - lag : 0;
        const u32 n = std::min(4u, steady == 0 ? 0u : (steady - 1) / 9);
        if (n == 0) return;
        if (behind) clock_steady_reads_stepped(n);
        mem_io_counter += n;
        sio_count_skipped_reads(n);
        clock_add_batched(9 * n);
        run.marks.insert(run.marks.end(), {n, c.deadline});
    };
    mem_io_write32(kT1Target, 90);
    mem_io_write32(kT1Mode, 0x08);  // reaches its target every 90 cycles, no interrupt
    auto poll = [&](u32 address) {
        clock_add_batched(9);
        if (catch_up_each_poll) clock_sync();
        const u32 v = mem_io_read32(address);
        run.reads.push_back(v);
        run.marks.insert(run.marks.end(), {c.deadline, c.periodic_due, c.hook_due_64k, c.hook_due_1m});
        if (c.processed_to < c.cycles) ++run.polls_behind;
        return v;
    };
    // A store to the port or to I_STAT, 0, 3 or 6 cycles after the access
    // before it.
    u32 stores = 0;
    auto store = [&](u32 address, u32 value, u32 width) {
        clock_add_batched(stores++ % 3 * 3);
        if (catch_up_each_poll) clock_sync();
        mem_io_write_sized(address, value, width);
        run.marks.insert(run.marks.end(), {c.deadline, c.periodic_due});
        if (c.processed_to < c.cycles) ++run.writes_behind;
    };
    for (u32 frame = 0; frame < 12; ++frame) {
        // An interrupt every 700 cycles, or events further apart than the scheduler looks ahead.
        mem_io_write32(kT0Target, frame & 2 ? 50000 : 700);
        mem_io_write32(kT0Mode, 0x58);
        // Without a sampler nothing moves the sample point: one inside the frame's exchange.
        if (sampling == Sampling::PeriodOnly) c.periodic_due = c.cycles + 1500 + frame * 300;
        store(kSioMode, 0x000D, 2);
        store(kSioBaud, 0x0088, 2);
        store(kSioCtrl, 0x1003 | (frame & 1 ? 0x2000 : 0), 2);
        for (u32 i = 0; i < 5; ++i) {
            const u8 out = i == 0 ? 0x01 : i == 1 ? 0x42 : 0x00;
            for (u32 k = 0; k < 4 && !(mem_io_read32(kSioStat) & 1); ++k) clock_add_batched(9);
            store(kSioData, out, 1);
            for (u32 k = 0; k < 0x400 && !(poll(kSioStat) & 2); ++k)
                if (waits == Waits::Stepped && k % 3 == 2) step_reads(kSioStat);
            poll(kSioData);
            bool ack = false;
            for (u32 k = 0; k < 0x40 && !ack; ++k) ack = (poll(kSioStat) & 0x200) != 0;
            if (!ack) break;
            store(kIStat, ~0x80u, 4);
            store(kSioCtrl, poll(kSioCtrl) | 0x10, 2);
            run.reads.push_back(0xFFFFFFFFu);  // marks an acknowledged byte
        }
        store(kSioCtrl, 0, 2);
        clock_add_batched(20000 + frame * 777);
    }
    end_run(run.state);
    clock_set_devices(nullptr);
    return run;
}

// The port's stores while its byte engine is idle (selection, mode, baud,
// the acknowledge, deselection) and the acknowledges in I_STAT may leave the
// devices behind too, against stores brought up to date first.
// Also with some of the receive wait's reads stepped over as the idle skip
// steps them: the stepped reads count as served by the devices' kept answer,
// and the polls still end as polls brought up to date before every read and
// every step.
// And with a sample period but no sampler: the sample point still bounds
// the deadline of a poll left behind.
// Each also ends as the polls of a copy of the machine's device set, which
// the scheduler drives without any of its quick ways (the devices left
// behind, an event reached in one advance with the cycles before it, a run
// left at its last event).
TEST_F(EventTime, PadPollsThatLeaveTheDevicesBehindEndAsPollsThatCatchUp) {
    static const ClockDeviceSet plain_devices = clock_default_devices();
    const struct {
        const char* name;
        Waits waits;
        Sampling sampling;
    } runs[] = {
        {"read by read", Waits::Read, Sampling::Sampler},
        {"with steps", Waits::Stepped, Sampling::Sampler},
        {"a sample period without a sampler", Waits::Read, Sampling::PeriodOnly},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        const PadPollRun caught_up = poll_pads(true, r.waits, r.sampling);
        const PadPollRun behind = poll_pads(false, r.waits, r.sampling);
        EXPECT_EQ(caught_up.polls_behind, 0u);
        EXPECT_EQ(caught_up.writes_behind, 0u);
        EXPECT_GT(behind.polls_behind, behind.reads.size() / 2) << "the polls should mostly leave the devices behind";
        EXPECT_GT(behind.writes_behind, 100u) << "the idle port's stores should leave the devices behind";
        EXPECT_GT(std::count(caught_up.reads.begin(), caught_up.reads.end(), 0xFFFFFFFFu), 40) << "bytes acknowledged";
        EXPECT_EQ(behind.reads, caught_up.reads);
        EXPECT_EQ(behind.marks, caught_up.marks);
        EXPECT_EQ(behind.samples, caught_up.samples);
        expect_same_state(behind.state, caught_up.state, "the marks, counters, SIO, counters' and DMA sections");
        const PadPollRun plain = poll_pads(false, r.waits, r.sampling, &plain_devices);
        EXPECT_EQ(plain.polls_behind, 0u);
        EXPECT_EQ(behind.reads, plain.reads);
        EXPECT_EQ(behind.marks, plain.marks);
        EXPECT_EQ(behind.samples, plain.samples);
        expect_same_state(behind.state, plain.state, "the marks, counters, SIO, counters' and DMA sections");
    }
    EXPECT_NE(poll_pads(false, Waits::Stepped).reads, poll_pads(false).reads) << "reads were stepped over";
}

// A byte stored to the idle port's data register starts the exchange at
// the store's own cycle, whether the devices were brought up to date before
// it or left behind by the cycles charged since the last run, on the timed
// path and with the pad answered at the store (PSX_SIO_PAD_SYNC_RX=1). The
// port's register-level tests give the times from the store: on the timed
// path the answer after one byte's 1,088 cycles, the acknowledge and its
// interrupt 170 cycles after that; answered at the store, the answer at
// once and the acknowledge as on the timed path. Each is found by one-cycle
// steps, the devices brought up to date at each.
TEST_F(EventTime, PadDataStoresStartTheExchangeAtTheirOwnCycle) {
    constexpr u32 kSioData = 0x1F801040u, kSioCtrl = 0x1F80104Au, kIrqSio = 1u << 7;
    struct Restore {
        ~Restore() {
            unsetenv("PSX_SIO_PAD_SYNC_RX");
            env_cache_reset();
            sio_switch_cache_reset();
        }
    } restore;
    constexpr u64 kNever = ~0ull;
    struct Times {
        u64 rx = kNever, ack = kNever, irq = kNever;
        u8 byte = 0;
    };
    // The cycles from the store to the first at which each change shows.
    const auto watch = [](u64 store) {
        Times t;
        for (u64 now = store; now < store + 4000 && (t.ack == kNever || t.irq == kNever); ++now) {
            clock_sync();
            if (t.rx == kNever && (sio_stat_reg() & 0x0002)) {
                t.rx = now - store;
                t.byte = static_cast<u8>(sio_read_register(kSioData));
            }
            if (t.ack == kNever && (sio_stat_reg() & 0x0200)) t.ack = now - store;
            if (t.irq == kNever && (irq_stat() & kIrqSio)) t.irq = now - store;
            clock_add_batched(1);
        }
        return t;
    };
    const struct {
        const char* name;
        bool at_the_store;
        u64 rx;
    } paths[] = {{"the timed path", false, 1088}, {"answered at the store", true, 0}};
    for (const auto& path : paths) {
        for (u32 lag : {0u, 9u, 300u}) {
            SCOPED_TRACE(path.name);
            SCOPED_TRACE(lag);
            if (path.at_the_store)
                setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
            else
                unsetenv("PSX_SIO_PAD_SYNC_RX");
            start_pad_exchange();
            const u8 expected[] = {0xFF, 0x41};  // a digital pad's answers to 0x01 and 0x42
            const u8 sent[] = {0x01, 0x42};
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                clock_sync();
                irq_set_stat(0);
                clock_add_batched(lag);
                const u64 store = clock_now();
                mem_io_write8(kSioData, sent[i]);
                const Times t = watch(store);
                EXPECT_EQ(t.rx, path.rx);
                EXPECT_EQ(t.byte, expected[i]);
                EXPECT_EQ(t.ack, 1258u);
                EXPECT_EQ(t.irq, 1258u);
                mem_io_write16(kSioCtrl, 0x1013);  // the acknowledge
            }
            mem_io_write16(kSioCtrl, 0);
        }
    }
}

// A pad byte's end runs the port alone while the devices stay behind the
// store, and the other devices' answer it asked is kept for the port's next
// run only while none of them changes. A frame the host sets right after the
// byte's end, due before the acknowledge, and a charge that passes both: the
// run that follows raises the frame with the acknowledge, as a run of every
// device does.
TEST_F(EventTime, AFrameSetBetweenAPadBytesEndAndItsAcknowledgeIsRaisedWithIt) {
    constexpr u32 kSioData = 0x1F801040u, kSioStat = 0x1F801044u, kSioCtrl = 0x1F80104Au;
    constexpr u32 kIrqVblank = 1u << 0, kIrqSio = 1u << 7;
    start_pad_exchange();
    clock_sync();
    irq_set_stat(0);
    clock_add_batched(9);
    const u64 store = clock_now();
    mem_io_write8(kSioData, 0x01);
    u32 reads = 0;
    while (!(mem_io_read32(kSioStat) & 0x0002) && ++reads < 1000) clock_add_batched(9);
    ASSERT_LT(reads, 1000u) << "the byte ended";
    ASSERT_LE(c.processed_to, store) << "the byte's end left the devices behind the store";
    ASSERT_EQ(irq_stat(), 0u);
    // The frame 50 cycles on, the acknowledge 170 cycles after the byte's end.
    clock_set_vblank_progress(clock_vblank_cycles() - static_cast<u32>(clock_now() + 50 - c.processed_to));
    clock_add_batched(400);
    EXPECT_EQ(irq_stat() & (kIrqVblank | kIrqSio), kIrqVblank | kIrqSio);
    EXPECT_EQ(clock_vblank_raises(), 1u);
    mem_io_write16(kSioCtrl, 0);
}

// A byte written while another shifts waits in the port's buffer and starts
// at the first one's end. With the devices left behind, the first byte's end
// runs the port alone, so the second byte shifts while the port stands ahead
// of them: it still ends one byte's 1,088 cycles after the first, each end
// seen by the first status read at or after its cycle.
TEST_F(EventTime, ABufferedPadByteEndsOneByteTimeAfterTheFirstWithThePortAhead) {
    constexpr u32 kSioData = 0x1F801040u, kSioStat = 0x1F801044u, kSioCtrl = 0x1F80104Au;
    start_pad_exchange();
    clock_sync();
    const u64 store = clock_now();
    mem_io_write8(kSioData, 0x01);
    clock_add_batched(3);
    mem_io_write8(kSioData, 0x42);  // buffered behind the first
    const u64 second_store = clock_now();
    // The cycle of the first status read that sees a received byte.
    const auto received = [&] {
        for (u32 i = 0; i < 3000; ++i) {
            if (mem_io_read32(kSioStat) & 0x0002) return clock_now();
            clock_add_batched(1);
        }
        return u64{0};
    };
    const u64 first = received();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first - store, 1088u);
    EXPECT_LE(c.processed_to, second_store) << "the first byte's end left the devices behind";
    EXPECT_EQ(mem_io_read8(kSioData), 0xFFu);  // a digital pad's answer to 0x01
    const u64 second = received();
    ASSERT_NE(second, 0u);
    EXPECT_EQ(second - first, 1088u);
    EXPECT_EQ(mem_io_read8(kSioData), 0x41u);  // and to 0x42
    mem_io_write16(kSioCtrl, 0);
}

// A store to the port keeps the scheduler's answer only while it leaves the
// port's next event where it was. Stores made with the devices up to date,
// with a counter's event further off than the port's bytes: after each, the
// deadline is the one a fresh scan of the devices gives.
TEST_F(EventTime, PortStoresKeepTheDeadlineOnThePortsNextEvent) {
    constexpr u32 kSioData = 0x1F801040u, kSioCtrl = 0x1F80104Au, kSioMode = 0x1F801048u, kSioBaud = 0x1F80104Eu;
    std::vector<u64> unused;
    start_run(unused);
    clock_sampler = nullptr;
    clock_sampler_period = 0;
    mem_io_write32(kT0Target, 9000);
    mem_io_write32(kT0Mode, 0x58);
    const struct {
        const char* name;
        u32 address, value, width, gap;
    } stores[] = {
        {"mode, idle", kSioMode, 0x000D, 2, 5},
        {"baud, idle", kSioBaud, 0x0088, 2, 5},
        {"selection", kSioCtrl, 0x1003, 2, 5},
        {"a byte starts", kSioData, 0x01, 1, 5},
        {"the acknowledge bit while it shifts", kSioCtrl, 0x1013, 2, 100},
        {"a second byte buffered", kSioData, 0x42, 1, 100},
        {"baud while they shift", kSioBaud, 0x0088, 2, 100},
        {"transmit enable off: both cancelled", kSioCtrl, 0x1002, 2, 100},
        {"transmit enable on, idle", kSioCtrl, 0x1003, 2, 5},
        {"a byte starts", kSioData, 0x01, 1, 5},
        {"reset while it shifts", kSioCtrl, 0x0040, 2, 300},
        {"selection after the reset", kSioCtrl, 0x1003, 2, 5},
        {"a byte the pad acknowledges", kSioData, 0x01, 1, 5},
        {"deselection while the acknowledge is due", kSioCtrl, 0x0000, 2, 1100},
        {"selection, idle", kSioCtrl, 0x1003, 2, 5},
        {"a byte starts", kSioData, 0x01, 1, 5},
        {"the acknowledge bit once the acknowledge fired", kSioCtrl, 0x1013, 2, 1400},
        {"deselection, idle", kSioCtrl, 0x0000, 2, 5},
    };
    for (const auto& k : stores) {
        clock_add_batched(k.gap);
        clock_sync();
        mem_io_write_sized(k.address, k.value, k.width);
        EXPECT_EQ(c.deadline, fresh_deadline()) << k.name;
    }
}

// Words for the GPU's command port may leave the devices behind too. A game
// drawing by the port between the counters' interrupts, a SIO byte and an
// ending DMA block, against the same run brought up to date before every
// word: the marks after each word, the sample points, the GPU and every
// device's state come out the same, while most words leave the devices behind.
struct Gp0Run {
    std::vector<u64> marks;
    std::vector<u64> samples;
    std::vector<u8> state;
    u32 words_behind = 0;
};

Gp0Run draw_by_port(bool catch_up_each_word) {
    constexpr u32 kGp0 = 0x1F801810u, kGp1 = 0x1F801814u, kIStat = 0x1F801070u;
    constexpr u32 kSioCtrl = 0x1F80104Au, kSioBaud = 0x1F80104Eu, kSioMode = 0x1F801048u, kSioData = 0x1F801040u;
    constexpr u32 kDpcr = 0x1F8010F0u, kOtcMadr = 0x1F8010E0u, kOtcBcr = 0x1F8010E4u, kOtcChcr = 0x1F8010E8u;
    Gp0Run run;
    start_run(run.samples);
    gpu_reset(1);
    clock_set_vblank_progress(clock_vblank_cycles() - 9000);  // a frame ends inside the run
    mem_io_write32(kGp1, 0x03000000u);                          // display on
    mem_io_write32(kT0Target, 333);
    mem_io_write32(kT0Mode, 0x58);  // an interrupt every 333 cycles
    mem_io_write16(kSioMode, 0x000D);
    mem_io_write16(kSioBaud, 0x0088);
    mem_io_write16(kSioCtrl, 0x1003);
    mem_io_write8(kSioData, 0x01);  // a byte in flight
    mem_io_write32(kDpcr, 0x08000000u);
    mem_io_write32(kOtcMadr, 0x1000u);
    mem_io_write32(kOtcBcr, 64);
    mem_io_write32(kOtcChcr, 0x11000002u);  // an ordering-table clear whose completion is pending
    auto word = [&](u32 w) {
        if (catch_up_each_word) clock_sync();
        mem_io_write32(kGp0, w);
        run.marks.insert(run.marks.end(), {c.deadline, c.periodic_due, c.hook_due_64k, c.hook_due_1m});
        if (c.processed_to < c.cycles) ++run.words_behind;
    };
    for (u32 i = 0; i < 400; ++i) {
        clock_add_batched(5 + (i * 37) % 90);
        if (i % 4 == 0) {
            word(0x02000000u | (i * 0x010203u & 0xFFFFFFu));  // a filled rectangle
            word(((i % 32) << 16) | (i % 64));
            word(0x00040004u);
        } else if (i % 4 == 1) {
            word(0xE1000000u | (i & 0x7FFu));  // a draw mode
        } else {
            word(0x00000000u);
        }
        if (i % 50 == 49) mem_io_write32(kIStat, 0);
    }
    clock_add_batched(25000);
    end_run(run.state);
    poll_append(run.state, gpu_state_hash());
    return run;
}

TEST_F(EventTime, CommandPortWordsThatLeaveTheDevicesBehindEndAsWordsThatCatchUp) {
    const Gp0Run caught_up = draw_by_port(true);
    const Gp0Run behind = draw_by_port(false);
    EXPECT_EQ(caught_up.words_behind, 0u);
    EXPECT_GT(behind.words_behind, behind.marks.size() / 8) << "the words should mostly leave the devices behind";
    EXPECT_LT(behind.words_behind, behind.marks.size() / 4) << "events should fall between the words";
    EXPECT_EQ(behind.marks, caught_up.marks);
    EXPECT_EQ(behind.samples, caught_up.samples);
    expect_same_state(behind.state, caught_up.state, "the marks, counters, SIO, counters' and DMA sections and the GPU");
}

// A run due only for a sample point may leave the devices behind through the
// sample. Charges of a few cycles under a sampler every 50 cycles, with a
// counter's interrupt every 300 cycles, VBlank and the counter read now and
// then, against the same charges with runs counted (which makes every run
// catch the devices up): every sample, value read, deadline and interrupt
// line, and the saved device state at the end must come out the same, while
// most samples really find the devices behind.
struct SampledRun {
    std::vector<u64> samples;
    std::vector<u64> marks;
    std::vector<u8> state;
    u32 samples_behind = 0;
};

SampledRun* g_sampled = nullptr;
void record_sample_and_lag(u64 now, u32 periods) {
    g_sampled->samples.insert(g_sampled->samples.end(), {now, periods});
    if (c.processed_to < now) ++g_sampled->samples_behind;
}

SampledRun sample_charges(bool count_runs) {
    SampledRun run;
    std::vector<u64> unused;
    start_run(unused);
    g_sampled = &run;
    clock_sampler = record_sample_and_lag;
    clock_sampler_period = 50;
    clock_set_vblank_progress(clock_vblank_cycles() - 20000);
    irq_set_mask(0x7FF);
    mem_io_write32(kT0Target, 300);
    mem_io_write32(kT0Mode, 0x58);  // reset at target, interrupt at target, repeat
    c.probe_counting = count_runs ? 1 : 0;
    for (u32 i = 0; i < 4000; ++i) {
        clock_add_batched(3 + i % 23);
        if (i % 19 == 18) run.marks.push_back(mem_io_read32(0x1F801100u));
        if (i % 151 == 150) irq_set_stat(0);
        run.marks.insert(run.marks.end(), {c.cycles, c.deadline, c.periodic_due, irq_stat()});
    }
    c.probe_counting = 0;
    end_run(run.state);
    g_sampled = nullptr;
    return run;
}

TEST_F(EventTime, SamplePointsThatLeaveTheDevicesBehindEndAsRunsThatCatchUp) {
    const SampledRun caught_up = sample_charges(true);
    const SampledRun behind = sample_charges(false);
    EXPECT_EQ(caught_up.samples_behind, 0u);
    ASSERT_GT(behind.samples.size(), 1000u);
    EXPECT_GT(behind.samples_behind, behind.samples.size() / 4) << "most samples should leave the devices behind";
    EXPECT_EQ(behind.samples, caught_up.samples);
    EXPECT_EQ(behind.marks, caught_up.marks);
    expect_same_state(behind.state, caught_up.state, "the marks, counters, SIO, counters' and DMA sections");
    // The charges crossed the counter's interrupts and a VBlank.
    EXPECT_GT(clock_vblank_raises(), 0u);
}

// A run made to bring the devices up to the counter (the bus's sync before
// an access, a snapshot's) does so even when the counter has passed the
// sample point without a run, here by cycles charged while the devices step:
// the sample point's own run may leave them behind, these may not.
void ignore_sample(u64, u32) {}
TEST_F(EventTime, SyncsPastASamplePointBringTheDevicesUpToTheCounter) {
    for (const char* via : {"clock_sync", "clock_catch_up_events"}) {
        SCOPED_TRACE(via);
        std::vector<u64> unused;
        start_run(unused);
        clock_sampler = ignore_sample;
        clock_sampler_period = 50;
        clock_add_batched(10);
        clock_sync();
        const u64 due = c.periodic_due;
        c.in_events = 1;
        cpu_add_cycles(static_cast<u32>(due - c.cycles + 5));
        c.in_events = 0;
        ASSERT_GT(c.cycles, due);
        ASSERT_LT(c.processed_to, c.cycles);
        if (via[6] == 's')
            clock_sync();
        else
            clock_catch_up_events();
        EXPECT_EQ(c.processed_to, c.cycles);
        clock_sampler = nullptr;
        clock_sampler_period = 0;
    }
}

}  // namespace
