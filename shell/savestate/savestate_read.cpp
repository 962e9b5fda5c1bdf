// The snapshot reader: the header validator with its reasons, the two-pass
// reader (every section checked by its owner before anything is applied,
// so a refused file changes nothing) and the file loader.
#include "shell/savestate/savestate.h"

#include "compiled/kernel_bless.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/gte/gte.h"
#include "core/interp/game_entry.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "media/spu.h"

#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Turns snapshot bytes back into machine state. boot_state reads a file into a buffer and passes
// it to savestate_read, which runs savestate_validate on the header, check_sections over the
// sections and clock_state_fault on the timing values before apply_section changes anything.
// Checked sections may point straight into the caller's bytes, so that buffer has to last for the
// whole call. When boot_state or savestate_read returns 0 the cause is left in g_last_error, which
// a successful read clears.
void savestate_vram_mirror_loaded(const u8* vram);  // savestate_write.cpp

namespace {

// Tags 1 to 21 are known. They double as bit numbers in a 32-bit mask, so a tag above 31 would
// need a wider one.
constexpr u32 kTagCount = 21;
// Variable sections whose owners give no upper size: a generous bound checked
// before a payload is inflated.
constexpr u64 kVariableSectionBound = 4u << 20;

// Reads byte by byte, so p needs no alignment: 78 56 34 12 gives 0x12345678. The top byte is
// widened first, because shifting a value of 0x80 or more by 24 would not fit a signed int.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 le64(const u8* p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }

// The reason text: entries joined by ",", each cut to what still fits.
class Reasons {
public:
    Reasons(char* buf, size_t size) : buf_(buf), size_(size) {
        if (buf_ && size_) buf_[0] = 0;
    }
    [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
        // Set even without a buffer, so the verdict does not depend on whether the caller wants
        // the text.
        any_ = true;
        if (!buf_ || !size_) return;
        char entry[96];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(entry, sizeof entry, fmt, ap);
        va_end(ap);
        size_t len = std::strlen(buf_);
        // With only the terminator's place left, the entry is dropped whole, comma included.
        if (len + 1 >= size_) return;
        if (len) {
            buf_[len++] = ',';
            buf_[len] = 0;
        }
        // One byte is kept for the terminator. With size 16 and 5 characters present, the comma
        // makes 6 and leaves room for 9, so a 12-character entry is cut and the terminator lands
        // at index 15.
        const size_t room = size_ - len - 1;
        const size_t n = std::min(room, std::strlen(entry));
        std::memcpy(buf_ + len, entry, n);
        buf_[len + n] = 0;
    }
    bool any() const { return any_; }

private:
    char* buf_;
    size_t size_;
    bool any_ = false;
};

// The size a tag's payload may have, checked from its length alone (before
// any inflation).
bool length_plausible(u32 tag, u64 n) {
    // Sizes come from the owners where they are fixed. For variable sections this is only a first
    // limit, and payload_sound has the final say.
    switch (tag) {
    case SNAPSHOT_TAG_CPU: return n == CPU_SECTION_SIZE;
    case SNAPSHOT_TAG_RAM: return n == mem_ram_size();
    case SNAPSHOT_TAG_SCRATCHPAD: return n == 1024;
    // The 12-byte form adds the VBlank progress as a third word.
    case SNAPSHOT_TAG_IRQ: return n == 8 || n == 12;
    case SNAPSHOT_TAG_TIMERS: return n == TIMER_STATE_SIZE;
    case SNAPSHOT_TAG_CYCLES: return n == CLOCK_CYCLES_SECTION_SIZE;
    case SNAPSHOT_TAG_GPU: return n == gpu_state_size();
    case SNAPSHOT_TAG_VRAM: return n == SNAPSHOT_VRAM_BYTES;
    // The range test comes first, because the cast to 32 bits would let a huge length pass as a
    // small one.
    case SNAPSHOT_TAG_SPU: return n <= 0xFFFFFFFFu && spu_state_size_valid(static_cast<u32>(n));
    case SNAPSHOT_TAG_SPU_RAM: return n == spu_ram_size();
    case SNAPSHOT_TAG_CDROM: return n == cdrom_state_size();
    case SNAPSHOT_TAG_DMA: return n == dma_state_size();
    case SNAPSHOT_TAG_SIO: return n <= sio_state_size();
    // Whole 32-bit words, and no more of them than the bitmap has.
    case SNAPSHOT_TAG_DIRTY_PAGES: return n % 4 == 0 && n <= 4ull * mem_dirty_word_count();
    case SNAPSHOT_TAG_MDEC: return n <= kVariableSectionBound;
    case SNAPSHOT_TAG_ICACHE: return n == CPU_ICACHE_SECTION_SIZE;
    case SNAPSHOT_TAG_MOD_ARENAS: return n == mem_arena_state_size();
    case SNAPSHOT_TAG_GAME_ENTERED: return n == 4;
    case SNAPSHOT_TAG_SPEED: return n == CLOCK_SPEED_SECTION_SIZE;
    case SNAPSHOT_TAG_CPU_TIMING: return n == CPU_TIMING_SECTION_SIZE;
    // One leading word, then up to SPU_CD_RING_FRAMES entries of 4 bytes each.
    case SNAPSHOT_TAG_CD_AUDIO: return n >= 4 && n % 4 == 0 && n <= 4ull + 4ull * SPU_CD_RING_FRAMES;
    // Unknown tags pass with any length; check_sections reads past them and does not keep them.
    default: return true;
    }
}

// The owner's own check of a payload: what its load would accept.
bool payload_sound(u32 tag, const u8* p, u32 n) {
    // Relies on length_plausible having passed for the same tag: the game-entered case, for one,
    // reads four bytes without testing n.
    switch (tag) {
    case SNAPSHOT_TAG_GPU: return gpu_state_check(p, n) != 0;
    case SNAPSHOT_TAG_SPU: return spu_state_check(p, n) != 0;
    case SNAPSHOT_TAG_CDROM: return cdrom_state_check(p, n) != 0;
    case SNAPSHOT_TAG_DMA: return dma_state_check(p, n) != 0;
    case SNAPSHOT_TAG_SIO: return sio_state_size_valid(p, n) != 0;
    case SNAPSHOT_TAG_MDEC: return mdec_state_check(p, n) != 0;
    case SNAPSHOT_TAG_MOD_ARENAS: return mem_arena_section_valid(p, n) != 0;
    // A little-endian word that must be 0 or 1: 01 00 00 00 passes, 02 00 00 00 does not.
    case SNAPSHOT_TAG_GAME_ENTERED: return p[0] <= 1 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    case SNAPSHOT_TAG_CPU_TIMING: return cpu_timing_check(p, n);
    case SNAPSHOT_TAG_CD_AUDIO: return spu_cd_audio_state_check(p, n) != 0;
    default: return true;  // fixed sizes, checked by length_plausible
    }
}

// data points either into the snapshot's own bytes or into owned, the inflated copy. Moving a
// Section keeps the heap block where it is, so data stays valid inside the vector.
struct Section {
    u32 tag;
    const u8* data;
    u32 length;
    std::unique_ptr<u8[]> owned;
};

// Milliseconds spent per kind of work, gathered for the log line at the end of a load.
struct LoadTiming {
    double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;
};

// The last section of a tag, or null.
const Section* last_of(const std::vector<Section>& sections, u32 tag) {
    // Later sections replace earlier ones, matching the outcome of applying them in file order.
    const Section* found = nullptr;
    for (const Section& s : sections)
        if (s.tag == tag) found = &s;
    return found;
}

// A running machine's VBlank progress stays below one period, except while
// SIO0's traffic holds the VBlank back (a few frames of a memory card's
// block); 64 of the longer standard's periods is far past that, and keeps
// the frame work of the first VBlank check after a load bounded.
constexpr u32 kVblankProgressLimit = 64 * VBLANK_CYCLES_PAL;
// No instruction's result is due more than a few dozen cycles ahead.
constexpr u32 kReadyAheadLimit = 0x10000;

// The clock state a snapshot applies, against its bounds: what the catch-up
// after a load walks to must be a span a running machine can have. Empty
// when in range, else the figure that is not.
std::string clock_state_fault(const std::vector<Section>& sections) {
    char text[160];
    // Only the last counter is checked, since savestate_read applies that one and skips the
    // others.
    if (const Section* cycles = last_of(sections, SNAPSHOT_TAG_CYCLES)) {
        const u64 counter = le64(cycles->data);
        if (counter > CLOCK_CYCLES_LIMIT) {
            std::snprintf(text, sizeof text, "cycle counter 0x%016llX above 0x%016llX",
                          static_cast<unsigned long long>(counter),
                          static_cast<unsigned long long>(CLOCK_CYCLES_LIMIT));
            return text;
        }
    }
    // Unlike the counter, each of these sections gets applied, so each occurrence is checked.
    for (const Section& s : sections) {
        // The length test guards the read of the third word, which the 8-byte form does not have.
        if (s.tag == SNAPSHOT_TAG_IRQ && s.length == 12 && le32(s.data + 8) > kVblankProgressLimit) {
            std::snprintf(text, sizeof text, "VBlank progress %u cycles above %u", le32(s.data + 8),
                          kVblankProgressLimit);
            return text;
        }
        if (s.tag == SNAPSHOT_TAG_CPU_TIMING) {
            const char* names[2] = {"GTE", "multiply/divide"};
            // Word 0 belongs to the GTE and word 1 to the multiply/divide unit. A value of 65536
            // still passes; 65537 is refused.
            for (u32 k = 0; k < 2; ++k)
                if (le32(s.data + 4 * k) > kReadyAheadLimit) {
                    std::snprintf(text, sizeof text, "%s result ready %u cycles ahead, above %u", names[k],
                                  le32(s.data + 4 * k), kReadyAheadLimit);
                    return text;
                }
        }
        u32 remainder = 0, divider = 0;
        if (s.tag == SNAPSHOT_TAG_TIMERS) {
            const int counter = timer_state_out_of_range(s.data, s.length, &remainder, &divider);
            // A result of 0 or more is the number of the offending counter, with its remainder and
            // divider filled in; a negative one means all are in range.
            if (counter >= 0) {
                std::snprintf(text, sizeof text, "root counter %d prescaler remainder %u, not below its divider %u",
                              counter, remainder, divider);
                return text;
            }
        }
    }
    return {};
}

// Returns false so that a check can store its reason and leave in one statement. Text beyond 199
// characters is cut.
[[gnu::format(printf, 2, 3)]] bool refuse(std::string& why, const char* fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    why = text;
    return false;
}

// Pass 1: frames, inflates and checks every section; nothing is applied. On
// false `why` names the check that refused the stream.
bool check_sections(const u8* data, size_t size, u32 version, u32 count, std::vector<Section>& out,
                    LoadTiming& timing, std::string& why) {
    // Limits the sum of the kept payloads, so a file that repeats large sections cannot use up
    // memory. If a machine held 4,000,000 bytes, the sections together could hold 8,000,000.
    const u64 keep_limit = 2 * savestate_machine_bytes();
    u64 kept = 0;
    u32 seen = 0;
    // pos never passes size: the header check ensures the starting value, and each advance below
    // is tested first. That keeps the unsigned size - pos from wrapping.
    size_t pos = SNAPSHOT_HEADER_SIZE;
    out.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        if (size - pos < SNAPSHOT_SECTION_HEADER_SIZE)
            return refuse(why, "file cut off: section %u of %u is missing", i + 1, count);
        const u32 tag = le32(data + pos);
        const u32 compressed = le32(data + pos + 4);
        const u64 length = le64(data + pos + 8);
        pos += SNAPSHOT_SECTION_HEADER_SIZE;
        // The length is compared with what is left instead of being added to pos, because a huge
        // 64-bit length could wrap the sum.
        if (length > size - pos || length > SNAPSHOT_MAX_SIZE)
            return refuse(why, "file cut off: section %u (tag %u) holds %llu bytes, %zu are left", i + 1, tag,
                          static_cast<unsigned long long>(length), size - pos);
        const u8* payload = data + pos;
        pos += length;
        const bool known = tag >= 1 && tag <= kTagCount;

        Section s{tag, payload, static_cast<u32>(length), nullptr};
        // Compression exists from version 4 on. In an older file a flag of 1 falls through to the
        // branch that refuses any nonzero flag.
        if (version >= 4 && compressed == 1) {
            if (length < 4) return refuse(why, "section %u (tag %u): compressed payload of %llu bytes", i + 1, tag,
                                          static_cast<unsigned long long>(length));
            // A compressed payload starts with its inflated size as a 32-bit word; the zlib stream
            // follows. The size is checked against the tag and the total before memory is set
            // aside for it.
            const u32 raw = le32(payload);
            if (raw == 0 || raw > SNAPSHOT_MAX_SIZE || !length_plausible(tag, raw))
                return refuse(why, "section %u (tag %u): size %u refused", i + 1, tag, raw);
            if (kept + raw > keep_limit)
                return refuse(why, "section %u (tag %u): more payload than two machines hold", i + 1, tag);
            // The nothrow form gives null instead of an exception, so the refusal can name the
            // section.
            s.owned.reset(new (std::nothrow) u8[raw]);
            if (!s.owned) return refuse(why, "section %u (tag %u): out of memory", i + 1, tag);
            const double t0 = savestate_clock_ms();
            // Goes in as the buffer's capacity, which zlib will not write past, and comes back as
            // the bytes produced.
            uLongf got = raw;
            const int rc = uncompress(s.owned.get(), &got, payload + 4, static_cast<uLong>(length - 4));
            timing.inflate += savestate_clock_ms() - t0;
            if (rc != Z_OK)
                return refuse(why, "section %u (tag %u): decompression failed (%s)", i + 1, tag, zError(rc));
            // A stream that ends early still gives Z_OK, so the count has to be compared as well;
            // otherwise the tail of the buffer would be uninitialised.
            if (got != raw)
                return refuse(why, "section %u (tag %u): decompressed to %lu bytes, not %u", i + 1, tag,
                              static_cast<unsigned long>(got), raw);
            s.data = s.owned.get();
            s.length = raw;
        } else if (compressed != 0) {
            return refuse(why, "section %u (tag %u): compression flag %u", i + 1, tag, compressed);
        } else if (!length_plausible(tag, length)) {
            return refuse(why, "section %u (tag %u): size %llu refused", i + 1, tag,
                          static_cast<unsigned long long>(length));
        }
        // The section is not counted in kept or seen, and an inflated copy is freed at the end of
        // this round.
        if (!known) continue;  // read, checked and dropped
        if (!payload_sound(tag, s.data, s.length))
            return refuse(why, "section %u (tag %u): content refused by its device", i + 1, tag);
        // Must look at seen before the next line sets this tag's bit, or the first such section
        // would be refused too.
        if (tag == SNAPSHOT_TAG_GAME_ENTERED && (seen & (1u << tag)))
            return refuse(why, "section %u: a second game-entered section", i + 1);
        seen |= 1u << tag;
        kept += s.length;
        // For sections stored without compression this is the only test of the total; compressed
        // ones were also tested before inflating.
        if (kept > keep_limit) return refuse(why, "section %u (tag %u): more payload than two machines hold", i + 1, tag);
        out.push_back(std::move(s));
    }
    // (1 << 16) - 2 is 0xFFFE, so tags 1 to 15 are required in any version. The arena section
    // joins them when this run has arena state, and the game-entered section from version 9 on.
    const u32 required = ((1u << 16) - 2) | (mem_arena_state_size() ? 1u << SNAPSHOT_TAG_MOD_ARENAS : 0u) |
                         (version >= 9 ? 1u << SNAPSHOT_TAG_GAME_ENTERED : 0u);
    const u32 missing = required & ~seen;
    // Names the lowest missing tag only. If tags 3 and 7 are absent, missing is 0x88 and the count
    // of trailing zeros is 3.
    if (missing) return refuse(why, "section with tag %d missing", __builtin_ctz(missing));
    return true;
}

// Pass 2: one checked section applied.
bool apply_section(const Section& s, CpuContext* ctx) {
    const u8* p = s.data;
    const u32 n = s.length;
    // Copies here use n without a further test, which holds because length_plausible has matched n
    // to the destination's size.
    switch (s.tag) {
    case SNAPSHOT_TAG_CPU:
        if (!cpu_load_state(ctx, p, n)) return false;
        // Works on the context that cpu_load_state has just filled, so the two calls cannot be
        // swapped.
        gte_load_state(ctx);
        return true;
    case SNAPSHOT_TAG_RAM:
        std::memcpy(mem_ram_base(), p, n);
        // The memcpy goes straight to RAM, so the invalidation has to be requested separately, for
        // the whole range written.
        mem_kernel_bless_invalidate(0, n);
        return true;
    case SNAPSHOT_TAG_SCRATCHPAD: std::memcpy(mem_scratchpad_base(), p, n); return true;
    case SNAPSHOT_TAG_IRQ:
        irq_set_stat(le32(p));
        irq_set_mask(le32(p + 4));
        // The short form carries no progress, so the count starts from 0.
        clock_set_vblank_progress(n == 12 ? le32(p + 8) : 0);
        return true;
    case SNAPSHOT_TAG_TIMERS: return timer_load_state(p, n);
    case SNAPSHOT_TAG_CYCLES:
        if (!clock_load_cycles(p, n)) return false;
        // The fraction starts from zero, so none of the previous machine's remainder is added to
        // the restored counter.
        guest_clock.frac = 0;
        return true;
    case SNAPSHOT_TAG_GPU: return gpu_state_load(p, n) != 0;
    case SNAPSHOT_TAG_VRAM:
        // 1024 by 512 pixels of 2 bytes make 1,048,576 bytes. The renderer and the mirror are
        // given the same payload, so the two agree after the load.
        backend_upload_restore(0, 0, 1024, 512, reinterpret_cast<const u16*>(p));
        savestate_vram_mirror_loaded(p);
        return true;
    case SNAPSHOT_TAG_SPU: return spu_state_load(p, n) != 0;
    case SNAPSHOT_TAG_SPU_RAM: std::memcpy(spu_ram_ptr(), p, n); return true;
    case SNAPSHOT_TAG_CDROM: return cdrom_state_load(p, n) != 0;
    case SNAPSHOT_TAG_DMA: return dma_load_state(p, n) != 0;
    case SNAPSHOT_TAG_SIO: return sio_state_load(p, n) != 0;
    case SNAPSHOT_TAG_DIRTY_PAGES: {
        // The words are decoded into a vector of their own, since the payload may lie unaligned in
        // the file. A 12-byte section gives 3 words.
        std::vector<u32> words(n / 4);
        for (u32 i = 0; i < n / 4; ++i) words[i] = le32(p + 4 * i);
        mem_load_dirty_bitmap(words.data(), n / 4);
        return true;
    }
    case SNAPSHOT_TAG_MDEC: return mdec_state_load(p, n) != 0;
    case SNAPSHOT_TAG_ICACHE: return cpu_icache_state_load(p, n);
    case SNAPSHOT_TAG_MOD_ARENAS: return mem_arena_load(p, n) != 0;
    case SNAPSHOT_TAG_GAME_ENTERED: game_entry_set_reached(p[0] != 0); return true;
    case SNAPSHOT_TAG_SPEED: return clock_load_speed_state(p, n);
    case SNAPSHOT_TAG_CPU_TIMING: return cpu_timing_load(ctx, p, n);
    case SNAPSHOT_TAG_CD_AUDIO: return spu_cd_audio_state_load(p, n) != 0;
    default: return true;
    }
}

// Why the last write or read failed; empty after a success.
std::string g_last_error;

// Records the cause of a failed read; returns 0.
int read_failed(std::string cause) {
    // The 0 lets callers record a cause and return failure in one statement.
    g_last_error = std::move(cause);
    return 0;
}

}  // namespace

// The pointer belongs to g_last_error and may become stale at the next read or write, so keep a
// copy of the text, as the executor does.
const char* savestate_last_error() { return g_last_error.c_str(); }
void savestate_set_last_error(const std::string& cause) { g_last_error = cause; }

// Looks at the header alone and returns 1 if it fits this run. Most mismatches are collected so
// that one message can list several; those that return at once make the later comparisons
// pointless.
int savestate_validate(const void* header, size_t size, u32 bios_id, u32 entry, char* reason, size_t reason_size) {
    Reasons r(reason, reason_size);
    // Without a whole header no field can be read, so nothing further is compared.
    if (!header || size < SNAPSHOT_HEADER_SIZE) {
        r.add("missing_or_truncated");
        return 0;
    }
    if (size > SNAPSHOT_MAX_SIZE) {
        r.add("too_large");
        return 0;
    }
    const u8* h = static_cast<const u8*>(header);
    // The word at offset 28 is not examined here; it is the section count, which savestate_read
    // checks.
    const u32 magic = le32(h), version = le32(h + 4), bios = le32(h + 8), game = le32(h + 12);
    const u32 codegen = le32(h + 16), abi = le32(h + 20), generator = le32(h + 24), profile = le32(h + 32);
    if (magic != SNAPSHOT_MAGIC) r.add("magic=%08X(want %08X)", magic, SNAPSHOT_MAGIC);
    // A different profile ends the comparison, so at most a magic mismatch is listed alongside it.
    if (profile != savestate_profile_word()) {
        const u32 here = mem_ram_size() >> 20;
        // A difference in RAM size alone gets a message of its own. With 2 MiB here (0x200000 >>
        // 20 is 2), the file is reported as 8 MiB, and the other way round.
        if (profile == savestate_profile_word_other_ram())
            r.add("main_ram=%uMiB(want %uMiB)", here == 8 ? 2u : 8u, here);
        else
            r.add("enhancement_memory_layout_or_execution_profile");
        return 0;
    }
    if (version < SNAPSHOT_VERSION_MIN || version > SNAPSHOT_VERSION)
        r.add("version=%u(want %u..%u)", version, SNAPSHOT_VERSION_MIN, SNAPSHOT_VERSION);
    if (bios != bios_id) r.add("bios=%08X(want %08X)", bios, bios_id);
    if (game != entry) r.add("entry=%08X(want %08X)", game, entry);
    if (codegen != savestate_codegen_hash()) r.add("codegen_hash=%08X(want %08X)", codegen, savestate_codegen_hash());
    if (abi != SNAPSHOT_ABI_TAG)
        r.add("abi_tag=%d(want %d)", static_cast<int>(abi), static_cast<int>(SNAPSHOT_ABI_TAG));
    if (generator != SNAPSHOT_GENERATOR_VERSION)
        r.add("codegen_ver=%u(want %u)", generator, SNAPSHOT_GENERATOR_VERSION);
    return r.any() ? 0 : 1;
}

int savestate_read(const void* data, size_t size, u32 bios_id, u32 entry, CpuContext* ctx) {
    const double start = savestate_clock_ms();
    char reason[256];
    if (!savestate_validate(data, size, bios_id, entry, reason, sizeof reason)) {
        // Guards against an empty text, so the log line and the stored cause always say something.
        const char* text = reason[0] ? reason : "unknown";
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 %s\n", text);
        return read_failed(std::string("header refused: ") + text);
    }
    if (!ctx) return read_failed("no CPU context to load into");
    const u8* bytes = static_cast<const u8*>(data);
    const u32 version = le32(bytes + 4);
    const u32 count = le32(bytes + 28);
    // The count bounds both the loop and the reserve in check_sections, so it is limited before
    // either uses it.
    if (count < 1 || count > 256)
        return read_failed("header refused: section count " + std::to_string(count) + " (want 1..256)");

    LoadTiming timing;
    std::vector<Section> sections;
    std::string why;
    // Growing the section list or a reason string may throw. Nothing has been applied at this
    // point, so the exception can become an ordinary refusal.
    try {
        if (!check_sections(bytes, size, version, count, sections, timing, why)) return read_failed(why);
    } catch (const std::bad_alloc&) {
        return read_failed("out of memory");
    }
    // The last check that comes before any change to the machine.
    if (const std::string fault = clock_state_fault(sections); !fault.empty()) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 clock state out of range: %s\n", fault.c_str());
        return read_failed("clock state out of range: " + fault);
    }

    // The counter first: the sections stored against it (the CPU's ready
    // cycles, the SPU's sample phase, the CD-ROM's and MDEC's delays) are
    // re-based on the restored counter wherever they stand in the file, and
    // the scheduler with them. Every section passed its owner's check: an
    // apply does not refuse.
    const Section* counter = last_of(sections, SNAPSHOT_TAG_CYCLES);
    // Applies one section and adds its time to the matching total; a failed section adds none.
    auto apply_timed = [&](const Section& s) {
        const double t0 = savestate_clock_ms();
        if (!apply_section(s, ctx)) return false;
        const double spent = savestate_clock_ms() - t0;
        switch (s.tag) {
        case SNAPSHOT_TAG_RAM: timing.ram += spent; break;
        case SNAPSHOT_TAG_VRAM: timing.vram += spent; break;
        case SNAPSHOT_TAG_SPU_RAM: timing.spuram += spent; break;
        default: timing.other += spent; break;
        }
        return true;
    };
    // A null section means that the cycle counter was not found, so that tag is named instead.
    auto apply_failed = [&](const Section* s) {
        return read_failed("section with tag " + std::to_string(s ? s->tag : SNAPSHOT_TAG_CYCLES) +
                           " could not be applied");
    };
    if (!counter || !apply_timed(*counter)) return apply_failed(counter);
    // Skips all counter sections, not just the one already applied; an earlier duplicate would
    // otherwise overwrite it.
    for (const Section& s : sections)
        if (s.tag != SNAPSHOT_TAG_CYCLES && !apply_timed(s)) return apply_failed(&s);
    // These two follow the loop because the clock and memory state they announce is complete only
    // once all sections are in place.
    clock_events_changed();
    mem_bump_page_generations();
    // read= is a constant 0.0, since reading the file happens in boot_state, outside the time
    // measured here.
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 timing.inflate, timing.ram, timing.vram, timing.spuram, timing.other,
                 savestate_clock_ms() - start, size);
    g_last_error.clear();
    return 1;
}

int boot_state(const char* path, u32 bios_id, u32 entry, CpuContext* ctx) {
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        // errno is saved before the message is printed, because output calls may change it. A null
        // path counts as a missing file.
        const int err = path ? errno : ENOENT;
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 missing %s\n", path ? path : "(null)");
        return read_failed(std::string("cannot open the file: ") + std::strerror(err));
    }
    // Stays -1 if the seek fails; ftell also returns -1 on failure, so one range test covers both.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // The casts keep the comparison signed, so -1 counts as too small instead of turning into a
    // huge unsigned number.
    if (size < static_cast<long>(SNAPSHOT_HEADER_SIZE) || size > static_cast<long>(SNAPSHOT_MAX_SIZE)) {
        std::fprintf(stderr, "boot_state: reject \xE2\x80\x94 bad size %ld for %s\n", size, path);
        std::fclose(f);
        return read_failed("file size " + std::to_string(size) + " bytes (want " +
                           std::to_string(SNAPSHOT_HEADER_SIZE) + " to " + std::to_string(SNAPSHOT_MAX_SIZE) + ")");
    }
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[static_cast<size_t>(size)]);
    // A short read counts as a failure: all size bytes must arrive, or the sections at the end
    // would be uninitialised memory.
    const bool read = buf && std::fseek(f, 0, SEEK_SET) == 0 &&
                      std::fread(buf.get(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(f);
    // Tested before read, which is false in this case too and would blame the file for a lack of
    // memory.
    if (!buf) return read_failed("out of memory");
    if (!read) return read_failed(std::string("cannot read the file: ") + std::strerror(err));
    // buf is released only after this call has returned, as sections stored without compression
    // are applied directly from it.
    return savestate_read(buf.get(), static_cast<size_t>(size), bios_id, entry, ctx);
}
