/*
 * Maps big zeroed buffers straight from the kernel, ending the process on failure so callers need
 * no null check, and hints large pages for big buffers.
 */
#include "platform/memory.h"

#include "diag/log.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void* psx_map_zeroed(size_t bytes, const char* what) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        KV_LOG(LOG_PREFIX_MAIN, "cannot reserve %zu bytes for %s (%s)", bytes, what, std::strerror(errno));
        std::exit(1);
    }
    return p;
}

void psx_advise_large_pages(void* data, size_t bytes) {
    constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    // Start rounds up, end down: 3 to 9 MiB becomes 4 to 8. Without one whole aligned page,
    // nothing is advised.
    const uintptr_t begin = (start + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const uintptr_t end = (start + bytes) & ~(LARGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
