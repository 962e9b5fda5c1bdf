// Least form of the resident packs' reports: no pack is held resident and
// no read is served from memory yet, so the status lists nothing and the
// event ring is empty. The resident-pack work replaces this file.
#include "mods/resident_packs.h"

#include <cstdio>
#include <cstring>

namespace {

int store(char* out, u32 size, const char* text) {
    const size_t n = std::strlen(text);
    if (!out || n >= size) return 0;
    std::memcpy(out, text, n + 1);
    return 1;
}

}  // namespace

int resident_status_json(char* out, u32 size) { return store(out, size, "[]"); }

int resident_events_json(char* out, u32 size, u64, u64, u32) {
    return store(out, size, "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
}
