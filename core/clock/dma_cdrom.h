// What the CD-ROM controller asks of DMA channel 3.
#pragma once

// 1 when channel 3 is enabled in DPCR and its channel control has the start
// bit set with the direction toward RAM (a transfer waits for CD-ROM data).
int dma_cdrom_waiting();
