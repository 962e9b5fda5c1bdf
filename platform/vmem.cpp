/*
 * Hands out zeroed memory straight from the kernel by mmap and clears it again cheaply by dropping
 * whole pages. The caller keeps the size, since freeing needs it.
 */
#include "platform/vmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void* vmem_alloc_zeroed(size_t bytes) {
    if (bytes == 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void vmem_free(void* block, size_t bytes) {
    if (block && bytes) munmap(block, bytes);
}

void vmem_prefer_huge_pages(void* block, size_t bytes) {
    if (block && bytes) madvise(block, bytes, MADV_HUGEPAGE);
}

void vmem_zero(void* block, size_t bytes) {
    if (!block || bytes == 0) return;
    auto* p = static_cast<unsigned char*>(block);
    const size_t page = page_size();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    // Rounds the start up and the end down to whole pages. With 4096-byte pages, start 0x1010 and
    // 0x3000 bytes give 0x2000 and 0x4000: two pages are dropped, 0xff0 bytes before and 0x10
    // after are cleared by hand.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + bytes) & ~(page - 1);
    // No whole page lies inside the range.
    if (last <= first) {
        std::memset(p, 0, bytes);
        return;
    }
    // Private anonymous pages read as zeros again once dropped.
    std::memset(p, 0, first - start);
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0)
        std::memset(reinterpret_cast<void*>(first), 0, last - first);
    std::memset(reinterpret_cast<void*>(last), 0, start + bytes - last);
}
