// The "dma_state" report: the DMA controller's registers and channels and the
// GPU channel's list-walk statistics as one JSON object.
#pragma once

#include <string>

std::string dma_state_json();
