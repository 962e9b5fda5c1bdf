// Shared set-up of the translation tests: a fresh translation state, a base
// folder with a "translations" folder, fresh guest RAM and a CPU context.
#pragma once

#include "core/memory/bus.h"
#include "shell/scoped_env.h"
#include "textures/xlate.h"
#include "textures/xlate_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

class XlateFixture : public ::testing::Test {
public:
    static constexpr u32 kSp = 0x801FFF00u;
    // The first slot is found by rounding the stack pointer down to 8 and going 2304 bytes lower,
    // here 0x801FF600. Tests compare replaced registers with it.
    static constexpr u32 kScratch = (kSp & ~7u) - 2304;

    void SetUp() override {
        // Settings from the shell that runs the tests would otherwise change the results.
        for (const char* name : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_LE", "PSX_XLATE_ALLOW_NUL"})
            env_.unset(name);
        xlate_static_init();
        mem_reset();
        // mkdtemp() writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/kelvane-xlate-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        std::filesystem::create_directories(base_ / "translations");
        ctx_ = CpuContext{};
        ctx_.gpr[29] = kSp;
    }
    void TearDown() override {
        xlate_static_init();
        // With an error code, a failed removal does not throw out of the tear-down.
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }

    void write_file(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a load reads it.
        std::ofstream(base_ / "translations" / name, std::ios::binary) << text;
    }
    // Loads with the configured language; the standard error it printed.
    std::string load(const char* language = "en") {
        ::testing::internal::CaptureStderr();
        xlate_load(base_.c_str(), language);
        return ::testing::internal::GetCapturedStderr();
    }

    // The mask drops the segment bits, so 0x80040000 becomes offset 0x40000. Callers must keep the
    // address and length inside RAM.
    static u8* ram(u32 addr) { return mem_ram_base() + (addr & 0x1FFFFFFFu); }
    static void put(u32 addr, const std::vector<u8>& bytes) {
        std::copy(bytes.begin(), bytes.end(), ram(addr));
    }
    static std::vector<u8> get(u32 addr, size_t n) { return std::vector<u8>(ram(addr), ram(addr) + n); }

    void dispatch(u32 pc = 0x80012340u) { xlate_on_dispatch(&ctx_, pc); }
    void dispatch_times(int n) {
        for (int i = 0; i < n; ++i) dispatch();
    }

    ScopedEnv env_;
    std::filesystem::path base_;
    CpuContext ctx_{};
};
