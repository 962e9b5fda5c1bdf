// A test harness for the SPU: a clock the test advances by hand, register
// helpers and a way to place ADPCM data in sound RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/spu.h"
#include "media/spu_internal.h"

namespace spu_test {

inline u64 g_cycle = 0;
inline u64 test_clock() { return g_cycle; }

constexpr u32 kBase = 0x1F801C00;
constexpr u32 kMainL = 0x1F801D80, kMainR = 0x1F801D82;
constexpr u32 kKonLo = 0x1F801D88, kKonHi = 0x1F801D8A, kKoffLo = 0x1F801D8C;
constexpr u32 kNonLo = 0x1F801D94, kEonLo = 0x1F801D98, kEndxLo = 0x1F801D9C;
constexpr u32 kReverbBase = 0x1F801DA2, kIrqAddr = 0x1F801DA4, kTransferAddr = 0x1F801DA6;
constexpr u32 kFifo = 0x1F801DA8, kSpucnt = 0x1F801DAA, kSpustat = 0x1F801DAE;
constexpr u32 kCdVolL = 0x1F801DB0, kCdVolR = 0x1F801DB2;

constexpr u32 voice_reg(u32 voice, u32 offset) { return kBase + voice * 16 + offset; }

class SpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        spu_set_clock_source(&test_clock);
        spu_set_output_gate(nullptr);
        g_cycle = 1000;  // any start; the first render takes it as the base
        spu_init();
        spu_render();
    }
    void TearDown() override { spu_set_clock_source(nullptr); }

    static void write(u32 address, u32 value) { spu_write_register(address, value); }
    static u32 read(u32 address) { return spu_read_register(address); }

    // Advances guest time by whole samples and renders them.
    static void run(u32 samples) {
        g_cycle += static_cast<u64>(samples) * SPU_CYCLES_PER_SAMPLE;
        spu_render();
    }

    // Renders `samples` and returns them (left, right interleaved).
    static std::vector<s16> render(u32 samples) {
        spu_output_clear();
        run(samples);
        std::vector<s16> out(static_cast<size_t>(samples) * 2);
        out.resize(static_cast<size_t>(spu_output_read(out.data(), samples)) * 2);
        return out;
    }

    static void put_ram(u32 address, const std::vector<u8>& bytes) {
        std::memcpy(spu_ram_ptr() + address, bytes.data(), bytes.size());
    }

    // SPU on, main volume at the fixed maximum.
    static void enable(u16 spucnt = 0x8000) {
        write(kSpucnt, spucnt);
        write(kMainL, 0x3FFF);
        write(kMainR, 0x3FFF);
    }

    // A voice at start address `address`, pitch 0x1000, full fixed volume and
    // an envelope that jumps to the top at once and stays there.
    static void setup_voice(u32 voice, u32 address, u16 pitch = 0x1000) {
        write(voice_reg(voice, 0x0), 0x3FFF);
        write(voice_reg(voice, 0x2), 0x3FFF);
        write(voice_reg(voice, 0x4), pitch);
        write(voice_reg(voice, 0x6), address / 8);
        write(voice_reg(voice, 0x8), 0x00FF);  // attack rate 0 (3 samples), decay shift 15, SL 15
        write(voice_reg(voice, 0xA), 0x1FC0);  // sustain rate 127 (hold), release rate 0
        write(voice_reg(voice, 0xE), address / 8);
    }

    static void key_on(u32 voice) {
        if (voice < 16)
            write(kKonLo, 1u << voice);
        else
            write(kKonHi, 1u << (voice - 16));
    }

    static SpuVoice& voice(u32 slot) { return spu_detail::g_spu.p.voices[slot]; }
};

// One 16-byte ADPCM block.
inline std::vector<u8> block(u8 header, u8 flags, std::initializer_list<u8> data = {}) {
    std::vector<u8> b(16, 0);
    b[0] = header;
    b[1] = flags;
    size_t i = 2;
    for (u8 d : data) b[i++] = d;
    return b;
}

// A block whose 28 samples all decode to nibble x 4096 (filter 0, shift 0).
inline std::vector<u8> flat_block(s8 nibble, u8 flags) {
    const u8 n = static_cast<u8>(nibble) & 0xF;
    std::vector<u8> b(16, static_cast<u8>(n | n << 4));
    b[0] = 0;
    b[1] = flags;
    return b;
}

}  // namespace spu_test
