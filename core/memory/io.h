// I/O register dispatch: routes accesses in the physical window
// 0x1F801000-0x1F803FFF by width and direction to the device that owns the
// register. Keeps the memory control registers, RAM_SIZE, and the I_STAT
// acknowledge and I_MASK store.
#pragma once

#include "kelvane/types.h"

u32 mem_io_read32(u32 p);
u32 mem_io_read16(u32 p);
u32 mem_io_read8(u32 p);
// A read of `width` (1, 2 or 4) bytes at p, one of SIO0's registers
// 0x1F801040..0x1F80104F: mem_io_read8/16/32's steps for them (the bus's
// reads take them at once), which read the register at p (a byte the
// register of its word) and keep the events.
u32 mem_io_read_sio0(u32 p, u32 width);
void mem_io_write32(u32 p, u32 value);
void mem_io_write16(u32 p, u32 value);
void mem_io_write8(u32 p, u32 value);
// Width 2 -> 16-bit store, 4 -> 32-bit, anything else -> 8-bit.
void mem_io_write_sized(u32 p, u32 value, u32 width);

// The I_MASK store: new = old ^ ((value ^ old) & mask), bits 0-10 kept.
void irq_write_mask(u32 value, u32 mask, u8 width);
// The I_STAT acknowledge: I_STAT &= x | 0xFFFFF800.
void irq_acknowledge(u32 x);

u64 mem_io_access_count();
u64 irq_vblank_ack_count();

struct ImaskTraceRecord {
    u32 old_mask;
    u32 new_mask;
    u32 function;
    u32 store_pc;
    u8 width;
    u8 enabled;
    u8 disabled;
    u8 in_exception;
};
constexpr u32 MEM_IMASK_TRACE_SIZE = 4096;
u32 mem_imask_enable_count();
u32 mem_imask_disable_count();
const ImaskTraceRecord* mem_imask_trace(u32* index, u32* total);

// The device entry points the dispatch routes to. The machine's own are the
// default; tests install recording ones.
struct IoDevices {
    u32 (*sio_read)(u32 address);
    void (*sio_write)(u32 address, u32 value);
    s32 (*sio_ack_tick)(s32 cycles);
    void (*sio_note_imask)(u32 old_mask, u32 new_mask);
    u32 (*dma_read)(u32 address);
    void (*dma_write)(u32 address, u32 value, u32 mask);
    u32 (*timer_read)(u32 address);
    void (*timer_write)(u32 address, u32 value);
    u32 (*cdrom_read)(u32 address);
    void (*cdrom_write)(u32 address, u32 value);
    u32 (*spu_read)(u32 address);
    void (*spu_write)(u32 address, u32 value);
    u32 (*gpu_read_status)();
    u32 (*gpu_read_data)();
    void (*gpu_write_gp0)(u32 word);
    void (*gpu_write_gp1)(u32 word);
    void (*gpu_set_gp0_source)(u32 address);
    u32 (*mdec_read)(u32 address);
    void (*mdec_write)(u32 address, u32 value);
};
const IoDevices& mem_io_machine_devices();
// Null restores the machine's own devices.
void mem_io_set_devices(const IoDevices* devices);

// Clears the memory control registers, RAM_SIZE, I_STAT and I_MASK, the
// counters and the I_MASK trace.
void mem_io_reset();
