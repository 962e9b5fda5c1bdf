/*
 * Decides whether guest RAM still holds the code that compiled and native code was made from, or
 * whether an address must be interpreted. One registered text image serves as the reference, and
 * per-page bitmaps record which 4 KiB pages were stored to, failed a check or belong to a native
 * module. The store notes and bulk invalidations feed those bitmaps; the queries read them first
 * and compare bytes with the image only where a bitmap leaves doubt. Verdicts on code ranges are
 * cached and tied to an epoch counter, so whatever could overturn one must either move the epoch
 * or lie under a watched block whose store note moves it. The bitmaps, the note bytes and the
 * epoch are shared state: a change to the image, the native pages or the written bits has to be
 * followed by the matching refresh.
 */
#include "core/memory/code_validity.h"

#include "compiled/kernel_bless.h"
#include "config/env_switch.h"
#include "core/interp/exec_maps.h"
#include "core/memory/bus.h"
#include "core/memory/store_cells.h"
#include "modules/overlay_runtime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// A kept verdict counts only while its slot's epoch equals this one, so one increment drops all of
// them without touching a slot.
u64 mem_code_epoch = 1;  // 0 marks an empty verdict slot
u32 mem_noted_pages[MEM_CODE_PAGE_WORDS];

namespace {

constexpr u32 kKernelEnd = 0x10000;
constexpr u32 kShellWindowLo = 0x30000;
constexpr u32 kShellWindowHi = 0x5B000;
// Upper bound, in bytes, on what mem_bios_code_intact compares from the address it is asked about.
constexpr u32 kCompareLimit = 256;

const EnvFlag kForceInterp{"PSX_FORCE_INTERP", EnvRule::OnUnlessEmptyOrLeadingZero};
const EnvFlag kShellWinInterp{"PSX_SHELLWIN_INTERP", EnvRule::OnUnlessEmptyOrLeadingZero};

// Physical range [start, end) and the bytes RAM is compared with. The buffer belongs to the
// caller, is not freed here and is written through by mem_patch_text_image; null bytes means no
// image is registered.
struct TextImage {
    u8* bytes = nullptr;
    u32 start = 0;
    u32 end = 0;
};

struct CodeValidity {
    // Pages to interpret: set by mem_invalidate_code, by kernel stores and by a loaded bitmap.
    u32 dirty[MEM_CODE_PAGE_WORDS];
    u32 dirty_generation;
    // Image pages that took a store differing from the image. Writing the old bytes back does not
    // clear the bit, so it means "compare", not "changed".
    u32 written[MEM_CODE_PAGE_WORDS];
    // Pages where mem_bios_code_intact found a difference; it refuses them without comparing again
    // until the bit is cleared.
    u32 modified[MEM_CODE_PAGE_WORDS];
    u32 native[MEM_CODE_PAGE_WORDS];
    // Counts noted stores to a page while it is marked native; mem_bump_page_generations raises
    // all of them.
    u32 page_generation[MEM_CODE_PAGES];
    u64 check_fails;
    u32 modified_pages;
    u64 mismatches;
    CodeMismatch last_mismatch;
    // Layout and the registered image survive the tracking reset.
    TextImage text;
    // RAM from here up is interpreted, as is the gap between 0x10000 and text_lo.
    u32 floor;
    u32 text_lo;
    // Switches: -1 unread.
    int force_interp;
    int shellwin_interp;
    // Dispatcher tests' fixed answers.
    bool answers_fixed;
    int fixed_intact;
    int fixed_interp;
};

// Ranges found intact, by their record pointer: until the epoch moves, RAM
// under them cannot have changed against the image, so the answer stands.
// Only ranges on pages without a code-dirty mark are kept (CPU stores are
// all seen here; bulk writers mark their pages but may write after that);
// failures are not kept either: each one is counted and recorded again.
struct IntactRangeCache {
    static constexpr u32 kSlots = 4096;
    struct Slot {
        const CodeRange* ranges;
        u32 count;
        u64 epoch;
    };
    Slot slots[kSlots];
    // 64-byte blocks of RAM under some cached range: only a changing store
    // into one of these can overturn a kept verdict.
    static constexpr u32 kBlockShift = 6;
    // One 64-bit word covers one 4 KiB page. Address 0x12345 is block 0x48D, so it is bit 13 of
    // word 0x12. Bits are added and not taken back; a stale one merely costs an extra epoch step.
    u64 watched[MEM_RAM_STORAGE >> kBlockShift >> 6];
};
IntactRangeCache intact_cache{};

// One byte per 64-byte block of RAM storage, 1 where a CPU store may leave a
// note on a page the interpreter never ran: every block of a native module's
// page and of a text image page not yet written, and the watched blocks of a
// written image page. A store to any other block has nothing to note: on a
// written page the text note would only set the page's bit again, and no
// kept verdict lies under the block. The byte past the last block serves a
// store that wraps across the end of storage.
constexpr u32 kStoreNoteBlocks = MEM_RAM_STORAGE >> IntactRangeCache::kBlockShift;
u8 store_note_blocks[kStoreNoteBlocks + 1];

CodeValidity cv = [] {
    CodeValidity s{};
    s.dirty_generation = 1;
    s.floor = MEM_DEFAULT_OVERLAY_FLOOR;
    s.text_lo = MEM_DEFAULT_TEXT_LO;
    s.force_interp = -1;
    s.shellwin_interp = -1;
    return s;
}();

// Needed after any change that could turn a kept verdict false.
inline void content_changed() { ++mem_code_epoch; }

inline bool watched_block(u32 r) {
    const u32 b = r >> IntactRangeCache::kBlockShift;
    return (intact_cache.watched[b >> 6] >> (b & 63)) & 1u;
}

// The length must not be zero, or the last block wraps; ranges_intact_checked refuses empty ranges
// first. A range at 0x10030 of 0x20 bytes watches blocks 0x400 and 0x401. The note bytes are set
// as well, since mem_note_code_pages would otherwise filter out the very stores being watched for.
void watch_blocks(u32 s, u32 len) {
    const u32 last = (s + len - 1) >> IntactRangeCache::kBlockShift;
    for (u32 b = s >> IntactRangeCache::kBlockShift; b <= last; ++b) {
        intact_cache.watched[b >> 6] |= u64{1} << (b & 63);
        store_note_blocks[b] = 1;
    }
}

// Direct mapped: dividing by the record size puts neighbouring records in neighbouring slots, and
// the mask needs kSlots to be a power of two. Two arrays that collide evict each other, which
// costs a new check but no wrong answer, because the pointer is compared too.
inline IntactRangeCache::Slot& intact_slot(const CodeRange* ranges) {
    const auto key = reinterpret_cast<std::uintptr_t>(ranges) / sizeof(CodeRange);
    return intact_cache.slots[key & (IntactRangeCache::kSlots - 1)];
}

// Page 70 is bit 6 of word 2.
inline bool bit(const u32* map, u32 page) { return (map[page >> 5] >> (page & 31)) & 1u; }
inline void set_bit(u32* map, u32 page) { map[page >> 5] |= 1u << (page & 31); }
inline void clear_bit(u32* map, u32 page) { map[page >> 5] &= ~(1u << (page & 31)); }

// The page's bytes of store_note_blocks from the native pages, the image,
// its written bits and the watched blocks.
void refresh_store_notes(u32 page) {
    constexpr u32 kBlocks = 0x1000u >> IntactRangeCache::kBlockShift;
    u8* blocks = store_note_blocks + page * kBlocks;
    const bool in_image = cv.text.bytes && cv.text.end > cv.text.start && page >= cv.text.start >> 12 &&
                          page <= (cv.text.end - 1) >> 12;
    // A native page needs all its blocks because each store counts there. An unwritten image page
    // needs them because the first differing store, wherever it lands, must set the written bit.
    if (bit(cv.native, page) || (in_image && !bit(cv.written, page))) {
        std::memset(blocks, 1, kBlocks);
        return;
    }
    // A page has 64 blocks, so its watched bits are exactly one word. Outside the image they are
    // ignored, as no range verdict can be kept there.
    const u64 watched = in_image ? intact_cache.watched[page] : 0;
    for (u32 i = 0; i < kBlocks; ++i) blocks[i] = static_cast<u8>((watched >> i) & 1u);
}

void refresh_all_store_notes() {
    for (u32 page = 0; page < MEM_CODE_PAGES; ++page) refresh_store_notes(page);
}

bool force_interp() {
    // Asked once and then remembered, as this sits on query paths; mem_code_tracking_reset puts
    // back -1 so that the switch is asked again.
    if (cv.force_interp < 0) cv.force_interp = kForceInterp.on() ? 1 : 0;
    return cv.force_interp != 0;
}

bool shellwin_interp() {
    if (cv.shellwin_interp < 0) cv.shellwin_interp = kShellWinInterp.on() ? 1 : 0;
    return cv.shellwin_interp != 0;
}

// The pages [first, last] an operation on [address, address + length) covers;
// false when it covers none.
bool page_range(u32 address, u32 length, u32& first, u32& last) {
    const u32 size = mem_ram_size();
    if (length == 0 || address >= size) return false;
    u32 e = address + length - 1;
    // A range that wraps or runs past RAM is cut at the last byte. With 0x200000 bytes of RAM,
    // 0x1FF000 plus 0x3000 covers page 0x1FF alone.
    if (e < address || e >= size) e = size - 1;
    first = address >> 12;
    last = e >> 12;
    return true;
}

u32 ram_physical(u32 address) {
    // Drops the segment bits, then folds RAM mirrors onto the active size. Addresses above the RAM
    // storage stay as they are, so callers can tell them from RAM.
    const u32 p = address & 0x1FFFFFFFu;
    return p < MEM_RAM_STORAGE ? (p & mem_ram_mask) : p;
}

// Compares RAM with the image over [s, e) (both inside the image and RAM).
bool ram_equals_image(u32 s, u32 e) {
    return std::memcmp(mem_ram_base() + s, cv.text.bytes + (s - cv.text.start), e - s) == 0;
}

// The native pages and the text image's pages, after either changed.
void refresh_noted_pages() {
    // The copy comes first because it also drops pages of an earlier image or module; the image's
    // pages are then added on top.
    std::memcpy(mem_noted_pages, cv.native, sizeof mem_noted_pages);
    if (!cv.text.bytes || cv.text.end <= cv.text.start) return;
    for (u32 page = cv.text.start >> 12; page <= (cv.text.end - 1) >> 12; ++page) set_bit(mem_noted_pages, page);
}

void recompute_written_pages() {
    std::memset(cv.written, 0, sizeof cv.written);
    if (cv.text.bytes) {
        const u32 end = std::min(cv.text.end, mem_ram_size());
        for (u32 s = cv.text.start; s < end;) {
            // Steps to the next page boundary, so the first and last pieces may be partial. An
            // image from 0x10800 to 0x12400 is compared as 0x10800-0x11000, 0x11000-0x12000 and
            // 0x12000-0x12400.
            const u32 page_end = std::min((s & ~0xFFFu) + 0x1000, end);
            if (!ram_equals_image(s, page_end)) set_bit(cv.written, s >> 12);
            s = page_end;
        }
    }
    // The note bytes depend on the written bits just rebuilt.
    refresh_all_store_notes();
}

}  // namespace

// --- layout -------------------------------------------------------------------

void mem_configure_code_layout(u32 load_address, u32 text_size, u32 explicit_floor) {
    const u32 load = load_address & 0x1FFFFFFFu;
    const u32 end = (load_address + text_size) & 0x1FFFFFFFu;
    cv.floor = MEM_DEFAULT_OVERLAY_FLOOR;
    cv.text_lo = MEM_DEFAULT_TEXT_LO;
    // The floor is taken from the strongest source given: the environment, then explicit_floor,
    // then the end of the text, then the default. A load at 0x80018000 of 0x48000 bytes gives a
    // floor of 0x60000 and a text_lo of 0x18000.
    if (end > kKernelEnd) cv.floor = end;
    if (load > kKernelEnd && load < cv.floor) cv.text_lo = load;
    // A value below 0x10000, such as 0, counts as not given.
    if ((explicit_floor & 0x1FFFFFFFu) >= kKernelEnd) cv.floor = explicit_floor & 0x1FFFFFFFu;
    if (env_raw("PSX_OVERLAY_REGION_FLOOR")) {
        const u32 f = static_cast<u32>(env_int("PSX_OVERLAY_REGION_FLOOR", 0)) & 0x1FFFFFFFu;
        if (f >= kKernelEnd) cv.floor = f;
    }
    content_changed();
}

u32 mem_overlay_region_floor() { return cv.floor; }
u32 mem_text_image_lo() { return cv.text_lo; }

// --- queries --------------------------------------------------------------------

extern "C" int mem_needs_interp(u32 address) {
    // Fixed answers override everything until mem_code_tracking_reset.
    if (cv.answers_fixed) return cv.fixed_interp;
    const u32 p = ram_physical(address);
    // Addresses outside RAM are not tracked here and are not sent to the interpreter.
    if (p >= mem_ram_size()) return 0;
    // Forcing interpretation leaves the first 0x10000 bytes to the dirty bits.
    if (p >= kKernelEnd && force_interp()) return 1;
    if (p >= kShellWindowLo && p < kShellWindowHi && shellwin_interp()) return 1;
    if (p >= cv.floor) return 1;
    // With text_lo 0x18000 and floor 0x60000, 0x14000 is interpreted for lying in the gap, while
    // 0x20000 normally goes by its page's dirty bit.
    if (p >= kKernelEnd && p < cv.text_lo) return 1;
    return bit(cv.dirty, p >> 12) ? 1 : 0;
}

// Takes a physical address and does not fold mirrors before testing it against the image. Outside
// the image the answer is simply the opposite of mem_needs_interp.
extern "C" int mem_bios_code_intact(u32 p) {
    if (cv.answers_fixed) return cv.fixed_intact;
    if (p >= kKernelEnd && force_interp()) return 0;
    if (!cv.text.bytes || p < cv.text.start || p >= cv.text.end) return mem_needs_interp(p) ? 0 : 1;
    const u32 page = p >> 12;
    if (bit(cv.modified, page)) {
        ++cv.check_fails;
        return 0;
    }
    // With no differing store noted and no reason to interpret, the page is taken to match the
    // image without reading it.
    if (!bit(cv.written, page) && !mem_needs_interp(p)) return 1;
    // Cut at the image's end: with an end of 0x60000, address 0x5FFC0 compares 64 bytes.
    const u32 n = std::min(kCompareLimit, cv.text.end - p);
    if (ram_equals_image(p, p + n)) return 1;
    set_bit(cv.modified, page);
    ++cv.modified_pages;
    ++cv.check_fails;
    return 0;
}

void mem_code_query_set_answers(int bios_code_intact, int needs_interp) {
    cv.answers_fixed = true;
    cv.fixed_intact = bios_code_intact;
    cv.fixed_interp = needs_interp;
    content_changed();
}

namespace {

// The full check behind the kept verdicts.
[[gnu::noinline]] int ranges_intact_checked(const CodeRange* ranges, u32 count) {
    // These refusals are not counted as failed checks, since nothing was compared.
    if (count == 0 || !ranges || !cv.text.bytes || force_interp()) return 0;
    bool keep = true;
    for (u32 i = 0; i < count; ++i) {
        const u32 s = ranges[i].start & 0x1FFFFFFFu;
        const u32 len = ranges[i].length;
        // Subtracting from the end, rather than adding the length to the start, keeps a huge
        // length from wrapping past the test.
        if (len == 0 || s < cv.text.start || s >= cv.text.end || len > cv.text.end - s) {
            ++cv.check_fails;
            return 0;
        }
        bool compare = false;
        for (u32 page = s >> 12; page <= (s + len - 1) >> 12; ++page) {
            // Such a page is compared even without a written bit, because bulk writes do not pass
            // through the store notes.
            if (mem_needs_interp(page << 12)) {
                compare = true;
                keep = false;  // bulk writers may still be filling the page
                break;
            }
            compare = compare || bit(cv.written, page);
        }
        if (!compare) continue;
        const u8* ram = mem_ram_base() + s;
        const u8* img = cv.text.bytes + (s - cv.text.start);
        if (std::memcmp(ram, img, len) == 0) continue;
        // Needs no bound: memcmp has just found a difference within len.
        u32 k = 0;
        while (ram[k] == img[k]) ++k;
        ++cv.mismatches;
        cv.last_mismatch = CodeMismatch{s, len, s + k, ram[k], img[k]};
        ++cv.check_fails;
        return 0;
    }
    // The ranges match now, but this answer holds for this call alone.
    if (!keep) return 1;
    // The blocks must be watched before the verdict is relied on; otherwise a later store under
    // them would not move the epoch and the slot would go on answering 1.
    for (u32 i = 0; i < count; ++i) watch_blocks(ranges[i].start & 0x1FFFFFFFu, ranges[i].length);
    intact_slot(ranges) = IntactRangeCache::Slot{ranges, count, mem_code_epoch};
    return 1;
}

}  // namespace

int mem_code_ranges_intact(const CodeRange* ranges, u32 count) {
    if (mem_code_ranges_kept(ranges, count)) return 1;
    return ranges_intact_checked(ranges, count);
}

// Only the pointer and count identify the records, so an array must not be edited in place while
// its verdict is kept. The force switch needs no test here: it was off when the slot was filled,
// and the reset that rereads it moves the epoch.
int mem_code_ranges_kept(const CodeRange* ranges, u32 count) {
    const IntactRangeCache::Slot& slot = intact_slot(ranges);
    return slot.ranges == ranges && slot.count == count && slot.epoch == mem_code_epoch && ranges;
}

int mem_code_ranges_intact_thunk(const CodeRange* ranges, u32 count) { return mem_code_ranges_intact(ranges, count); }

int mem_has_text_image() { return cv.text.bytes ? 1 : 0; }

// Two sums over the same pages differ once a store to a native page among them has been noted. The
// result wraps at 32 bits and is 0 when the start is outside RAM.
u32 mem_page_write_sum(u32 physical, u32 length) {
    u32 first, last;
    if (!page_range(physical, length, first, last)) return 0;
    u32 sum = 0;
    for (u32 page = first; page <= last; ++page) sum += cv.page_generation[page];
    return sum;
}

u32 mem_code_dirty_generation() { return cv.dirty_generation; }

// --- updates ----------------------------------------------------------------------

void mem_set_text_image(u32 physical_start, u8* bytes, u32 size) {
    const u32 ram = mem_ram_size();
    // A refused call leaves the former image in place.
    if (!bytes || size == 0 || physical_start >= ram) return;
    cv.text = TextImage{bytes, physical_start, physical_start + std::min(size, ram - physical_start)};
    // RAM is not compared here. The cleared bits take it to equal the image until a store or
    // mem_recheck_text_pages shows otherwise.
    std::memset(cv.written, 0, sizeof cv.written);
    std::memset(cv.modified, 0, sizeof cv.modified);
    cv.check_fails = 0;
    cv.modified_pages = 0;
    cv.mismatches = 0;
    cv.last_mismatch = CodeMismatch{};
    refresh_noted_pages();
    refresh_all_store_notes();
    content_changed();
}

void mem_clear_text_image() {
    cv.text = TextImage{};
    refresh_noted_pages();
    refresh_all_store_notes();
    content_changed();
}

void mem_patch_text_image(u32 address, const u8* bytes, u32 length) {
    if (!cv.text.bytes || !bytes || length == 0) return;
    // 64-bit sums keep address plus length from wrapping. The patch is clipped to the image at
    // both ends: 0x20 bytes at 0xFFF0 against an image starting at 0x10000 skip 0x10 source bytes
    // and copy the other 0x10.
    const u64 a = address, e = static_cast<u64>(address) + length;
    const u64 s = std::max<u64>(a, cv.text.start), t = std::min<u64>(e, cv.text.end);
    if (s >= t) return;
    u8* img = cv.text.bytes + (s - cv.text.start);
    const u8* src = bytes + (s - a);
    if (std::memcmp(img, src, t - s) == 0) return;
    std::memcpy(img, src, t - s);
    content_changed();
    // The earlier refusal was judged against the old image bytes, so the next query compares
    // again.
    for (u32 page = static_cast<u32>(s) >> 12; page <= static_cast<u32>(t - 1) >> 12; ++page)
        clear_bit(cv.modified, page);
}

void mem_invalidate_code(u32 physical, u32 length) {
    // Comes before the range test, so it also runs for a range that covers no RAM page.
    mem_kernel_bless_invalidate(physical, length);
    u32 first, last;
    if (!page_range(physical, length, first, last)) return;
    for (u32 page = first; page <= last; ++page) set_bit(cv.dirty, page);
    ++cv.dirty_generation;
    // Moves even when all pages were already dirty, because their contents may have changed again.
    content_changed();
}

void mem_clear_game_text_dirty() {
    if (cv.floor <= kKernelEnd) return;
    // Kernel pages below 0x10000 and pages past the floor keep their marks. Whole pages are
    // cleared: a floor of 0x60800 includes page 0x60.
    const u32 lo = std::max(cv.text_lo, kKernelEnd);
    const u32 hi = std::min(cv.floor, mem_ram_size());
    if (lo >= hi) return;
    for (u32 page = lo >> 12; page <= (hi - 1) >> 12; ++page) clear_bit(cv.dirty, page);
}

// Both pointers expose the live array, so loads and resets must rewrite it in place.
const u32* const mem_code_dirty_bits = cv.dirty;
extern "C" const u32* const mem_store_code_dirty = cv.dirty;

void mem_note_kernel_store(u32 r) {
    // Only the first store to a page moves the counters. Later ones need not, since no verdict is
    // kept on a dirty page; the call below still runs for each store.
    if (r < mem_ram_size() && !bit(cv.dirty, r >> 12)) {
        set_bit(cv.dirty, r >> 12);
        ++cv.dirty_generation;
        content_changed();
    }
    mem_kernel_bless_invalidate(r, 1);
}

namespace {

// A store inside the text image: a page whose bytes now differ from the
// image's is written.
[[gnu::noinline]] void note_image_store(u32 r, u32 value, u32 width) {
    const u8* img = cv.text.bytes + (r - cv.text.start);
    // The value is taken low byte first: 0x1234 of width 2 compares 0x34, then 0x12. A store equal
    // to the image cannot break a kept verdict, so it falls through with no effect.
    for (u32 i = 0; i < width; ++i)
        if (static_cast<u8>(value >> (8 * i)) != img[i]) {
            if (!bit(cv.written, r >> 12)) {
                set_bit(cv.written, r >> 12);
                // The page now needs notes just for its watched blocks, which lets other stores to
                // it take the quick return.
                refresh_store_notes(r >> 12);
            }
            // Both ends are tested because a store may straddle two blocks.
            if (watched_block(r) || watched_block(r + width - 1)) content_changed();
            return;
        }
}

}  // namespace

void mem_note_text_store(u32 r, u32 value, u32 width) {
    if (cv.text.bytes && r >= cv.text.start && r + width <= cv.text.end) note_image_store(r, value, width);
}

namespace {

// A store to a page the interpreter ran or a native module holds.
[[gnu::noinline]] void note_watched_code_store(u32 r, u32 width) {
    const u32 page = r >> 12;
    // Dropping the mark means later stores to this page skip this step until the interpreter marks
    // it again.
    if (interp_page_marked(page)) interp_exec_maps_clear_page(page);
    if (bit(cv.native, page)) {
        // Counts each store, including one that writes the value already there.
        ++cv.page_generation[page];
        overlay_invalidate_validations();
        overlay_note_code_write(r, width);
    }
}

}  // namespace

void mem_note_code_store(u32 r, u32 width) {
    if (r >= mem_ram_size()) return;
    const u32 page = r >> 12;
    if (interp_page_marked(page) || bit(cv.native, page)) note_watched_code_store(r, width);
}

namespace {

[[gnu::noinline]] void note_text_and_code(u32 r, u32 value, u32 w) {
    mem_note_text_store(r, value, w);
    mem_note_code_store(r, w);
}

}  // namespace

// Both notes; the common store (a page the interpreter never ran, blocks
// with nothing to note) returns at once.
[[gnu::noinline]] void mem_note_code_pages(u32 r, u32 value, u32 w) {
    const u32 page = r >> 12;
    // Requires r inside RAM storage. A word at 0x1003E touches blocks 0x400 and 0x401; one at
    // 0x7FFFFE reads the extra byte at index 0x20000.
    const u32 blocks = store_note_blocks[r >> IntactRangeCache::kBlockShift] |
                       store_note_blocks[(r + w - 1) >> IntactRangeCache::kBlockShift];
    if (__builtin_expect(blocks == 0 && !interp_page_marked(page), 1)) return;
    note_text_and_code(r, value, w);
}

void mem_mark_pages_native(u32 physical, u32 length) {
    u32 first, last;
    if (!page_range(physical, length, first, last)) return;
    for (u32 page = first; page <= last; ++page) set_bit(cv.native, page);
    refresh_noted_pages();
    for (u32 page = first; page <= last; ++page) refresh_store_notes(page);
}

void mem_unmark_pages_native(u32 physical, u32 length) {
    u32 first, last;
    if (!page_range(physical, length, first, last)) return;
    for (u32 page = first; page <= last; ++page) clear_bit(cv.native, page);
    refresh_noted_pages();
    // Rebuilt rather than zeroed, since the page may also belong to the text image and still need
    // its notes.
    for (u32 page = first; page <= last; ++page) refresh_store_notes(page);
}

// Treats all of RAM as possibly replaced without store notes: each page's counter rises, old
// refusals are dropped and the written bits come from a real comparison.
void mem_bump_page_generations() {
    for (u32& g : cv.page_generation) ++g;
    overlay_invalidate_validations();
    std::memset(cv.modified, 0, sizeof cv.modified);
    cv.modified_pages = 0;
    recompute_written_pages();
    content_changed();
    mem_kernel_verdicts_clear();
    overlay_rebase_region_generations();
}

// The narrower form, which leaves page generations, overlay state and kernel verdicts alone.
void mem_recheck_text_pages() {
    std::memset(cv.modified, 0, sizeof cv.modified);
    cv.modified_pages = 0;
    recompute_written_pages();
    content_changed();
}

void mem_code_tracking_reset() {
    std::memset(cv.dirty, 0, sizeof cv.dirty);
    std::memset(cv.written, 0, sizeof cv.written);
    std::memset(cv.modified, 0, sizeof cv.modified);
    std::memset(cv.native, 0, sizeof cv.native);
    // The refreshes read the native and written bits, so they must follow the clearing above.
    refresh_noted_pages();
    refresh_all_store_notes();
    std::memset(cv.page_generation, 0, sizeof cv.page_generation);
    cv.modified_pages = 0;
    // Raised rather than zeroed, so that a number remembered from before the reset no longer
    // matches.
    ++cv.dirty_generation;
    cv.force_interp = -1;
    cv.shellwin_interp = -1;
    cv.answers_fixed = false;
    content_changed();
    interp_exec_maps_reset();
}

void mem_load_dirty_bitmap(const u32* words, u32 count) {
    std::memset(cv.dirty, 0, sizeof cv.dirty);
    // Words beyond count stay clear, and null clears the whole map.
    if (words) std::memcpy(cv.dirty, words, std::min(count, mem_dirty_word_count()) * 4);
    ++cv.dirty_generation;
    content_changed();
}

u32 mem_dirty_section_size() { return mem_dirty_word_count() * 4; }

void mem_dirty_section_save(u8* out) {
    // The byte order is fixed as low byte first, whatever the host uses.
    for (u32 i = 0; i < mem_dirty_word_count(); ++i)
        for (u32 b = 0; b < 4; ++b) out[4 * i + b] = static_cast<u8>(cv.dirty[i] >> (8 * b));
}

bool mem_dirty_section_load(const u8* in, u32 size) {
    // Refused before anything changes. A shorter section is accepted and leaves the remaining
    // pages clear, so 64 bytes fill the first 16 words.
    if (size % 4 != 0 || size / 4 > mem_dirty_word_count()) return false;
    u32 words[MEM_CODE_PAGE_WORDS] = {};
    for (u32 i = 0; i < size / 4; ++i)
        words[i] = static_cast<u32>(in[4 * i]) | static_cast<u32>(in[4 * i + 1]) << 8 |
                   static_cast<u32>(in[4 * i + 2]) << 16 | static_cast<u32>(in[4 * i + 3]) << 24;
    mem_load_dirty_bitmap(words, size / 4);
    return true;
}

// --- diagnostics -------------------------------------------------------------------

u32 mem_dirty_word0() { return cv.dirty[0]; }
u32 mem_dirty_word(u32 i) { return i < MEM_CODE_PAGE_WORDS ? cv.dirty[i] : 0; }
// Rounds up to whole words: 2 MiB is 512 pages or 16 words, 8 MiB is 2048 pages or 64 words.
u32 mem_dirty_word_count() { return ((mem_ram_size() >> 12) + 31) >> 5; }
u32 mem_text_written_word(u32 i) { return i < MEM_CODE_PAGE_WORDS ? cv.written[i] : 0; }
u32 mem_text_modified_word(u32 i) { return i < MEM_CODE_PAGE_WORDS ? cv.modified[i] : 0; }
u64 mem_code_check_fail_count() { return cv.check_fails; }
u32 mem_modified_page_count() { return cv.modified_pages; }

// Either pointer may be null when that half is not wanted.
void mem_code_mismatch_info(u64* count, CodeMismatch* last) {
    if (count) *count = cv.mismatches;
    if (last) *last = cv.last_mismatch;
}
