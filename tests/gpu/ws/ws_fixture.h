// Shared fixture of the widescreen tests: the GPU fixture with a 320 x 240
// 15-bit display at VRAM x 0 and every widescreen record back at its start.
#pragma once

#include "../gpu_fixture.h"

#include "core/memory/bus.h"
#include "gpu/display.h"
#include "gpu/gpu_internal.h"
#include "gpu/mdec.h"
#include "gpu/ws.h"

class WsTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        reset_widescreen();
    }
    void TearDown() override {
        gpu_ws_module_reset();
        GpuTest::TearDown();
    }
    // Every widescreen record, guest RAM and the MDEC (the 2D-scene decision
    // counts a recent decode as a movie frame) back at their start, and the
    // display shown at VRAM x 0.
    static void reset_widescreen() {
        gpu_ws_module_reset();
        mdec_init();
        mem_reset();
        show_display(0);
    }
    // Display enabled, 320 wide (hres 1), 240 lines, starting at VRAM x.
    static void show_display(u32 x) {
        gpu_write_gp1(0x03000000);
        gpu_write_gp1(0x08000001);
        gpu_write_gp1(0x05000000 | x);
    }
    static void draw_area(u32 left, u32 top, u32 right, u32 bottom) {
        gp0({0xE3000000 | left | top << 10, 0xE4000000 | right | bottom << 10});
    }
    static void native_wide_169() { gpu_ws_set_display_aspect(16, 9, 0, 0, 2); }
    static void projection_169() { gpu_ws_set_display_aspect(16, 9, 0, 0, 1); }
    // Writes words into guest RAM at a (KSEG0 address).
    static void poke(u32 a, std::initializer_list<u32> words) {
        for (u32 w : words) {
            mem_write32(a, w);
            a += 4;
        }
    }
    // Feeds a GP0 command whose words come from guest address `src`.
    static void gp0_from(u32 src, std::initializer_list<u32> words) {
        gpu_set_gp0_source_addr(src);
        for (u32 w : words) {
            gpu_write_gp0(w);
            src += 4;
            gpu_set_gp0_source_addr(src);
        }
        gpu_set_gp0_source_addr(0xFFFFFFFFu);
    }
};
