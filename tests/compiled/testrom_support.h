// A machine with the compiled test ROM: memory reset, the ROM image loaded,
// the test ROM module selected, a fresh context and clock, and the service
// recorder, whose calls the tests compare as "name(args)" lines.
#pragma once

#include "kelvane/abi.h"
#include "compiled/service_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
extern const CompiledModule testrom_module;
// The compiled functions the tests call directly.
void func_BFC00000(CpuContext* ctx);
void func_BFC00084(CpuContext* ctx);
void func_BFC00394(CpuContext* ctx);
void func_BFC01000(CpuContext* ctx);
void func_BFC01010(CpuContext* ctx);
void func_BFC01020(CpuContext* ctx);
void func_BFC01040(CpuContext* ctx);
void func_BFC01060(CpuContext* ctx);
void func_BFC01070(CpuContext* ctx);
void func_BFC01080(CpuContext* ctx);
void func_BFC010C0(CpuContext* ctx);
void func_BFC010D0(CpuContext* ctx);
void func_BFC010E0(CpuContext* ctx);
void func_BFC010F0(CpuContext* ctx);
void func_BFC01100(CpuContext* ctx);
void func_BFC01120(CpuContext* ctx);
void func_BFC01140(CpuContext* ctx);
void func_BFC01150(CpuContext* ctx);
void func_BFC01160(CpuContext* ctx);
void func_BFC011A0(CpuContext* ctx);
void func_BFC01200(CpuContext* ctx);
void func_BFC01240(CpuContext* ctx);
void func_BFC01280(CpuContext* ctx);
void func_BFC012C0(CpuContext* ctx);
void func_BFC01300(CpuContext* ctx);
void func_BFC01400(CpuContext* ctx);
void func_BFC01580(CpuContext* ctx);
void func_BFC01600(CpuContext* ctx);
void func_00000800(CpuContext* ctx);
void func_00000840(CpuContext* ctx);
void func_00000980(CpuContext* ctx);
// The passes of the unit's quiet runs that load nothing (KV_QUIET_PROBE).
extern u64 testrom_quiet_passes;
}

constexpr u32 kRegT0 = 8, kRegT1 = 9, kRegT2 = 10, kRegT3 = 11, kRegT4 = 12, kRegA0 = 4, kRegA1 = 5, kRegA2 = 6,
              kRegV0 = 2, kRegV1 = 3, kRegSp = 29, kRegRa = 31;

class TestRom : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the kernel and shell sources from the ROM to their RAM windows,
    // as the boot code does.
    void copy_blobs();
    // The recorded calls as "name(0x..,..)" lines; names in `only` when given.
    std::vector<std::string> calls(const std::vector<std::string>& only = {}) const;
    // Makes the memory callbacks note write32/16/8 in the recorder.
    void record_writes();

    CpuContext ctx{};
};
