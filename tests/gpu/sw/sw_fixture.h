// Fixture of the software rasterizer tests: a VRAM buffer of the test's own,
// attached to a freshly reset backend at scale 1 with no wide surface.
#pragma once

#include "gpu/sw_raster.h"
#include "gpu/vram_dirty.h"
#include "kelvane/types.h"

#include <gtest/gtest.h>

#include <vector>

class SwTest : public ::testing::Test {
protected:
    std::vector<u16> vram = std::vector<u16>(1024 * 512, 0);

    void SetUp() override {
        sw_set_exact_mode(0);
        sw_set_scale(1);
        sw_set_wide_surface(0, 0);
        sw_set_wide_window(0, 0, 0, 0);
        sw_set_backdrop_stretch(1, 0);
        sw_init(vram.data());
        sw_set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
        sw_set_vertex_w(0, 0, 0, 0);
        gpu_vram_dirty_set_tracking(0);
    }
    void TearDown() override {
        sw_set_scale(1);
        sw_set_wide_surface(0, 0);
        sw_init(nullptr);
    }

    u16& px(int x, int y) { return vram[static_cast<size_t>(y) * 1024 + x]; }
    // Pixel of the scaled copy.
    static u16 spx(int x, int y) {
        return sw_scaled_vram()[static_cast<size_t>(y) * 1024 * sw_get_scale() + x];
    }
    // Columns of row y that differ from `background`, as a bit string over [x0, x1).
    std::string row_mask(int y, int x0, int x1, u16 background = 0) {
        std::string s;
        for (int x = x0; x < x1; ++x) s += px(x, y) != background ? '#' : '.';
        return s;
    }
    int count_nonzero() {
        int n = 0;
        for (u16 p : vram) n += p != 0;
        return n;
    }
};

constexpr u16 rgb(int r, int g, int b) { return static_cast<u16>(r | g << 5 | b << 10); }
