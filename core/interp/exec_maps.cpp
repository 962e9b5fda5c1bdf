/*
 * Clears the executed-word evidence by page, by map set or entirely, with the counters zeroed only
 * by the full reset.
 */
#include "core/interp/exec_maps.h"

#include "platform/vmem.h"

#include <cstring>

InterpExecMaps interp_exec_maps{};

void interp_exec_maps_clear_page(u32 page) {
    InterpExecMaps& m = interp_exec_maps;
    const u32 first = page * 32;  // 1024 words of a page = 32 map words
    // Page 2047 ends exactly at word 65536 and passes; page 2048 is ignored.
    if (first + 32 > INTERP_WORD_MAP_WORDS) return;
    std::memset(m.coverage + first, 0, 128);
    std::memset(m.miss_entry + first, 0, 128);
    for (auto& seg : m.segment_entry) std::memset(seg + first, 0, 128);
    m.pages[page >> 5] &= ~(1u << (page & 31));
}

void interp_exec_maps_reset() { vmem_zero(&interp_exec_maps, sizeof interp_exec_maps); }

void interp_exec_maps_clear_evidence() {
    InterpExecMaps& m = interp_exec_maps;
    vmem_zero(m.coverage, sizeof m.coverage);
    // One call covers four planes, so segment_entry must directly follow miss_entry in the struct.
    vmem_zero(m.miss_entry, sizeof m.miss_entry + sizeof m.segment_entry);
    std::memset(m.pages, 0, sizeof m.pages);
}
