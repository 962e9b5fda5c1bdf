// Shared fixture of the GPU tests: the recording backend, a fresh GPU and the
// GP0/GP1 script runner.
#pragma once

#include "config/env_switch.h"
#include "death_style.h"
#include "feed.h"
#include "gpu/backend_recording.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/ws.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        death_style_.emplace("threadsafe");
        env_cache_reset();
        frame_counter = 0;
        render_use_backend(recording_backend_ops(true));
        gpu_module_reset();
        // The 48 MiB census ring costs every sanitizer leak scan; the census
        // test switches it on for itself.
        gpu_ws_census_enable(false);
        recording_backend_clear();
    }
    void TearDown() override {
        render_select_backend(RENDERER_SOFTWARE);
        death_style_.reset();
    }

    // Runs a script from a fresh GPU; the backend calls it caused.
    static std::string feed(const std::string& script, bool optional_slots = true) {
        const GpuFeedResult r = gpu_feed_run(script, optional_slots);
        EXPECT_TRUE(r.ok) << r.error;
        return r.log;
    }
    // Runs words on the current GPU without a reset.
    static void gp0(std::initializer_list<u32> words) {
        for (u32 w : words) gpu_write_gp0(w);
    }
    static std::string log_text() { return recording_backend_text(); }

private:
    // GPU tests that end the program run it again ("threadsafe").
    std::optional<ScopedDeathTestStyle> death_style_;
};
