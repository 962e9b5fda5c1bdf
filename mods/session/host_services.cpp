// Host services for plug-ins that add content: guest calls, guarded copies
// into RAM, SPU RAM and VRAM, replacement samples, guest memory of their own,
// and 16-bit texture banks that drawing packets name. Everything that changes
// the machine is refused while plug-in code runs for the player's own view.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/clock/dma.h"
#include "core/cpu/budget.h"
#include "core/cpu/run_loop.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/gpu.h"
#include "media/spu.h"
#include "modules/bios_backend.h"
#include "mods/host_packets.h"
#include "mods/mod_view.h"
#include "mods/plugin_api.h"

namespace {

constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;
constexpr u32 KSEG1_END = 0xBFFFFFFF;
constexpr size_t ALLOCATIONS_MAX = 16;
constexpr u32 ALLOCATION_MIN = 40;
constexpr u64 BANK_BYTES_MAX = 0x10000000;  // 256 MiB
// One slot for each value of an id's low 16 bits. Slot 0 stays unused, because 0 means that a
// packet names no bank.
constexpr u32 BANK_SLOTS = 0x10000;
constexpr u32 PACKET_BYTES = 36;
// The tag takes 4 bytes, the three weights 12 and the six coordinates 24.
constexpr u32 PARAM_BLOCK_BYTES = 40;
constexpr u32 PARAM_TAG = 0x48545031;  // "1PTH" in memory
constexpr u32 SPU_TRANSFER_ADDRESS = 0x1F801DA6;
constexpr u32 SPU_CONTROL = 0x1F801DAA;
constexpr u32 SPU_TRANSFER_MODE_MASK = 0x30;
constexpr u32 SPU_TRANSFER_DMA_WRITE = 0x20;
constexpr int REG_V0 = 2;
constexpr int REG_A0 = 4;
constexpr int REG_RA = 31;

// The address is kept in physical form, so a packet is recognised through whichever mirror the
// guest names it.
struct HostAllocation {
    u32 address;
    u32 length;
};

// Width and height mean something only while pixels is set. Registered pixels are not replaced
// until the services are reset, so lookups can hand out the raw pointer.
struct TextureBank {
    std::unique_ptr<u16[]> pixels;
    u32 width = 0;
    u32 height = 0;
};

struct HostServices {
    HostAllocation allocations[ALLOCATIONS_MAX] = {};
    size_t allocation_count = 0;
    std::unique_ptr<TextureBank[]> banks;  // BANK_SLOTS, made at the first registration
    u64 bank_bytes = 0;
    TextureBankProvider provider = nullptr;
    bool provider_running = false;
    bool enabled = false;
};

HostServices g;

bool refused() { return mod_own_view_only() != 0; }

// The guest range lies in RAM (below the current RAM size) or in the used
// part of a mod arena.
bool guest_range_ok(u32 address, u32 length) {
    if (address > KSEG1_END) return false;
    const u32 p = address & PHYSICAL_MASK;
    const u32 ram = mem_ram_size();
    // Subtracting from the RAM size avoids the wrap that p + length could suffer. With 0x200000
    // bytes of RAM and p at 0x1FFFF0, the longest accepted length is 16.
    if (p < ram) return length <= ram - p;
    return length == 0 || mem_ext_arena_contains(address, length) != 0 ||
           mem_high_arena_offset(p, length) >= 0;
}

// Finds the registered allocation that holds the whole range and is at least min_length long, or
// gives null. The offset is compared with the length first, so the subtraction after it cannot
// wrap.
const HostAllocation* allocation_holding(u32 address, u32 bytes, u32 min_length) {
    const u32 p = address & PHYSICAL_MASK;
    for (size_t i = 0; i < g.allocation_count; ++i) {
        const HostAllocation& a = g.allocations[i];
        if (a.length < min_length || p < a.address) continue;
        const u32 off = p - a.address;
        if (off <= a.length && bytes <= a.length - off) return &a;
    }
    return nullptr;
}

float word_float(u32 word) {
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
}

}  // namespace

// ---- Guest calls ------------------------------------------------------------------

u32 host_guest_call(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3) {
    if (refused() || !ctx) return 0;
    u32 gpr[32];
    std::memcpy(gpr, ctx->gpr, sizeof gpr);
    const u32 saved_pc = ctx->pc, hi = ctx->hi, lo = ctx->lo;
    ctx->gpr[REG_A0] = a0;
    ctx->gpr[REG_A0 + 1] = a1;
    ctx->gpr[REG_A0 + 2] = a2;
    ctx->gpr[REG_A0 + 3] = a3;
    ctx->gpr[REG_RA] = return_pc;
    cpu_set_host_call_depth(cpu_host_call_depth() + 1);
    bios_backend_call(ctx, pc, return_pc);
    // Has to be read before the saved registers are copied back over it.
    const u32 v0 = ctx->gpr[REG_V0];
    std::memcpy(ctx->gpr, gpr, sizeof gpr);
    ctx->pc = saved_pc;
    ctx->hi = hi;
    ctx->lo = lo;
    cpu_set_host_call_depth(cpu_host_call_depth() - 1);
    return v0;
}

// Adds a cycle budget to host_guest_call and also keeps the CPU timing state which that call does
// not save. Both outputs are cleared first, so a refused call reports no timeout and no cycles.
u32 host_guest_call_budget_ex(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3, u64 budget,
                              int* timed_out, u64* cycles_used) {
    if (timed_out) *timed_out = 0;
    if (cycles_used) *cycles_used = 0;
    if (refused() || !ctx) return 0;
    const u64 muldiv = ctx->muldiv_ready_cycle, gte = ctx->gte_ready_cycle;
    u8 absorb[sizeof ctx->load_absorb];
    std::memcpy(absorb, ctx->load_absorb, sizeof absorb);
    const u8 absorb_index = ctx->load_absorb_index, fudge = ctx->load_fudge, pending = ctx->load_pending_reg;
    const u32 pending_absorb = ctx->load_pending_absorb;
    ClockBudget saved{};
    // If no budget can be started, the call still runs, without a limit, and the two outputs stay
    // 0.
    const bool budgeted = clock_budget_begin_call(&saved, budget) != 0;
    const u32 v0 = host_guest_call(ctx, pc, return_pc, a0, a1, a2, a3);
    if (budgeted) {
        // The count is taken before the saved budget is put back.
        const u64 used = clock_budget_used();
        const bool within = clock_budget_restore(&saved) != 0;
        // The multiply, GTE and load-delay timing goes back only when the call stayed within its
        // budget. After a timeout it is left as the call left it.
        if (within) {
            ctx->muldiv_ready_cycle = muldiv;
            ctx->gte_ready_cycle = gte;
            std::memcpy(ctx->load_absorb, absorb, sizeof absorb);
            ctx->load_absorb_index = absorb_index;
            ctx->load_fudge = fudge;
            ctx->load_pending_reg = pending;
            ctx->load_pending_absorb = pending_absorb;
        }
        if (timed_out) *timed_out = within ? 0 : 1;
        if (cycles_used) *cycles_used = used;
    }
    return v0;
}

u32 host_guest_call_budget(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3, u64 budget,
                           int* timed_out) {
    return host_guest_call_budget_ex(ctx, pc, return_pc, a0, a1, a2, a3, budget, timed_out, nullptr);
}

// ---- RAM, SPU and VRAM ------------------------------------------------------------

int host_cd_dma_write(u32 address, const u8* data, u32 length, s32 sector) {
    if (refused()) return 0;
    return dma_host_block_write(address, data, length, sector);
}

// Copies host bytes into guest RAM, all or nothing as far as the range goes: a range that leaves
// RAM is refused before the first byte. A null source is accepted for length 0 only.
int host_ram_write(u32 address, const u8* data, u32 length) {
    if (refused() || (!data && length != 0) || address >= 0xC0000000u) return 0;
    const u32 p = address & PHYSICAL_MASK;
    const u32 ram = mem_ram_size();
    if (p >= ram || length > ram - p) return 0;
    u32 i = 0;
    // Single bytes lead up to a word boundary, whole words follow, and single bytes finish. An
    // address ending in 2 with length 7 is written as two bytes, one word and one byte.
    for (; i < length && ((address + i) & 3) != 0; ++i) mem_host_write8(address + i, data[i]);
    for (; length - i >= 4; i += 4) {
        u32 word;
        std::memcpy(&word, data + i, 4);
        mem_host_write32(address + i, word);
    }
    for (; i < length; ++i) mem_host_write8(address + i, data[i]);
    return 1;
}

int host_spu_register_sample(u32 sample, const u8* data, u32 length) {
    return refused() ? 0 : spu_register_sample(sample, data, length);
}
int host_spu_assign_sample(u32 voice, u32 sample) { return refused() ? 0 : spu_assign_sample(voice, sample); }
int host_spu_sample_play(u32 voice, u32 sample, const u16* params, u32 mode) {
    return refused() ? 0 : spu_sample_play(voice, sample, params, mode);
}
void host_spu_sample_stop(u32 voice_mask) {
    // The SPU has 24 voices, so higher mask bits are dropped.
    if (!refused()) spu_sample_stop(voice_mask & 0xFFFFFF);
}
int host_spu_sample_volume(u32 voice, s16 left, s16 right) {
    return refused() ? 0 : spu_sample_set_volume(voice, left, right);
}
// Not refused in own-view mode, because it only asks for state.
u32 host_spu_sample_active_mask() { return spu_sample_active_mask(); }

// Feeds guest words to SPU RAM through the transfer registers, as a DMA would. All arguments are
// checked before the first register write, so a refused upload leaves the SPU untouched.
int host_spu_upload(u32 spu_address, u32 guest_address, u32 bytes, int restore) {
    if (refused() || (guest_address & 3) != 0 || (spu_address & 7) != 0 || spu_address > 0x7FFFF ||
        (bytes & 3) != 0 || bytes > 0x80000 || !guest_range_ok(guest_address, bytes))
        return 0;
    // The register counts in units of 8 bytes, so SPU address 0x1000 is written as 0x200.
    spu_write_register(SPU_TRANSFER_ADDRESS, spu_address / 8);
    // The transfer mode bits are cleared here, so the restore step leaves the transfer stopped
    // instead of returning to an earlier mode.
    const u32 control = spu_read_register(SPU_CONTROL) & ~SPU_TRANSFER_MODE_MASK;
    spu_write_register(SPU_CONTROL, control | SPU_TRANSFER_DMA_WRITE);
    for (u32 i = 0; i < bytes; i += 4) spu_dma_write(mod_view_read32(guest_address + i));
    if (restore) spu_write_register(SPU_CONTROL, control);
    return 1;
}

int host_vram_upload(u32 x, u32 y, u32 width, u32 height, u32 guest_address) {
    if (refused() || (guest_address & 3) != 0 || guest_address > KSEG1_END || x >= 1024 || width == 0 ||
        width > 1024 || y >= 512 || height == 0 || height > 512)
        return 0;
    // Two 16-bit pixels share a word, and an odd count is rounded up: 3 by 3 pixels need 5 words,
    // so 20 bytes of guest memory must be readable.
    const u32 words = (width * height + 1) / 2;
    if (!guest_range_ok(guest_address, words * 4)) return 0;
    gpu_set_gp0_source_addr(guest_address);
    // DMA is switched off and the texture cache cleared before the CPU-to-VRAM copy command.
    // Position and size follow as packed words with the vertical part in the upper half.
    gpu_write_gp1(0x04000000);
    gpu_write_gp0(0x01000000);
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(x + y * 65536);
    gpu_write_gp0(width + height * 65536);
    for (u32 i = 0; i < words; ++i) {
        const u32 a = guest_address + i * 4;
        // The GPU is told each word's guest address just before it receives that word, so the two
        // calls must stay paired.
        gpu_set_gp0_source_addr(a);
        gpu_write_gp0(mod_view_read32(a));
    }
    // Above 30 pixels the DMA direction ends at CPU to GP0. Smaller uploads leave it off.
    if (width * height > 30) gpu_write_gp1(0x04000002);
    return 1;
}

u32 host_alloc_register(u32 length, u32 alignment) {
    // The table's room is tested before the arena is asked, so no memory is taken that could not
    // be recorded.
    if (refused() || length < ALLOCATION_MIN || g.allocation_count >= ALLOCATIONS_MAX) return 0;
    const u32 address = mem_arena_alloc_ext(length, alignment);
    if (address == 0) return 0;
    g.allocations[g.allocation_count++] = {address & PHYSICAL_MASK, length};
    return address;
}

// ---- Texture banks and drawing packets ----------------------------------------------

int texture_bank_register(u32 id, u32 width, u32 height, const u16* pixels) {
    if (height == 0 || height > 512 || width == 0 || width > 1024 || (id & 0xFFFF) == 0 || !pixels) return 0;
    if (!g.banks) {
        g.banks.reset(new (std::nothrow) TextureBank[BANK_SLOTS]);
        if (!g.banks) return 0;
    }
    TextureBank& bank = g.banks[id & 0xFFFF];
    const size_t count = static_cast<size_t>(width) * height;
    if (bank.pixels) {
        if (bank.width != width || bank.height != height) return 0;
        return std::memcmp(bank.pixels.get(), pixels, count * 2) == 0;
    }
    // The largest bank, 1024 by 512 pixels, takes 1 MiB, so at most 256 of that size fit.
    if (g.bank_bytes + count * 2 > BANK_BYTES_MAX) return 0;
    bank.pixels.reset(new (std::nothrow) u16[count]);
    if (!bank.pixels) return 0;
    std::memcpy(bank.pixels.get(), pixels, count * 2);
    bank.width = width;
    bank.height = height;
    g.bank_bytes += count * 2;
    return 1;
}

// Gives the bank's pixels and size, asking the provider on a miss. The pointer belongs to the bank
// and lasts until host_services_reset. A miss is not remembered, so the provider is asked again
// next time.
const u16* texture_bank_lookup(u32 id, u32* width, u32* height) {
    if (!width || !height || (id & 0xFFFF) == 0) return nullptr;
    // Looked up afresh on each use, because the provider may register this bank, or create the
    // whole table, while it runs.
    const auto held = [&]() -> const TextureBank* {
        return g.banks && g.banks[id & 0xFFFF].pixels ? &g.banks[id & 0xFFFF] : nullptr;
    };
    // The running flag stops a provider that looks up a missing bank from calling itself; the
    // inner lookup then gives null.
    if (!held() && g.provider && !g.provider_running) {
        // The provider may register the bank itself or answer with its
        // pixels, which are then registered as a copy.
        g.provider_running = true;
        u32 w = 0, h = 0;
        const u16* answer = g.provider(id, &w, &h);
        g.provider_running = false;
        if (!held() && answer) texture_bank_register(id, w, h, answer);
    }
    const TextureBank* bank = held();
    *width = bank ? bank->width : 0;
    *height = bank ? bank->height : 0;
    return bank ? bank->pixels.get() : nullptr;
}

void texture_bank_set_provider(TextureBankProvider provider) { g.provider = provider; }

// Reads a bank id from the spare top bytes of the second and third colour words of a shaded,
// textured triangle. With 0x12 on top of word 6 and 0x34 on top of word 3, the id is 0x1234.
u16 host_packet_texture_bank(u32 guest_address, const u32* words, int count) {
    if (count != 9 || !words) return 0;
    const u32 command = words[0] >> 24;
    if (command < 0x34 || command > 0x37) return 0;
    // Only packets in registered allocations count, so leftover top bytes in the game's own
    // packets are not taken for a bank id.
    if (!allocation_holding(guest_address, PACKET_BYTES, 0)) return 0;
    return static_cast<u16>((words[6] >> 24) * 256 + (words[3] >> 24));
}

int host_packet_params(u32 guest_address, float weights[3], float xy[6]) {
    // Packet and block together take 76 bytes, but the allocation must be at least 80 bytes long.
    if (!weights || !xy || !allocation_holding(guest_address, PACKET_BYTES + PARAM_BLOCK_BYTES, 80)) return 0;
    const u32 block = guest_address + PACKET_BYTES;
    if (mod_view_read32(block) != PARAM_TAG) return 0;
    // Values gather in locals until all nine have passed, so a failed call leaves the caller's
    // arrays untouched.
    float w[3], v[6];
    for (u32 i = 0; i < 3; ++i) {
        w[i] = word_float(mod_view_read32(block + 4 + i * 4));
        if (!std::isfinite(w[i]) || !(w[i] > 0.0f) || w[i] > 1.0f) return 0;
    }
    for (u32 i = 0; i < 6; ++i) {
        v[i] = word_float(mod_view_read32(block + 16 + i * 4));
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > 2048.0f) return 0;
    }
    std::copy(w, w + 3, weights);
    std::copy(v, v + 6, xy);
    return 1;
}

void host_services_set_enabled(int on) { g.enabled = on != 0; }

bool host_services_pgxp_mode(int flag, u32 value, int mode) {
    return flag && value == 0 && g.enabled && (mode == 0 || mode == 1 || mode == 3);
}

// Forgets the allocation rows without returning arena memory, frees all banks, and clears the
// provider and the enabled flag. Pixel pointers from earlier lookups end here. The bytes passed in
// still count against the bank limit.
void host_services_reset(u64 bank_bytes_held) {
    g = HostServices{};
    g.bank_bytes = bank_bytes_held;
}
