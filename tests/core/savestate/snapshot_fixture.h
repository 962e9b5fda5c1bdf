// The snapshot tests' machine: power-on with a recognisable state in every
// memory the snapshot holds and in the registers.
#pragma once

#include "core/test_machine.h"
#include "snapshot_stream.h"

namespace snapshot_stream {

// A machine at power-on with a recognisable state in every memory and in
// the registers.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        render_select_backend(RENDERER_SOFTWARE);
        gpu_module_reset();
        spu_init();
        cdrom_reset_all();
        savestate_vram_mirror_invalidate();
        paint(1);
    }
    void TearDown() override { savestate_vram_mirror_release(); }

    // Fills RAM, scratchpad, VRAM, SPU RAM and the registers from a seed.
    void paint(u32 seed) {
        u32 x = seed * 2654435761u + 1;
        auto next = [&] { return x = x * 1664525u + 1013904223u; };
        for (u32 i = 0; i < mem_ram_size(); i += 4096) mem_ram_base()[i] = static_cast<u8>(next() >> 24);
        for (u32 i = 0; i < 1024; i += 16) mem_scratchpad_base()[i] = static_cast<u8>(next() >> 24);
        u16* v = gpu_vram();
        for (u32 i = 0; i < 1024 * 512; i += 97) v[i] = static_cast<u16>(next() >> 16);
        for (u32 i = 0; i < spu_ram_size(); i += 512) spu_ram_ptr()[i] = static_cast<u8>(next() >> 24);
        for (u32 r = 1; r < 32; ++r) cpu.ctx.gpr[r] = next();
        cpu.ctx.pc = 0x80010000u + (seed << 4);
        cpu.ctx.hi = next();
        cpu.ctx.lo = next();
        cpu.ctx.gte_data[30] = next();
        cpu.ctx.gte_data[31] = cpu_lzcr_of(cpu.ctx.gte_data[30]);  // as the GTE keeps them
    }

    TestCpu cpu;
};

}  // namespace snapshot_stream
