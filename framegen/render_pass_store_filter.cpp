// The store filter of a render pass. While a pass runs, every guest store
// outside the mod arenas comes here from the memory bus: RAM and the
// scratchpad are written directly (the checkpoint puts them back), the GPU
// ports, the interrupt registers and the DMA channels that feed the GPU reach
// their devices, and everything else is refused by class and dropped, so the
// pass never changes a device the checkpoint does not cover.
#include "framegen/render_pass.h"

namespace {

constexpr u32 RAM_WINDOW = 0x800000;
constexpr u32 SCRATCHPAD_BASE = 0x1F800000;
constexpr u32 IO_FIRST = 0x1F801000;
constexpr u32 IO_LAST = 0x1F803FFF;
constexpr u32 GP0 = 0x1F801810;
constexpr u32 GP1 = 0x1F801814;
constexpr u32 GP1_DMA_DIRECTION = 0x04;
constexpr u32 GP1_GPU_INFO = 0x10;

inline void put_bytes(u8* base, u32 offset, u32 limit, u32 value, u32 width) {
    for (u32 i = 0; i < width && i < 4 && offset + i < limit; ++i) base[offset + i] = static_cast<u8>(value >> (8 * i));
}

// Interrupt registers (0x1F801070..77) and DPCR/DICR (0x1F8010F0..F7).
constexpr bool irq_or_dma_control(u32 p) { return ((p | 0x80u) & 0x1F803FF8u) == 0x1F8010F0u; }
// DMA channel 2, the GPU (0x1F8010A0..AF), and channel 6, the ordering
// table (0x1F8010E0..EF).
constexpr bool dma_gpu_or_otc(u32 p) { return ((p | 0x40u) & 0x1F803FF0u) == 0x1F8010E0u; }
constexpr bool dma_register(u32 p) { return (p & 0x1F803F80u) == 0x1F801080u; }
constexpr bool spu_register(u32 p) { return (p & 0x1F803C00u) == 0x1F801C00u; }
constexpr bool cdrom_register(u32 p) { return (p & 0x1F803FFCu) == 0x1F801800u; }
constexpr bool root_counter(u32 p) { return p >= 0x1F801100u && p <= 0x1F80112Fu; }

// -1: the store goes to its device; else its refusal class.
inline s32 io_verdict(u32 p, u32 value, u32 width) {
    const u32 word = p & ~3u;
    if (word == GP1) {
        const u32 command = value >> 24;
        return width == 4 && (command == GP1_DMA_DIRECTION || command == GP1_GPU_INFO) ? -1 : RENDER_PASS_DROP_GPU;
    }
    if (word == GP0) return width == 4 ? -1 : RENDER_PASS_DROP_GPU;
    if (irq_or_dma_control(p) || dma_gpu_or_otc(p)) return -1;
    if (dma_register(p)) return RENDER_PASS_DROP_DMA;
    if (spu_register(p)) return RENDER_PASS_DROP_SPU;
    if (cdrom_register(p)) return RENDER_PASS_DROP_CD;
    if (root_counter(p)) return RENDER_PASS_DROP_TIMER;
    return RENDER_PASS_DROP_OTHER;
}

}  // namespace

s32 render_pass_filter_store(const RenderPassStoreView* view, u32 address, u32 value, u32 width) {
    if (address > 0xBFFFFFFFu) return RENDER_PASS_DROP_OTHER;
    if (view->cache_isolated) return -1;
    const u32 p = address & 0x1FFFFFFFu;
    if (p < RAM_WINDOW) {
        // 2 MB of RAM mirrors four times in the window, 8 MB once.
        const u32 offset = p & (view->ram_size - 1);
        put_bytes(view->ram, offset, view->ram_size, value, width);
        return -1;
    }
    if (p < SCRATCHPAD_BASE) return RENDER_PASS_DROP_OTHER;
    if (p < SCRATCHPAD_BASE + view->scratchpad_size) {
        put_bytes(view->scratchpad, p - SCRATCHPAD_BASE, view->scratchpad_size, value, width);
        return -1;
    }
    if (p < IO_FIRST || p > IO_LAST) return RENDER_PASS_DROP_OTHER;
    const s32 verdict = io_verdict(p, value, width);
    if (verdict < 0 && view->io_write) view->io_write(p, value, width);
    return verdict;
}

s32 render_pass_classify_io_store(u32 physical, u32 value, u32 width) { return io_verdict(physical, value, width); }
