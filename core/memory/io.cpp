#include "core/memory/io.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_lines.h"
#include "core/memory/access_counts.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/store_guards.h"
#include "core/memory/tty.h"
#include "diag/rings/dbg_hooks.h"
#include "framegen/render_pass.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "media/spu.h"

#include <cstring>
#include <type_traits>

extern "C" {
u64 mem_io_counter = 0;
u32 mem_io_last_read = 0;
u64 mem_io_poll_served = ~0ull;
}

namespace {

constexpr u32 kIStat = 0x1F801070;
constexpr u32 kIMask = 0x1F801074;
constexpr u32 kRamSize = 0x1F801060;
constexpr u32 kGpuData = 0x1F801810;
constexpr u32 kSioData = 0x1F801040;
constexpr u32 kGpuStatus = 0x1F801814;
constexpr u32 kImaskSio0Bit = 1u << IRQ_SIO0;
// The TTY's serial port on expansion region 2 (channel A of the DUART): the
// status register always reads "transmitter ready and empty", and every byte
// sent goes to the TTY line printer, so a kernel's bounded ready poll never
// waits and its output reaches the host.
constexpr u32 kDuartStatusA = 0x1F802021;
constexpr u32 kDuartTxA = 0x1F802023;
constexpr u32 kDuartTxReady = 0x0C;

// Zero at start (static storage) and after mem_io_reset.
struct IoState {
    u32 memctl[16];
    u32 ram_size;
    u64 vblank_acks;
    ImaskTraceRecord trace[MEM_IMASK_TRACE_SIZE];
    u32 trace_index;
    u32 trace_total;
    u32 enabled_count;
    u32 disabled_count;
};

IoState io;

const IoDevices kMachineDevices = {
    sio_read_register,  sio_write_register, sio_ack_tick,        sio_card_handoff_note_imask,
    dma_read_register,  dma_write_register, timer_read,          timer_write,
    cdrom_read_register, cdrom_write_register, spu_read_register, spu_write_register,
    gpu_read_status,    gpu_read_data,      gpu_write_gp0,       gpu_write_gp1,
    gpu_set_gp0_source_addr, mdec_read,     mdec_write,
};

const IoDevices* dev = &kMachineDevices;

// Byte lanes: a halfword at p sits at shift (p & 2) * 8, a byte at (p & 3) * 8.
constexpr u32 half_shift(u32 p) { return (p & 2) * 8; }
constexpr u32 byte_shift(u32 p) { return (p & 3) * 8; }
constexpr u32 lane(u32 reg, u32 shift, u32 mask) { return (reg >> shift) & mask; }
constexpr u32 with_lane(u32 reg, u32 shift, u32 mask, u32 v) {
    return (reg & ~(mask << shift)) | ((v & mask) << shift);
}

u32& memctl(u32 p) { return io.memctl[((p - 0x1F801000u) & ~3u) >> 2]; }

bool render_pass_active() { return guest_clock.render_pass_active != 0; }

// Reads that leave every device's next event where it was, or whose device
// marks the change itself: SIO0, the DMA registers and the CD-ROM ports. The
// hot polls of the kernel's CD-ROM driver and of the pad reads are among them.
bool read_keeps_events(u32 p) {
    return (p >= 0x1F801040u && p < 0x1F801050u) || (p >= 0x1F801080u && p < 0x1F801100u) ||
           (p >= 0x1F801800u && p <= 0x1F801803u);
}

// SIO0's registers read values that change only at the port's own events
// or at writes (the kernel's pad and card polls read them).
bool sio_port(u32 p) { return (p & ~0x1Fu) == 0x1F801040u; }

// Every access: the render-pass read veto, the clock sync and the counter.
// The access itself may move a device's next event, so the scheduler asks
// the devices again at its next run.
bool begin_read(u32 p, u32 width) {
    if (render_pass_active() && !render_pass_device_read(p, width)) return false;
    if (sio_port(p))
        clock_sync_for_steady_access();
    else
        clock_sync();
    ++mem_io_counter;
    mem_io_last_read = p;
    if (!read_keeps_events(p)) clock_events_changed();
    return true;
}

// A write's own notes, after its sync: the access counted, and traced.
void note_write(u32 p, u32 value, u8 width) {
    ++mem_io_counter;
    mem_io_last_read = 0;
    dbg_mmio_trace_write(p, value, width);
}

// A word for the GPU's command port moves no device the scheduler drives,
// and the scheduler's queries read no GPU state but the DMA's list walk
// (which the port's sync does not leave behind), so such a write can leave
// the devices behind and keep the next event. So can an acknowledge in
// I_STAT: it moves only the interrupt controller's flags and the CPU's view
// of them, which no device's query or advance reads, and no device raises a
// flag in the cycles the devices stay behind. So can a write to SIO0 that
// finds its byte engine idle and cannot start it (sio_write_steady): the
// port stays as it was through those cycles, the write changes only the
// port, and sio_write_register marks a change of the port's next event.
void begin_write(u32 p, u32 value, u8 width) {
    if (p == kGpuData) {
        clock_sync_for_steady_access();
        if (dma_gpu_list_active()) clock_events_changed();
    } else if ((p & ~3u) == kIStat || (sio_port(p) && sio_write_steady(p))) {
        clock_sync_for_steady_access();
    } else {
        clock_sync();
        clock_events_changed();
    }
    note_write(p, value, width);
}

// A write may bring a device's next event earlier than the deadline the
// sync ahead of it set (a counter's new target or mode, a DMA channel's
// start, a drive command): the deadline is set anew, or a guest that then
// runs without an access would see that event only at the old deadline.
void end_write() { clock_reschedule_after_change(); }

// A byte for SIO0's data port that starts its idle engine (the kernel's pad
// and card exchanges) may leave the devices behind as well: the port has no
// event through the cycles they stay behind, the byte's countdown is made to
// start at the write as the port's next advance sees it, and the byte's end
// joins the deadline and the devices' answer. When the sync brings the
// devices up instead, these are begin_write's and end_write's steps.
void sio_data_store(u32 p, u32 v) {
    const bool behind = clock_sync_for_steady_access();
    if (!behind) clock_events_changed();
    note_write(p, v, 8);
    const u32 lag = static_cast<u32>(guest_clock.cycles - guest_clock.processed_to);
    if (behind && dev == &kMachineDevices) return clock_event_added_behind(sio_data_started_behind(v, lag));
    dev->sio_write(p, v);
    if (!behind) return end_write();
    sio_engine_started_behind(lag);
    clock_event_added_behind(sio_cycles_to_event(0xFFFFFFFFu));
}

// A store to SIO0's registers (SIO1's beside them take the same write) that
// the port finds steady (sio_write_steady), with the machine's port
// answering: begin_write's steady sync and notes, the port's write at `reg`
// and end_write, the steps the dispatch below would take for it.
bool sio_steady_store(u32 p, u32 reg, u32 v, u8 width) {
    if (!sio_port(p) || dev != &kMachineDevices || !sio_write_steady(p)) return false;
    clock_sync_for_steady_access();
    note_write(p, v, width);
    sio_write_steady_register(reg, v);
    end_write();
    return true;
}

// Touching I_STAT lets the SIO0 acknowledge countdown run first.
void sio_ack_before_istat() {
    if (!render_pass_active()) dev->sio_ack_tick(0);
}

u32 end_read(u32 p, u32 value, u32 mask, u8 width) {
    dbg_mmio_trace_read(p, value & mask, width);
    return value;
}

// The GP0 word's source: the port itself, or the packet address the shell's
// GPU routine holds in a0 when that routine of the SCPH-1001 shell stores it.
u32 gp0_source_address() {
    CpuContext* ctx = dbg_cpu_context();
    if (ctx && last_store_pc == 0x80050B1Cu && bios_selected_crc32() == BIOS_SCPH1001_CRC32) {
        u32 ram = 0, rom = 0;
        if (mem_peek32(0x80050B1Cu, &ram) && mem_peek32(0xBFC38B1Cu, &rom) && ram == rom)
            return mem_ot_address(ctx->gpr[4] - 4);
    }
    return kGpuData;
}

u32 read32(u32 p) {
    if (p <= 0x1F80103Cu) return memctl(p);
    if ((p & 0x1F803FE0u) == 0x1F801040u) return dev->sio_read(p);
    if (p == kIMask) return irq_mask();
    if (p == kIStat) {
        sio_ack_before_istat();
        return irq_stat();
    }
    if (p == kRamSize) return io.ram_size;
    if ((p & 0x1F803F80u) == 0x1F801080u) return dev->dma_read(p);
    if (p >= 0x1F801100u && p <= 0x1F80112Fu) return dev->timer_read(p);
    if ((p & 0x1F803FFCu) == 0x1F801800u) return dev->cdrom_read(p);
    if (p == kGpuStatus) return dev->gpu_read_status();
    if (p == kGpuData) return dev->gpu_read_data();
    if ((p & 0x1F803FFBu) == 0x1F801820u) return dev->mdec_read(p);
    if ((p & 0x1F803C00u) == 0x1F801C00u) return dev->spu_read(p);
    return 0;
}

u32 read16(u32 p) {
    const u32 s = half_shift(p);
    if (p <= 0x1F80103Fu) return lane(memctl(p), s, 0xFFFF);
    if ((p & 0x1F803FFCu) == kRamSize) return lane(io.ram_size, s, 0xFFFF);
    if (p <= 0x1F80105Fu) return dev->sio_read(p);
    if (p >= 0x1F801070u && p <= 0x1F801072u) {
        sio_ack_before_istat();
        return lane(irq_stat(), s, 0xFFFF);
    }
    if (p >= 0x1F801074u && p <= 0x1F801076u) return lane(irq_mask(), s, 0xFFFF);
    if (p >= 0x1F801100u && p <= 0x1F80112Fu) return dev->timer_read(p);
    if ((p & 0x1F803F80u) == 0x1F801080u) return dev->dma_read(p & 0x1F8010FCu) >> s;
    if ((p & 0x1F803FF8u) == 0x1F801820u) return dev->mdec_read(p & 0x1F801824u) >> s;
    if ((p & 0x1F803C00u) == 0x1F801C00u) return dev->spu_read(p);
    return 0;
}

u32 read8(u32 p) {
    const u32 s = byte_shift(p);
    if (p <= 0x1F80103Fu) return lane(memctl(p), s, 0xFF);
    if ((p & ~3u) == kRamSize) return lane(io.ram_size, s, 0xFF);
    if ((p & 0x1F803FF8u) == 0x1F801070u) {
        if (p <= 0x1F801073u) {
            sio_ack_before_istat();
            return lane(irq_stat(), s, 0xFF);
        }
        return lane(irq_mask(), s, 0xFF);
    }
    if (p <= 0x1F80104Fu) return dev->sio_read(p & ~3u);
    if ((p & 0x1F803F80u) == 0x1F801080u) return dev->dma_read(p & 0x1F8010FCu) >> s;
    if ((p & 0x1F803FF8u) == 0x1F801820u) return dev->mdec_read(p & 0x1F801824u) >> s;
    if ((p & ~3u) == 0x1F801800u) return dev->cdrom_read(p);
    if (p == kDuartStatusA) return kDuartTxReady;
    return 0;
}

}  // namespace

u32 mem_io_read32(u32 p) {
    if (!begin_read(p, 4)) return 0;
    return end_read(p, read32(p), 0xFFFFFFFFu, 32);
}

u32 mem_io_read16(u32 p) {
    if (!begin_read(p, 2)) return 0;
    return end_read(p, read16(p), 0xFFFF, 16);
}

u32 mem_io_read8(u32 p) {
    if (!begin_read(p, 1)) return 0;
    return end_read(p, read8(p), 0xFF, 8);
}

u32 mem_io_read_sio0(u32 p, u32 width) {
    if (render_pass_active() && !render_pass_device_read(p, width)) return 0;
    clock_sync_for_steady_access();
    ++mem_io_counter;
    mem_io_last_read = p;
    const u32 v = dev->sio_read(width == 1 ? p & ~3u : p);
    return end_read(p, v, width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1, static_cast<u8>(8 * width));
}

void mem_io_write32(u32 p, u32 v) {
    begin_write(p, v, 32);
    if (p <= 0x1F80103Cu) memctl(p) = v;
    else if ((p & ~0x1Fu) == 0x1F801040u) dev->sio_write(p, v);
    else if (p == kIMask) irq_write_mask(v, 0xFFFFFFFFu, 32);
    else if (p == kIStat) irq_acknowledge(v);
    else if (p == kRamSize) io.ram_size = v;
    else if ((p & ~0x7Fu) == 0x1F801080u) dev->dma_write(p, v, 0xFFFFFFFFu);
    else if (p >= 0x1F801100u && p <= 0x1F80112Fu) dev->timer_write(p, v);
    else if ((p & ~3u) == 0x1F801800u) dev->cdrom_write(p, v);
    else if (p == kGpuStatus) dev->gpu_write_gp1(v);
    else if (p == kGpuData) {
        dev->gpu_set_gp0_source(gp0_source_address());
        dev->gpu_write_gp0(v);
    } else if ((p & ~4u) == 0x1F801820u) dev->mdec_write(p, v);
    else if ((p & ~0x3FFu) == 0x1F801C00u) dev->spu_write(p, v);
    end_write();
}

void mem_io_write16(u32 p, u32 value) {
    const u32 v = value & 0xFFFF;
    if (sio_steady_store(p, p, v, 16)) return;
    const u32 s = half_shift(p);
    begin_write(p, v, 16);
    if ((p & ~0x3Fu) == 0x1F801000u) memctl(p) = with_lane(memctl(p), s, 0xFFFF, v);
    else if ((p & ~3u) == kRamSize) io.ram_size = with_lane(io.ram_size, s, 0xFFFF, v);
    else if ((p & ~0x1Fu) == 0x1F801040u) dev->sio_write(p, v);
    else if (p >= 0x1F801070u && p <= 0x1F801072u) irq_acknowledge((v << s) | ~(0xFFFFu << s));
    else if (p >= 0x1F801074u && p <= 0x1F801076u) irq_write_mask(v << s, 0xFFFFu << s, 16);
    else if (p >= 0x1F801100u && p <= 0x1F80112Fu) dev->timer_write(p, v);
    else if ((p & ~0x7Fu) == 0x1F801080u) dev->dma_write(p & 0x1F8010FCu, v << s, 0xFFFFu << s);
    else if ((p & ~7u) == 0x1F801820u) {
        const u32 q = p & 0x1F801824u;
        dev->mdec_write(q, with_lane(dev->mdec_read(q), s, 0xFFFF, v));
    } else if ((p & ~0x3FFu) == 0x1F801C00u) dev->spu_write(p, v);
    end_write();
}

void mem_io_write8(u32 p, u32 value) {
    const u32 v = value & 0xFF;
    if (p == kSioData && sio_data_starts_engine()) return sio_data_store(p, v);
    if (sio_steady_store(p, p & 0x1F80105Cu, v, 8)) return;
    const u32 s = byte_shift(p);
    begin_write(p, v, 8);
    if ((p & ~0x3Fu) == 0x1F801000u) memctl(p) = with_lane(memctl(p), s, 0xFF, v);
    else if ((p & ~3u) == kIMask) irq_write_mask(v << s, 0xFFu << s, 8);
    else if ((p & ~3u) == kIStat) irq_acknowledge((v << s) | ~(0xFFu << s));
    else if ((p & ~3u) == kRamSize) io.ram_size = with_lane(io.ram_size, s, 0xFF, v);
    else if ((p & ~0x1Fu) == 0x1F801040u) dev->sio_write(p & 0x1F80105Cu, v);
    else if ((p & ~0x7Fu) == 0x1F801080u) dev->dma_write(p & 0x1F8010FCu, v << s, 0xFFu << s);
    else if (p >= 0x1F801100u && p <= 0x1F80112Fu) {
        const u32 q = p & 0x1F80113Cu;
        dev->timer_write(q, with_lane(dev->timer_read(q), s, 0xFF, v));
    } else if ((p & ~7u) == 0x1F801820u) {
        const u32 q = p & 0x1F801824u;
        dev->mdec_write(q, with_lane(dev->mdec_read(q), s, 0xFF, v));
    } else if ((p & ~3u) == 0x1F801800u) dev->cdrom_write(p, v);
    else if (p == kDuartTxA) mem_tty_putc(static_cast<int>(v));
    end_write();
}

void mem_io_write_sized(u32 p, u32 value, u32 width) {
    if (width == 2) mem_io_write16(p, value);
    else if (width == 4) mem_io_write32(p, value);
    else mem_io_write8(p, value);
}

void irq_acknowledge(u32 x) {
    const u32 before = irq_stat();
    const u32 after = before & (x | 0xFFFFF800u);
    // irq_set_stat's attention test is irq_update_cause's first step, made
    // on the same lines (the count below reads none), and forcing the
    // attention a second time changes nothing: the store alone does.
    irq_lines.stat = after;
    if ((before & 1u) && !(after & 1u)) ++io.vblank_acks;
    irq_update_cause();
}

void irq_write_mask(u32 value, u32 mask, u8 width) {
    const u32 old = irq_mask();
    const u32 stored = (old ^ ((value ^ old) & mask)) & 0x7FFu;
    irq_set_mask(stored);
    const bool enabled = !(old & kImaskSio0Bit) && (stored & kImaskSio0Bit);
    const bool disabled = (old & kImaskSio0Bit) && !(stored & kImaskSio0Bit);
    io.trace[io.trace_index] = ImaskTraceRecord{old, stored, last_func_addr, last_store_pc, width,
                                                static_cast<u8>(enabled), static_cast<u8>(disabled),
                                                static_cast<u8>(cpu_in_exception())};
    io.enabled_count += enabled;
    io.disabled_count += disabled;
    io.trace_index = (io.trace_index + 1) % MEM_IMASK_TRACE_SIZE;
    ++io.trace_total;
    dev->sio_note_imask(old, stored);
    irq_update_cause();
}

u64 mem_io_access_count() { return mem_io_counter; }
u64 irq_vblank_ack_count() { return io.vblank_acks; }
u32 mem_imask_enable_count() { return io.enabled_count; }
u32 mem_imask_disable_count() { return io.disabled_count; }

const ImaskTraceRecord* mem_imask_trace(u32* index, u32* total) {
    if (index) *index = io.trace_index;
    if (total) *total = io.trace_total;
    return io.trace;
}

const IoDevices& mem_io_machine_devices() { return kMachineDevices; }
void mem_io_set_devices(const IoDevices* devices) { dev = devices ? devices : &kMachineDevices; }

void mem_io_reset() {
    static_assert(std::is_trivially_copyable_v<IoState>);
    std::memset(&io, 0, sizeof io);
    mem_io_counter = 0;
    mem_io_last_read = 0;
    mem_io_poll_served = ~0ull;
    irq_set_stat(0);
    irq_set_mask(0);
    irq_update_cause();
}
