// The executed-word maps of the interpreter and the dispatch miss: one bit per
// RAM word (index = physical address >> 7, bit = (address >> 2) & 31), and the
// interpreted-page map (one bit per 4 KiB page), with the two counters of
// interpreted work. They are the overlay capture's evidence: the capture
// store copies and clears the maps, the autocapture trigger samples the
// counters; a write to a page's code clears that page's bits.
#pragma once

#include "kelvane/types.h"

constexpr u32 INTERP_WORD_MAP_WORDS = 65536;
constexpr u32 INTERP_PAGE_MAP_WORDS = 64;

struct InterpExecMaps {
    u32 coverage[INTERP_WORD_MAP_WORDS];     // every interpreted word
    // The dispatch side, one block: the entries, then the three planes.
    u32 miss_entry[INTERP_WORD_MAP_WORDS];   // every interpreted entry address
    u32 segment_entry[3][INTERP_WORD_MAP_WORDS];  // the same per segment: KUSEG, KSEG0, KSEG1
    u32 pages[INTERP_PAGE_MAP_WORDS];        // pages holding an interpreted word
    u64 dirty_dispatches;                    // dispatches that fell back to the interpreter
    u64 dirty_instructions;                  // instructions interpreted at a RAM word
};

extern InterpExecMaps interp_exec_maps;

inline bool interp_page_marked(u32 page) { return (interp_exec_maps.pages[page >> 5] >> (page & 31)) & 1u; }
// Clears the page's 1024 word bits in the five word maps and its page bit.
void interp_exec_maps_clear_page(u32 page);
void interp_exec_maps_reset();
// Clears every map (the counters keep counting).
void interp_exec_maps_clear_evidence();
