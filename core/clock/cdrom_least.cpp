// Least form of DMA channel 3's waiting test, read through the DMA registers.
// The DMA controller's own channel 3 replaces this file.
#include "core/clock/dma.h"
#include "core/clock/dma_cdrom.h"

int dma_cdrom_waiting() {
    const u32 dpcr = dma_read_register(0x1F8010F0u);
    const u32 chcr = dma_read_register(0x1F8010B8u);
    return (dpcr & (1u << 15)) != 0 && (chcr & (1u << 24)) != 0 && (chcr & 1u) == 0;
}
