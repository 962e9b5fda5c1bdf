// SPU register window, sound-RAM transfers, key on/off and the sound-RAM IRQ.
#include <cstring>

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "media/spu_internal.h"
#include "platform/vmem.h"

namespace spu_detail {

// Holds the registers, voices, sound RAM, output ring and statistics that the SPU's source files
// share. It starts zeroed, so until spu_init runs there is no clock source and spu_now falls back
// on clock_now.
SpuCore g_spu{};

// Setting irq_flag disarms irq_armed, so further matches raise nothing until a SPUCNT write with
// bit 6 clear takes the flag down again. Units are 8 bytes: unit 0x200 is reported as byte address
// 0x1000.
void irq_hit(u32 unit) {
    g_spu.p.irq_flag = 1;
    const u32 address = (unit & 0xFFFF) << 3;
    irq_raise(IRQ_SPU, address);
    spu_event(EV_IRQ, 0xFF, address);
}

namespace {

u64 default_clock() { return clock_now(); }

// Bit b stands for voice first + b, and the loop ends once no set bits remain. A KON_HI value of
// 0x0003 with first = 16 keys on voices 16 and 17.
void key_on_mask(u32 mask, u32 first) {
    for (u32 b = 0; mask; ++b, mask >>= 1)
        if (mask & 1) key_on(first + b);
}

// Only a voice that is still active is released. It stays active and keeps its level, so the
// envelope falls from wherever it stood.
void key_off_mask(u32 mask, u32 first) {
    for (u32 b = 0; mask; ++b, mask >>= 1) {
        if (!(mask & 1)) continue;
        SpuVoice& v = g_spu.p.voices[first + b];
        if (!v.active) continue;
        v.phase = PHASE_RELEASE;
        v.adsr_counter = 0;
        spu_event(EV_KEYOFF, first + b, v.address);
    }
}

// A fixed volume takes effect at once, doubled: 0x3FFF gives level 0x7FFE. A sweep value leaves
// the level alone, so the sweep sets out from the present volume. The counter restarts in both
// cases.
void volume_written(SpuVolumeSweep& s, int side, u16 value) {
    if (!volreg::sweep(value)) s.level[side] = volreg::fixed(value);
    s.counter[side] = 0;
}

void write_voice_register(u32 voice, u32 reg, u16 value) {
    switch (reg) {
        case V_VOL_L: volume_written(g_spu.p.sweeps[voice], 0, value); break;
        case V_VOL_R: volume_written(g_spu.p.sweeps[voice], 1, value); break;
        // The mask aligns the address down to a 16-byte ADPCM block: 0x1001 * 8 = 0x8008 becomes
        // 0x8000.
        case V_REPEAT: g_spu.p.voices[voice].repeat_address = (static_cast<u32>(value) * 8) & 0x7FFF0; break;
        default: break;
    }
}

// Bits 0 to 5 mirror SPUCNT, bit 6 is the latched IRQ, bit 7 repeats SPUCNT bit 5 and bit 11
// follows bit 9 of capture_pos. With SPUCNT 0xC020, no IRQ and capture_pos 0 the result is 0x00A0.
u16 read_stat() {
    const SpuPersist& p = g_spu.p;
    const u16 cnt = p.regs[R_SPUCNT];
    return static_cast<u16>((cnt & 0x3F) | (p.irq_flag ? 0x40 : 0) | (((cnt >> 5) & 1) << 7) |
                            (((p.capture_pos >> 9) & 1) << 11));
}

}  // namespace

u64 spu_now() { return g_spu.clock ? g_spu.clock() : clock_now(); }

}  // namespace spu_detail

using namespace spu_detail;

// The gate and the clock belong to the host, so they are saved before g_spu is wiped and put back
// after. The sample bank, event ring and CD ring live outside g_spu and need their own resets.
void spu_init() {
    clock_events_changed();
    const SpuOutputGate gate = g_spu.gate;
    const SpuClockSource clock = g_spu.clock ? g_spu.clock : &default_clock;
    sample_bank_reset();
    vmem_zero(&g_spu, sizeof g_spu);
    g_spu.gate = gate;
    g_spu.clock = clock;
    spu_events_reset();
    cd_audio_reset();
    shadow_reset();
}

void spu_set_clock_source(SpuClockSource source) { g_spu.clock = source ? source : &default_clock; }

u32 spu_read_register(u32 address) {
    if (address < REG_BASE || address > 0x1F801E5F) return 0;
    // Renders up to now first, so levels, end flags and the IRQ flag are current when read.
    spu_render();
    const SpuPersist& p = g_spu.p;
    // This window has to be handled before reg_index, which would give 0x100 or more here, past
    // the 256 entries of regs. Each voice takes four bytes, left then right: 0x1F801E06 is voice
    // 1, right side.
    if (address >= 0x1F801E00) {
        const u32 voice = (address - 0x1F801E00) / 4;
        const int side = (address >> 1) & 1;
        return static_cast<u16>(current_volume(p.sweeps[voice], side, p.regs[voice * 8 + side]));
    }
    const u32 r = reg_index(address);
    if (r < SPU_HW_VOICES * 8) {
        const u32 voice = r / 8;
        switch (r % 8) {
            case V_VOL_L:
            case V_VOL_R: {
                const int side = static_cast<int>(r % 8);
                // In sweep mode the moving level is returned, otherwise the raw register as
                // written, not doubled.
                return volreg::sweep(p.regs[r]) ? static_cast<u16>(p.sweeps[voice].level[side]) : p.regs[r];
            }
            case V_LEVEL: return static_cast<u16>(p.voices[voice].level);
            default: return p.regs[r];
        }
    }
    switch (r) {
        case R_SPUSTAT: return read_stat();
        case R_CUR_MAIN_L: return static_cast<u16>(current_volume(p.main_sweep, 0, p.regs[R_MAIN_VOL_L]));
        case R_CUR_MAIN_R: return static_cast<u16>(current_volume(p.main_sweep, 1, p.regs[R_MAIN_VOL_R]));
        case R_MAIN_VOL_L:
        case R_MAIN_VOL_R: {
            const int side = static_cast<int>(r - R_MAIN_VOL_L);
            return volreg::sweep(p.regs[r]) ? static_cast<u16>(p.main_sweep.level[side]) : p.regs[r];
        }
        case R_ENDX_LO: return p.end_flags & 0xFFFF;
        case R_ENDX_HI: return (p.end_flags >> 16) & 0xFF;
        default: return p.regs[r];
    }
}

void spu_write_register(u32 address, u32 value32) {
    clock_events_changed();
    if (address < REG_BASE || address > 0x1F801DFF) return;
    // Samples up to this moment must be rendered with the old register values, so this comes
    // before the store.
    spu_render();
    audio_event_record(AUDIO_EV_REG, address, value32 & 0xFFFF);
    const u16 value = static_cast<u16>(value32);
    const u32 r = reg_index(address);
    SpuPersist& p = g_spu.p;
    // Stored before the switch because irq_check_unit reads both SPUCNT and the IRQ address from
    // regs.
    p.regs[r] = value;
    if (r < SPU_HW_VOICES * 8) {
        write_voice_register(r / 8, r % 8, value);
        return;
    }
    switch (r) {
        case R_MAIN_VOL_L: volume_written(p.main_sweep, 0, value); break;
        case R_MAIN_VOL_R: volume_written(p.main_sweep, 1, value); break;
        case R_KON_LO:
            p.last_kon = (p.last_kon & 0xFFFF0000) | value;
            key_on_mask(value, 0);
            break;
        case R_KON_HI:
            p.last_kon = (p.last_kon & 0xFFFF) | static_cast<u32>(value) << 16;
            key_on_mask(value & 0xFF, 16);
            break;
        case R_KOFF_LO:
            p.last_koff = (p.last_koff & 0xFFFF0000) | value;
            key_off_mask(value, 0);
            break;
        case R_KOFF_HI:
            p.last_koff = (p.last_koff & 0xFFFF) | static_cast<u32>(value) << 16;
            key_off_mask(value & 0xFF, 16);
            break;
        case R_REVERB_BASE: p.reverb_pos = static_cast<u32>(value) * 8; break;
        // A new IRQ address is compared at once with the unit the transfer pointer already stands
        // on.
        case R_IRQ_ADDR: irq_check_unit(p.transfer_ptr >> 3); break;
        case R_TRANSFER_ADDR:
            p.transfer_ptr = static_cast<u32>(value) * 8;
            irq_check_unit(value);
            break;
        case R_TRANSFER_FIFO:
            // The check uses the pointer before it advances, so the IRQ reports the unit being
            // written.
            irq_check_bytes(p.transfer_ptr, 2);
            if (p.transfer_ptr + 1 <= RAM_MASK) {
                g_spu.ram[p.transfer_ptr] = static_cast<u8>(value);
                g_spu.ram[p.transfer_ptr + 1] = static_cast<u8>(value >> 8);
            }
            // Wraps at the end of sound RAM: 0x7FFFE + 2 becomes 0.
            p.transfer_ptr = (p.transfer_ptr + 2) & RAM_MASK;
            break;
        case R_SPUCNT:
            // Clearing bit 6 acknowledges the IRQ. Setting it may raise one immediately if the
            // transfer pointer already stands on the IRQ address.
            if (!spucnt::irq_enable(value))
                p.irq_flag = 0;
            else
                irq_check_unit(p.transfer_ptr >> 3);
            break;
        default: break;
    }
}

u16 spu_control() { return g_spu.p.regs[R_SPUCNT]; }

// Stores the word low byte first, so 0x11223344 lands as 44 33 22 11. The IRQ check covers each
// unit touched: a pointer of 0x1006 spans units 0x200 and 0x201.
u32 spu_dma_write(u32 word) {
    spu_render();
    SpuPersist& p = g_spu.p;
    irq_check_bytes(p.transfer_ptr, 4);
    if (p.transfer_ptr + 3 <= RAM_MASK) {
        u8* dst = &g_spu.ram[p.transfer_ptr];
        dst[0] = static_cast<u8>(word);
        dst[1] = static_cast<u8>(word >> 8);
        dst[2] = static_cast<u8>(word >> 16);
        dst[3] = static_cast<u8>(word >> 24);
    }
    p.transfer_ptr = (p.transfer_ptr + 4) & RAM_MASK;
    return p.transfer_ptr;
}

// Mirrors spu_dma_write: same IRQ check, same byte order, and the same shared pointer moves on by
// four. A word that would run past the end of RAM reads as 0.
u32 spu_dma_read() {
    spu_render();
    SpuPersist& p = g_spu.p;
    irq_check_bytes(p.transfer_ptr, 4);
    u32 word = 0;
    if (p.transfer_ptr + 3 <= RAM_MASK) {
        const u8* src = &g_spu.ram[p.transfer_ptr];
        word = src[0] | src[1] << 8 | src[2] << 16 | static_cast<u32>(src[3]) << 24;
    }
    p.transfer_ptr = (p.transfer_ptr + 4) & RAM_MASK;
    return word;
}

u8* spu_ram_ptr() { return g_spu.ram; }
u32 spu_ram_size() { return SPU_RAM_SIZE; }
