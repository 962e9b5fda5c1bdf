#include "platform/memory.h"

#include "diag/log.h"

#include <sys/mman.h>

#include <cerrno>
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
