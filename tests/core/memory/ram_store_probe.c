/* The compiled units' guest store, reachable from the bus tests. */
#include "compiled/unit_routines.h"

void probe_kv_store(CpuContext* ctx, u32 address, u32 value, u32 width) {
    switch (width) {
        case 4: KV_STORE32(address, value); break;
        case 2: KV_STORE16(address, value & 0xFFFFu); break;
        default: KV_STORE8(address, value & 0xFFu); break;
    }
}
