/* A small BIOS module library for the loader and resolution tests, built by
 * gcc and by tcc in variants that each break one rule of the contract, and by
 * the scripted builder (with FIXTURE_CRC set to the CRC-32 of the image it
 * was asked to build).
 *
 * Its dispatch entry stores 0xB105 + pc in v0, its call entry stores the
 * return pc in v1; fixture_callbacks_seen reports the callback table that
 * init received. */
#include "kelvane/abi.h"

#ifndef FIXTURE_ABI
#define FIXTURE_ABI BIOS_MODULE_ABI
#endif
#ifndef FIXTURE_CRC
#define FIXTURE_CRC 0x12345678u
#endif
#ifdef FIXTURE_NULL_NAME
#define FIXTURE_NAME 0
#else
#define FIXTURE_NAME "FIXTURE"
#endif

static const OverlayHostTable* host;
static BiosModuleCallbacks seen;

static void fixture_dispatch(CpuContext* ctx, u32 pc) { ctx->gpr[2] = 0xB105u + pc; }
static void fixture_call(CpuContext* ctx, u32 pc, u32 return_pc) {
    (void)pc;
    ctx->gpr[3] = return_pc;
}

static const psx_bios_image fixture_image = {
    0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 524288, FIXTURE_CRC, 0, "", FIXTURE_NAME, 0};

static const KernelEntry fixture_kernel[1] = {{0x500, 0x500, 0x504}};

static const CompiledModule fixture_module = {
    &fixture_image, fixture_dispatch,
#ifdef FIXTURE_NO_CALL
    0,
#else
    fixture_call,
#endif
    fixture_kernel, 1, 0, 0};

u32 psx_bios_module_abi(void) { return FIXTURE_ABI; }
u32 psx_bios_module_codegen_hash(void) { return BIOS_MODULE_CODEGEN_HASH; }

int psx_bios_module_init(const OverlayHostTable* table, const BiosModuleCallbacks* callbacks) {
#ifdef FIXTURE_REFUSE
    (void)table;
    (void)callbacks;
    return 0;
#else
    if (!table || !callbacks || callbacks->struct_size != BIOS_MODULE_CALLBACKS_SIZE) return 0;
    host = table;
    seen = *callbacks;
    return 1;
#endif
}

#ifndef FIXTURE_NO_BACKEND
const CompiledModule* psx_bios_module_backend(void) { return &fixture_module; }
#endif

const BiosModuleCallbacks* fixture_callbacks_seen(void) { return &seen; }
const OverlayHostTable* fixture_host_seen(void) { return host; }
