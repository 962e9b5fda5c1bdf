// Code validity tracking: which guest pages may hold code other than what was
// compiled. Per-page bitmaps fed by every CPU store and every bulk write, the
// reference copy of the game's executable (the text image) for exact
// comparisons, and per-page generations for native overlay modules.
// The two queries the BIOS dispatcher asks are declared in code_query.h.
#pragma once

#include "core/interp/exec_maps.h"
#include "core/memory/code_query.h"
#include "kelvane/abi.h"  // CodeRange

// The last range comparison that found a difference.
struct CodeMismatch {
    u32 range_start;
    u32 range_length;
    u32 address;
    u32 live_byte;
    u32 image_byte;
};

constexpr u32 MEM_CODE_PAGE_WORDS = 64;  // 2048 pages of 4 KiB
constexpr u32 MEM_CODE_PAGES = 2048;
constexpr u32 MEM_DEFAULT_OVERLAY_FLOOR = 0x98000;
constexpr u32 MEM_DEFAULT_TEXT_LO = 0x10000;

// --- layout ----------------------------------------------------------------
// The floor and lower bound from the game's load address and text size; a
// nonzero explicit floor and then PSX_OVERLAY_REGION_FLOOR replace the floor.
void mem_configure_code_layout(u32 load_address, u32 text_size, u32 explicit_floor);
u32 mem_overlay_region_floor();
u32 mem_text_image_lo();

// --- queries -----------------------------------------------------------------
int mem_code_ranges_intact(const CodeRange* ranges, u32 count);
// The ranges' intact verdict is kept: it stands until mem_code_epoch moves.
int mem_code_ranges_kept(const CodeRange* ranges, u32 count);
// Rises whenever RAM inside the text image may have changed against the
// image, or the image, the layout or the answers changed: a kept verdict
// stands only while it stays put. Never 0.
extern u64 mem_code_epoch;
int mem_code_ranges_intact_thunk(const CodeRange* ranges, u32 count);
int mem_has_text_image();
u32 mem_page_write_sum(u32 physical, u32 length);
u32 mem_code_dirty_generation();

// --- updates -----------------------------------------------------------------
void mem_set_text_image(u32 physical_start, u8* bytes, u32 size);
// Forgets the registered image (its owner is about to free it).
void mem_clear_text_image();
void mem_patch_text_image(u32 physical, const u8* bytes, u32 length);
void mem_invalidate_code(u32 physical, u32 length);
void mem_clear_game_text_dirty();
// The store side effects of a CPU store to RAM offset r (see the memory bus).
void mem_note_kernel_store(u32 r);
// The code-dirty bitmap (page p at bit p & 31 of word p >> 5): the kernel
// store's note marks a page once, and a store to a marked page outside the
// kernel bless window leaves the note nothing to do.
extern const u32* const mem_code_dirty_bits;
inline bool mem_code_page_dirty(u32 r) {
    const u32 page = r >> 12;
    return (mem_code_dirty_bits[page >> 5] >> (page & 31)) & 1u;
}
void mem_note_text_store(u32 r, u32 value, u32 width);
void mem_note_code_store(u32 r, u32 width);
// The pages whose stores the two notes above may act on besides the
// interpreter's pages: those of the text image and of native modules. A
// store to a page outside both maps leaves the notes nothing to do.
extern u32 mem_noted_pages[MEM_CODE_PAGE_WORDS];
inline bool mem_store_page_noted(u32 r) {
    const u32 page = r >> 12;
    return ((mem_noted_pages[page >> 5] | interp_exec_maps.pages[page >> 5]) >> (page & 31)) & 1u;
}
void mem_mark_pages_native(u32 physical, u32 length);
void mem_unmark_pages_native(u32 physical, u32 length);
void mem_bump_page_generations();
void mem_recheck_text_pages();
// Clears every bitmap, the page generations and the executed-word maps; the
// text image and the layout stay.
void mem_code_tracking_reset();
void mem_load_dirty_bitmap(const u32* words, u32 count);

// Snapshot section 14: mem_dirty_word_count () words, little-endian, word i
// holding pages 32i .. 32i + 31.
u32 mem_dirty_section_size();
void mem_dirty_section_save(u8* out);
// Refuses (false) a length that is not a multiple of 4 or holds more words
// than cover the active RAM; nothing is applied then.
bool mem_dirty_section_load(const u8* in, u32 size);

// --- diagnostics ---------------------------------------------------------------
u32 mem_dirty_word0();
u32 mem_dirty_word(u32 i);
u32 mem_dirty_word_count();
u32 mem_text_written_word(u32 i);
u32 mem_text_modified_word(u32 i);
u64 mem_code_check_fail_count();
u32 mem_modified_page_count();
void mem_code_mismatch_info(u64* count, CodeMismatch* last);
