#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/interp/lockstep.h"
#include "core/memory/access_counts.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "core/memory/timing.h"
#include "core/test_machine.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "input/sio_state.h"
#include "media/cdrom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Devices that log every call and answer with a value derived from the address.
std::string g_log;

void note(const std::string& s) { g_log += (g_log.empty() ? "" : " ") + s; }
u32 answer(u32 a) { return 0xA0000000u | (a & 0xFFFF); }

const IoDevices kRecorder = {
    [](u32 a) { note(fmt::format("sio_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v) { note(fmt::format("sio_w({:X},{:X})", a, v)); },
    [](s32 n) { note(fmt::format("sio_ack({})", n)); return s32{0}; },
    [](u32 o, u32 n) { note(fmt::format("sio_imask({:X},{:X})", o, n)); },
    [](u32 a) { note(fmt::format("dma_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v, u32 m) { note(fmt::format("dma_w({:X},{:X},{:X})", a, v, m)); },
    [](u32 a) { note(fmt::format("tmr_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v) { note(fmt::format("tmr_w({:X},{:X})", a, v)); },
    [](u32 a) { note(fmt::format("cd_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v) { note(fmt::format("cd_w({:X},{:X})", a, v)); },
    [](u32 a) { note(fmt::format("spu_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v) { note(fmt::format("spu_w({:X},{:X})", a, v)); },
    [] { note("gpustat"); return 0x14802000u; },
    [] { note("gpuread"); return 0x12345678u; },
    [](u32 v) { note(fmt::format("gp0({:X})", v)); },
    [](u32 v) { note(fmt::format("gp1({:X})", v)); },
    [](u32 a) { note(fmt::format("gp0_src({:X})", a)); },
    [](u32 a) { note(fmt::format("mdec_r({:X})", a)); return answer(a); },
    [](u32 a, u32 v) { note(fmt::format("mdec_w({:X},{:X})", a, v)); },
};

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        mem_io_set_devices(&kRecorder);
        g_log.clear();
    }
    void TearDown() override { reset_machine(); }
};

struct ReadCase {
    const char* name;
    u32 width;
    u32 address;
    const char* calls;
    u32 result;
};

TEST_F(IoTest, ReadsRouteByWidth) {
    const ReadCase cases[] = {
        {"gpustat_word", 4, 0x1F801814, "gpustat", 0x14802000},
        {"gpustat_halfword_answers_nothing", 2, 0x1F801814, "", 0},
        {"gpuread_word", 4, 0x1F801810, "gpuread", 0x12345678},
        {"gpu_byte", 1, 0x1F801810, "", 0},
        {"cdrom_word", 4, 0x1F801801, "cd_r(1F801801)", 0xA0001801},
        {"cdrom_halfword", 2, 0x1F801800, "", 0},
        {"cdrom_byte", 1, 0x1F801803, "cd_r(1F801803)", 0xA0001803},
        {"sio_word", 4, 0x1F801044, "sio_r(1F801044)", 0xA0001044},
        {"sio_halfword", 2, 0x1F80104A, "sio_r(1F80104A)", 0xA000104A},
        {"sio_byte_unshifted", 1, 0x1F801041, "sio_r(1F801040)", 0xA0001040},
        {"sio1_byte_reads_zero", 1, 0x1F801050, "", 0},
        {"istat_word_ticks_sio", 4, 0x1F801070, "sio_ack(0)", 0},
        {"istat_byte_ticks_sio", 1, 0x1F801071, "sio_ack(0)", 0},
        {"imask_byte_does_not_tick", 1, 0x1F801075, "", 0},
        {"dma_word", 4, 0x1F8010F4, "dma_r(1F8010F4)", 0xA00010F4},
        {"dma_halfword_lane", 2, 0x1F8010F6, "dma_r(1F8010F4)", 0xA000},
        {"dma_byte_lane", 1, 0x1F8010F7, "dma_r(1F8010F4)", 0xA0},
        {"timer_word", 4, 0x1F801124, "tmr_r(1F801124)", 0xA0001124},
        {"timer_halfword", 2, 0x1F801128, "tmr_r(1F801128)", 0xA0001128},
        {"timer_byte_reads_zero", 1, 0x1F801100, "", 0},
        {"mdec_status_word", 4, 0x1F801824, "mdec_r(1F801824)", 0xA0001824},
        {"mdec_halfword_lane", 2, 0x1F801826, "mdec_r(1F801824)", 0xA000},
        {"mdec_byte_lane", 1, 0x1F801825, "mdec_r(1F801824)", 0xA00018},
        {"spu_word", 4, 0x1F801DAA, "spu_r(1F801DAA)", 0xA0001DAA},
        {"spu_halfword", 2, 0x1F801C02, "spu_r(1F801C02)", 0xA0001C02},
        {"spu_byte_reads_zero", 1, 0x1F801C00, "", 0},
        {"expansion2_word", 4, 0x1F802020, "", 0},
        {"expansion2_halfword", 2, 0x1F802020, "", 0},
    };
    for (const ReadCase& c : cases) {
        g_log.clear();
        const u32 v = c.width == 4 ? mem_io_read32(c.address) : c.width == 2 ? mem_io_read16(c.address)
                                                                               : mem_io_read8(c.address);
        EXPECT_EQ(g_log, c.calls) << c.name;
        EXPECT_EQ(v, c.result) << c.name;
    }
}

struct WriteCase {
    const char* name;
    u32 width;
    u32 address;
    u32 value;
    const char* calls;
};

TEST_F(IoTest, WritesRouteByWidth) {
    const WriteCase cases[] = {
        {"gp0_word_with_port_source", 4, 0x1F801810, 0xE1000000, "gp0_src(1F801810) gp0(E1000000)"},
        {"gp1_word", 4, 0x1F801814, 0x03000000, "gp1(3000000)"},
        {"gpu_halfword_ignored", 2, 0x1F801814, 0x1234, ""},
        {"gpu_byte_ignored", 1, 0x1F801810, 0x12, ""},
        {"cdrom_word", 4, 0x1F801802, 0x1FF, "cd_w(1F801802,1FF)"},
        {"cdrom_halfword_ignored", 2, 0x1F801800, 1, ""},
        {"cdrom_byte", 1, 0x1F801801, 0x19, "cd_w(1F801801,19)"},
        {"sio_word", 4, 0x1F80104A, 0x1003, "sio_w(1F80104A,1003)"},
        {"sio_halfword", 2, 0x1F80104E, 0x88, "sio_w(1F80104E,88)"},
        {"sio_byte_rounds_down", 1, 0x1F801043, 0x01, "sio_w(1F801040,1)"},
        {"dma_word", 4, 0x1F8010A8, 0x01000401, "dma_w(1F8010A8,1000401,FFFFFFFF)"},
        {"dma_halfword_lane", 2, 0x1F8010A6, 0xABCD, "dma_w(1F8010A4,ABCD0000,FFFF0000)"},
        {"dma_byte_lane", 1, 0x1F8010F5, 0x7F, "dma_w(1F8010F4,7F00,FF00)"},
        {"timer_word", 4, 0x1F801104, 0x58, "tmr_w(1F801104,58)"},
        {"timer_halfword", 2, 0x1F801108, 0x1234, "tmr_w(1F801108,1234)"},
        {"timer_byte_read_modify_write", 1, 0x1F801105, 0x12, "tmr_r(1F801104) tmr_w(1F801104,A0001204)"},
        {"mdec_word", 4, 0x1F801820, 0x30000000, "mdec_w(1F801820,30000000)"},
        {"mdec_halfword_read_modify_write", 2, 0x1F801826, 0x8000, "mdec_r(1F801824) mdec_w(1F801824,80001824)"},
        {"mdec_byte_read_modify_write", 1, 0x1F801820, 0x55, "mdec_r(1F801820) mdec_w(1F801820,A0001855)"},
        {"spu_word", 4, 0x1F801C04, 0x1000, "spu_w(1F801C04,1000)"},
        {"spu_halfword", 2, 0x1F801DAA, 0xC000, "spu_w(1F801DAA,C000)"},
        {"spu_byte_ignored", 1, 0x1F801C00, 0x12, ""},
        {"expansion2_ignored", 4, 0x1F802041, 0xFF, ""},
    };
    for (const WriteCase& c : cases) {
        g_log.clear();
        mem_io_write_sized(c.address, c.value, c.width);
        EXPECT_EQ(g_log, c.calls) << c.name;
    }
}

TEST_F(IoTest, MemoryControlAndRamSizeStoreLanes) {
    mem_io_write32(0x1F801008, 0x13243F00);
    mem_io_write16(0x1F80100A, 0xBEEF);
    mem_io_write8(0x1F801009, 0x77);
    EXPECT_EQ(mem_io_read32(0x1F801008), 0xBEEF7700u);
    EXPECT_EQ(mem_io_read16(0x1F80100A), 0xBEEFu);
    EXPECT_EQ(mem_io_read8(0x1F80100B), 0xBEu);
    EXPECT_EQ(mem_io_read32(0x1F80103C), 0u);
    mem_io_write32(0x1F801060, 0x00000B88);
    mem_io_write8(0x1F801063, 0x01);
    EXPECT_EQ(mem_io_read32(0x1F801060), 0x01000B88u);
    EXPECT_EQ(mem_io_read16(0x1F801062), 0x0100u);
    EXPECT_EQ(mem_ram_size(), 0x200000u) << "RAM_SIZE does not resize RAM";
    EXPECT_EQ(g_log, "") << "these registers belong to the bus";
}

struct AckCase {
    const char* name;
    u32 width;
    u32 address;
    u32 value;
    u32 before;
    u32 after;
    u64 vblank_acks;
};

TEST_F(IoTest, IStatAcknowledgesByAnd) {
    const AckCase cases[] = {
        {"word_clears_vblank", 4, 0x1F801070, 0xFFFFFFFE, 0x805, 0x804, 1},
        {"word_all_ones_keeps", 4, 0x1F801070, 0xFFFFFFFF, 0x805, 0x805, 0},
        {"byte_to_bits_8_10", 1, 0x1F801071, 0x00, 0x7FF, 0x0FF, 0},
        {"byte_to_bits_0_7", 1, 0x1F801070, 0xF0, 0x7FF, 0x7F0, 1},
        {"halfword_low", 2, 0x1F801070, 0x0004, 0x7FF, 0x004, 1},
        {"halfword_high_keeps_low", 2, 0x1F801072, 0x0000, 0x7FF, 0x7FF, 0},
        {"bits_11_up_never_change", 4, 0x1F801070, 0, 0xFFFFF801, 0xFFFFF800, 1},
    };
    for (const AckCase& c : cases) {
        irq_set_stat(c.before);
        const u64 acks = irq_vblank_ack_count();
        mem_io_write_sized(c.address, c.value, c.width);
        EXPECT_EQ(irq_stat(), c.after) << c.name;
        EXPECT_EQ(irq_vblank_ack_count() - acks, c.vblank_acks) << c.name;
    }
}

struct MaskCase {
    const char* name;
    u32 width;
    u32 address;
    u32 value;
    u32 before;
    u32 after;
};

TEST_F(IoTest, IMaskStoresOnlyElevenBits) {
    const MaskCase cases[] = {
        {"word_all_ones", 4, 0x1F801074, 0xFFFFFFFF, 0, 0x7FF},
        {"halfword_upper_lane_is_not_stored", 2, 0x1F801076, 0xFFFF, 0x15, 0x15},
        {"halfword_low", 2, 0x1F801074, 0x0081, 0x7FF, 0x081},
        {"byte_second_lane", 1, 0x1F801075, 0x04, 0x0FF, 0x4FF},
        {"byte_first_lane", 1, 0x1F801074, 0x00, 0x4FF, 0x400},
    };
    for (const MaskCase& c : cases) {
        irq_set_mask(c.before);
        mem_io_write_sized(c.address, c.value, c.width);
        EXPECT_EQ(irq_mask(), c.after) << c.name;
        EXPECT_EQ(mem_io_read32(0x1F801074), c.after) << c.name;
    }
}

TEST_F(IoTest, IMaskTraceAndCauseFollowTheRegisters) {
    TestCpu cpu;
    last_store_pc = 0x80001000u;
    irq_raise(IRQ_SIO0, 0);
    EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE] & 0x400u, 0u) << "masked";
    mem_write16(0x1F801074, 0x80);
    EXPECT_NE(cpu.ctx.cop0[CPU_COP0_CAUSE] & 0x400u, 0u) << "enabled and pending";
    mem_write32(0x1F801070, ~(1u << IRQ_SIO0));
    EXPECT_EQ(cpu.ctx.cop0[CPU_COP0_CAUSE] & 0x400u, 0u) << "acknowledged";
    mem_write8(0x1F801074, 0);

    u32 index = 0, total = 0;
    const ImaskTraceRecord* trace = mem_imask_trace(&index, &total);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(trace[0].new_mask, 0x80u);
    EXPECT_EQ(trace[0].width, 16);
    EXPECT_EQ(trace[0].enabled, 1);
    EXPECT_EQ(trace[0].store_pc, 0x80001000u);
    EXPECT_EQ(trace[1].disabled, 1);
    EXPECT_EQ(trace[1].width, 8);
    EXPECT_EQ(mem_imask_enable_count(), 1u);
    EXPECT_EQ(mem_imask_disable_count(), 1u);
    EXPECT_NE(g_log.find("sio_imask(0,80)"), std::string::npos);
    last_store_pc = 0;
}

TEST_F(IoTest, EveryAccessFirstBringsTheDevicesToTheCurrentCycle) {
    guest_clock.call_depth = 1;  // a batch charged inside compiled code
    cpu_add_cycles(10);
    mem_io_read32(0x1F801074);
    EXPECT_EQ(guest_clock.pending, 0u);
    EXPECT_EQ(guest_clock.cycles, 10u);
    EXPECT_EQ(guest_clock.processed_to, 10u);
    cpu_add_cycles(5);
    mem_io_write8(0x1F802000, 0);
    EXPECT_EQ(guest_clock.processed_to, 15u) << "also for writes that no device takes";
}

// An acknowledge in I_STAT may leave the devices behind, never across an
// event: the frame that fell due before the write is raised first, and the
// write clears it.
TEST_F(IoTest, AnIStatAcknowledgeComesAfterTheFrameDueBeforeIt) {
    vblank_power_on();
    clock_set_vblank_progress(clock_vblank_cycles() - 10);
    clock_events_changed();
    clock_sync();
    guest_clock.cycles += 20;  // charged without a run: the frame fell 10 cycles ago
    irq_set_stat(0);
    const u64 acks = irq_vblank_ack_count();
    mem_io_write32(0x1F801070, ~1u);
    clock_sync();
    EXPECT_EQ(irq_stat() & 1u, 0u);
    EXPECT_EQ(irq_vblank_ack_count() - acks, 1u);
}

// What a read answered and left: the device calls, the value, the accesses
// counted and the last-read note.
struct Seen {
    std::string calls;
    u32 value;
    u64 counted;
    u32 last_read;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << fmt::format("{{\"{}\", {:X}, counted {}, last read {:X}}}", s.calls, s.value, s.counted, s.last_read);
}

// The bus takes SIO0's registers to the port without the I/O window's
// dispatch: in every segment that maps the window, a bus read and a timed
// load of each width must read what the window's own read reads, with the
// same device call, count and last-read note, and so must the addresses
// around the port (the memory control below, SIO1 above); kseg2 maps no
// port.
TEST_F(IoTest, BusReadsOfThePadPortReadAsTheWindowReads) {
    TestCpu cpu;
    const auto seen = [](auto&& read) {
        g_log.clear();
        mem_io_last_read = 0;
        const u64 before = mem_io_access_count();
        const u32 v = read();
        return Seen{g_log, v, mem_io_access_count() - before, mem_io_last_read};
    };
    for (u32 p = 0x1F80103Cu; p < 0x1F801058u; ++p)
        for (const u32 width : {1u, 2u, 4u}) {
            if (p % width != 0) continue;
            const Seen window = seen([&] {
                return width == 4 ? mem_io_read32(p) : width == 2 ? mem_io_read16(p) : mem_io_read8(p);
            });
            for (const u32 segment : {0x00000000u, 0x80000000u, 0xA0000000u, 0xC0000000u}) {
                const u32 a = segment | p;
                const std::string where = fmt::format("{:08X}, width {}", a, width);
                const Seen expected = segment == 0xC0000000u ? Seen{"", 0, 0, 0} : window;
                const Seen bus = seen([&] {
                    return width == 4 ? mem_read32(a) : width == 2 ? mem_read16(a) : mem_read8(a);
                });
                const Seen timed = seen([&] {
                    return width == 4   ? mem_load32_timed(&cpu.ctx, a, 8, 0)
                           : width == 2 ? mem_load16_timed(&cpu.ctx, a, 8, 0)
                                        : mem_load8_timed(&cpu.ctx, a, 8, 0);
                });
                EXPECT_EQ(bus, expected) << where;
                EXPECT_EQ(timed, expected) << where;
            }
        }
}

// A timed load of the port while a lockstep recording watches the bus is
// the bus's read: the recording takes each one, and the port still answers
// (the bus passes the device's answer on whole; the load's user masks it).
TEST_F(IoTest, TimedLoadsOfThePadPortReachARecordingHook) {
    TestCpu cpu;
    ASSERT_EQ(lockstep_record_begin(), 1);
    EXPECT_EQ(mem_load32_timed(&cpu.ctx, 0xBF801044u, 8, 0), answer(0x1F801044u));
    EXPECT_EQ(mem_load16_timed(&cpu.ctx, 0xBF80104Au, 8, 0), answer(0x1F80104Au));
    EXPECT_EQ(mem_load8_timed(&cpu.ctx, 0xBF801040u, 8, 0), answer(0x1F801040u));
    u32 ops = 0;
    lockstep_record_end(&ops, nullptr);
    EXPECT_EQ(ops, 3u);
    EXPECT_EQ(g_log, "sio_r(1F801044) sio_r(1F80104A) sio_r(1F801040)");
}

// What the stores of a run of pad exchanges left after each store: the
// clock's cycle, deadline and processed cycle, whether the scheduler keeps
// its answer, the access count, the interrupt lines and the port's saved
// state; and how many stores left the devices behind.
struct PortStores {
    std::vector<u64> marks;
    std::vector<u8> port;
    u32 behind = 0;
};

// Pad exchanges with the stores the kernel makes (mode, baud, selection,
// bytes, acknowledges in the port and in I_STAT, deselection) and a few
// it does not (word and byte stores to the control registers, SIO1's, a
// mode store while a byte shifts, a byte buffered behind another), 0,
// 3 or 7 cycles after the access before, with a counter's event 700 cycles
// apart in every other frame; through `devices`.
PortStores exchange_pads(const IoDevices* devices) {
    constexpr u32 kData = 0x1F801040u, kStat = 0x1F801044u, kMode = 0x1F801048u, kCtrl = 0x1F80104Au;
    constexpr u32 kBaud = 0x1F80104Eu, kIStat = 0x1F801070u, kSio1Ctrl = 0x1F80105Au;
    constexpr u32 kT0Mode = 0x1F801104u, kT0Target = 0x1F801108u;
    EXPECT_TRUE(reset_devices_for_pad_runs());
    mem_io_set_devices(devices);
    clock_sync();
    PortStores run;
    u32 n = 0;
    const auto store = [&](u32 address, u32 value, u32 width) {
        const u32 lags[] = {0, 3, 7};
        clock_add_batched(lags[n++ % 3]);
        mem_io_write_sized(address, value, width);
        const GuestClock& c = guest_clock;
        run.marks.insert(run.marks.end(), {c.cycles, c.deadline, c.processed_to, u64{clock_event_time_known},
                                           mem_io_access_count(), irq_stat()});
        std::vector<u8> port(sio_state_size());
        sio_state_save(port.data());
        run.port.insert(run.port.end(), port.begin(), port.end());
        if (c.processed_to < c.cycles) ++run.behind;
    };
    const auto wait_for = [](u32 bits, u32 polls) {
        for (u32 k = 0; k < polls; ++k) {
            if (mem_io_read32(kStat) & bits) return true;
            clock_add_batched(9);
        }
        return false;
    };
    for (u32 frame = 0; frame < 6; ++frame) {
        mem_io_write32(kT0Target, frame & 1 ? 700 : 50000);
        mem_io_write32(kT0Mode, 0x58);
        const u32 ctrl = 0x1003 | (frame & 2 ? 0x2000 : 0);
        store(kMode, 0x000D, 2);
        store(kBaud, 0x0088, frame & 1 ? 4 : 2);
        store(kCtrl, ctrl, 2);
        for (const u32 out : {0x01u, 0x42u, 0x00u, 0x00u, 0x00u}) {
            wait_for(1, 4);
            store(kData, out, 1);
            store(kMode, 0x000D, 2);  // while the byte shifts
            if (frame == 4 && out == 0x42) store(kData, 0x00, 1);  // buffered behind it
            wait_for(2, 0x400);
            mem_io_read8(kData);
            if (!wait_for(0x200, 0x40)) break;
            store(kIStat, ~0x80u, 4);
            store(kCtrl, ctrl | 0x10, frame & 1 ? 4 : 2);
        }
        store(kMode + 1, 0x0C, 1);
        store(kSio1Ctrl, 0x0003, 2);
        store(kCtrl, 0, 2);
        clock_add_batched(20000 + frame * 777);
        clock_sync();
    }
    mem_io_set_devices(nullptr);
    return run;
}

// The machine's own port takes the I/O window's stores by quick ways: a
// store the idle port takes without an event goes straight to the port's
// write, and a byte that starts the idle engine with the devices left
// behind starts it and gives its end in one call. A copy of the machine's
// device set takes the window's dispatch and the port's general write. The
// same exchanges through both must leave the same after every store, while
// many of the stores leave the devices behind.
TEST_F(IoTest, PortStoresTakeTheQuickWaysAsTheDispatchTakesThem) {
    const IoDevices copy = mem_io_machine_devices();
    const PortStores dispatched = exchange_pads(&copy);
    const PortStores quick = exchange_pads(nullptr);
    EXPECT_GT(dispatched.behind, 60u) << "stores that leave the devices behind";
    EXPECT_EQ(quick.behind, dispatched.behind);
    ASSERT_EQ(quick.marks.size(), dispatched.marks.size());
    for (size_t i = 0; i < quick.marks.size(); ++i)
        ASSERT_EQ(quick.marks[i], dispatched.marks[i]) << "store " << i / 6 << ", mark " << i % 6;
    ASSERT_EQ(quick.port.size(), dispatched.port.size());
    const auto diff = std::mismatch(quick.port.begin(), quick.port.end(), dispatched.port.begin());
    EXPECT_TRUE(diff.first == quick.port.end())
        << "the port differs after store " << (diff.first - quick.port.begin()) / sio_state_size();
}

TEST_F(IoTest, EveryAccessIsCounted) {
    const u64 before = mem_io_access_count();
    mem_io_read8(0x1F801800);
    mem_io_write16(0x1F802000, 0);
    mem_io_read32(0x1F801070);
    EXPECT_EQ(mem_io_access_count() - before, 3u);
}

}  // namespace
