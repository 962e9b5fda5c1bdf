// Large zero-filled memory straight from the host: pages cost nothing until
// first touched, and zeroing a block hands its pages back instead of writing
// them, so clearing tens of megabytes stays cheap and resident memory small.
#pragma once

#include <cstddef>

// A block of `bytes` reading as zeros; null when the host refuses it.
void* vmem_alloc_zeroed(size_t bytes);
// Returns a block from vmem_alloc_zeroed (null does nothing).
void vmem_free(void* block, size_t bytes);
// Asks the host to back a large block with huge pages where it offers them,
// so filling it costs a few faults instead of one per 4 KiB (a hint only).
void vmem_prefer_huge_pages(void* block, size_t bytes);
// Makes the first `bytes` of a block read as zeros again.
void vmem_zero(void* block, size_t bytes);
