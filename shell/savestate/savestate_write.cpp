// The snapshot writer: header, sections in their fixed order, the
// compression rule, the file and memory targets, and the VRAM mirror that
// uncompressed snapshots take VRAM from.
#include "shell/savestate/savestate.h"

#include "build_constants.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/interp/game_entry.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "input/sio_state.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "platform/fs.h"
#include "shell/savestate/savestate_pending.h"

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Writes the running machine as one snapshot: a nine-word header, then sections that each carry a
// tag, a compression flag and a length. savestate_write settles the clock and sound first;
// write_header and write_sections then send their bytes through emit to a file or a growing memory
// buffer. The file and memory entry points differ in that target and in the raw flag, which turns
// compression off. g_mirror keeps a VRAM copy between raw snapshots so that only changed rows need
// copying, and g_boot holds at most one armed file write.
void savestate_set_last_error(const std::string& cause);  // savestate_read.cpp

namespace {

// Sections shorter than this many bytes are stored as they are.
constexpr u32 kCompressFrom = 256;
constexpr u64 kFirstCapacity = 0x200000;     // compressed snapshots
constexpr u64 kFirstCapacityRaw = 0xC00000;  // uncompressed: an 8 MiB machine fits
constexpr u32 kVramRows = 512;
constexpr u32 kVramRowBytes = 2048;

// The VRAM copy uncompressed snapshots take their VRAM section from.
struct SnapshotVramMirror {
    // Stays allocated until savestate_vram_mirror_release, so later snapshots reuse it.
    std::vector<u16> pixels;  // 1024 x 512, allocated on first use
    // True once pixels holds a full copy. Copying only dirty rows is correct only on top of such a
    // copy.
    bool valid = false;
    // The row count and flag of the last sync, returned by the two query functions; the sync
    // itself does not decide by them.
    u32 dirty_rows = kVramRows;
    u32 incremental = 0;
};
SnapshotVramMirror g_mirror;

// The boot snapshot armed for the game's entry.
struct PendingBootFile {
    // Cleared before the write starts, so one arming gives at most one attempt.
    bool armed = false;
    char path[512] = {};
    u32 bios_id = 0;
    u32 entry = 0;
};
PendingBootFile g_boot;

void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put_le64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Appends bytes to the writer's target, growing a memory target.
bool emit(SnapshotWriter* w, const void* data, u64 n) {
    // Returns before data is touched, because an empty section may come with a null pointer.
    if (n == 0) return true;
    if (w->file) {
        if (std::fwrite(data, 1, n, w->file) != n) return false;
        w->used += n;
        return true;
    }
    if (w->used + n > w->capacity) {
        // Doubles until the data fits: from 0x200000, a need of 0x500000 bytes goes through
        // 0x400000 to 0x800000. The test inside the loop stops before the doubling could overflow.
        u64 cap = w->capacity ? w->capacity : 0x40000;
        while (cap < w->used + n) {
            if (cap > static_cast<u64>(INT64_MAX) / 2) return false;
            cap *= 2;
        }
        u8* grown = static_cast<u8*>(std::realloc(w->buffer, cap));
        // A failed realloc leaves the old block valid and still in w->buffer, so write_mem can
        // free it.
        if (!grown) return false;
        w->buffer = grown;
        w->capacity = cap;
    }
    std::memcpy(w->buffer + w->used, data, n);
    w->used += n;
    return true;
}

// A device section: a buffer of the owner's size filled by its save.
template <class Save>
bool put_device(SnapshotWriter* w, u32 tag, u32 size, Save&& save) {
    // At least one byte, so that save gets a real pointer even when the device reports size 0. The
    // section still records the true size.
    std::vector<u8> buf(size ? size : 1);
    save(buf.data());
    return savestate_put_section(w, tag, buf.data(), size) != 0;
}

bool put_small(SnapshotWriter* w, u32 tag, const u8* data, u32 size) {
    // Goes straight to savestate_append, so these sections are stored uncompressed whatever their
    // length.
    return savestate_append(w, tag, 0, data, size) != 0;
}

bool write_header(SnapshotWriter* w, u32 bios_id, u32 entry, u32 sections) {
    // The order is part of the format: legacy_target in the slot code reads the first three words
    // as magic, version and BIOS id.
    const u32 words[9] = {SNAPSHOT_MAGIC,   SNAPSHOT_VERSION,           bios_id,  entry,
                          savestate_codegen_hash(), SNAPSHOT_ABI_TAG, SNAPSHOT_GENERATOR_VERSION,
                          sections,         savestate_profile_word()};
    u8 bytes[SNAPSHOT_HEADER_SIZE];
    for (int i = 0; i < 9; ++i) put_le32(bytes + 4 * i, words[i]);
    return emit(w, bytes, sizeof bytes);
}

// Each optional section must use the same condition as the count in savestate_write, or the header
// would announce a wrong number of sections. Writing stops at the first failure, leaving a partial
// target for the caller to discard.
bool write_sections(SnapshotWriter* w, CpuContext* ctx) {
    u8 cpu[CPU_SECTION_SIZE];
    cpu_save_state(ctx, cpu);
    if (!savestate_put_section(w, SNAPSHOT_TAG_CPU, cpu, sizeof cpu)) return false;
    if (!savestate_put_section(w, SNAPSHOT_TAG_RAM, mem_ram_base(), mem_ram_size())) return false;
    if (!savestate_put_section(w, SNAPSHOT_TAG_SCRATCHPAD, mem_scratchpad_base(), 1024)) return false;
    if (const u32 n = mem_arena_state_size())
        if (!put_device(w, SNAPSHOT_TAG_MOD_ARENAS, n, mem_arena_save)) return false;

    u8 irq[12];
    put_le32(irq, irq_stat());
    put_le32(irq + 4, irq_mask());
    put_le32(irq + 8, clock_vblank_progress());
    if (!put_small(w, SNAPSHOT_TAG_IRQ, irq, sizeof irq)) return false;
    if (!savestate_put_timers(w)) return false;
    // Commits what is still waiting in the clock's batch, so that the saved cycle counts do not
    // leave it out.
    savestate_flush_cycles();
    u8 cycles[CLOCK_CYCLES_SECTION_SIZE];
    clock_save_cycles(cycles);
    if (!put_small(w, SNAPSHOT_TAG_CYCLES, cycles, sizeof cycles)) return false;

    if (!put_device(w, SNAPSHOT_TAG_GPU, gpu_state_size(), gpu_state_save)) return false;
    // The mirror is used only for raw snapshots with dirty-row tracking on; otherwise VRAM is read
    // back in full from the renderer.
    if (w->raw && gpu_vram_dirty_tracking()) {
        savestate_vram_sync();
        if (!savestate_put_section(w, SNAPSHOT_TAG_VRAM, g_mirror.pixels.data(), SNAPSHOT_VRAM_BYTES)) return false;
    } else if (!savestate_put_vram_readback(w)) {
        return false;
    }
    if (!put_device(w, SNAPSHOT_TAG_SPU, spu_state_size(), spu_state_save)) return false;
    if (!savestate_put_section(w, SNAPSHOT_TAG_SPU_RAM, spu_ram_ptr(), spu_ram_size())) return false;
    if (!put_device(w, SNAPSHOT_TAG_CDROM, cdrom_state_size(), cdrom_state_save)) return false;
    if (!put_device(w, SNAPSHOT_TAG_DMA, dma_state_size(), dma_save_state)) return false;
    if (!put_device(w, SNAPSHOT_TAG_SIO, sio_state_size(), [](u8* b) { sio_state_save(b); })) return false;
    if (!put_device(w, SNAPSHOT_TAG_MDEC, mdec_state_size(), mdec_state_save)) return false;
    u8 icache[CPU_ICACHE_SECTION_SIZE];
    cpu_icache_state_save(icache);
    if (!savestate_put_section(w, SNAPSHOT_TAG_ICACHE, icache, sizeof icache)) return false;

    const u32 words = mem_dirty_word_count();
    std::vector<u8> dirty(static_cast<size_t>(words) * 4);
    // Stored word by word in little-endian order, so the bytes do not depend on the host's byte
    // order.
    for (u32 i = 0; i < words; ++i) put_le32(dirty.data() + 4 * i, mem_dirty_word(i));
    if (!savestate_put_section(w, SNAPSHOT_TAG_DIRTY_PAGES, dirty.data(), dirty.size())) return false;

    u8 entered[4] = {static_cast<u8>(game_entry_reached() ? 1 : 0), 0, 0, 0};
    if (!put_small(w, SNAPSHOT_TAG_GAME_ENTERED, entered, sizeof entered)) return false;
    if (!put_device(w, SNAPSHOT_TAG_CD_AUDIO, spu_cd_audio_state_size(), spu_cd_audio_state_save)) return false;
    u8 timing[CPU_TIMING_SECTION_SIZE];
    cpu_timing_save(ctx, timing);
    if (!put_small(w, SNAPSHOT_TAG_CPU_TIMING, timing, sizeof timing)) return false;
    if (clock_speed_section_wanted()) {
        u8 speed[CLOCK_SPEED_SECTION_SIZE];
        clock_save_speed_state(speed);
        if (!put_small(w, SNAPSHOT_TAG_SPEED, speed, sizeof speed)) return false;
    }
    return true;
}

// On success the caller owns the buffer and releases it with free. On failure the outputs are left
// unset and the buffer is freed here.
int write_mem(CpuContext* ctx, u32 bios_id, u32 entry, u8** out_buffer, size_t* out_size, bool raw) {
    if (!out_buffer || !out_size) return 0;
    SnapshotWriter w{};
    w.raw = raw ? 1 : 0;
    w.capacity = raw ? kFirstCapacityRaw : kFirstCapacity;
    w.buffer = static_cast<u8*>(std::malloc(w.capacity));
    if (!w.buffer) return 0;
    if (!savestate_write(&w, ctx, bios_id, entry)) {
        // Must free w.buffer and not a saved copy of the first pointer, since emit may have moved
        // the block.
        std::free(w.buffer);
        return 0;
    }
    *out_buffer = w.buffer;
    *out_size = static_cast<size_t>(w.used);
    return 1;
}

void mirror_full_copy(const u16* vram) {
    std::memcpy(g_mirror.pixels.data(), vram, SNAPSHOT_VRAM_BYTES);
    g_mirror.valid = true;
    g_mirror.dirty_rows = kVramRows;
    g_mirror.incremental = 0;
}

}  // namespace

u32 savestate_codegen_hash() { return KELVANE_CODEGEN_HASH; }

u32 savestate_profile_word() {
    // Folds memory layout, RAM size and build into one word by XOR, so a change in one of them
    // changes the header.
    return mem_arena_layout_tag() ^ (mem_ram_is_8mb() ? KELVANE_SNAPSHOT_RAM8_WORD : 0u) ^ KELVANE_SNAPSHOT_BUILD_WORD;
}

// XOR with the same word twice cancels out, so this gives the 8 MiB value on a smaller machine and
// the smaller machine's value on an 8 MiB one.
u32 savestate_profile_word_other_ram() { return savestate_profile_word() ^ KELVANE_SNAPSHOT_RAM8_WORD; }

u64 savestate_machine_bytes() {
    // 19 sections that are always written plus the two optional ones, arenas and speed. Both are
    // counted even when absent, so the result is an upper figure for an uncompressed snapshot.
    const u64 sections = 21;
    return sections * SNAPSHOT_SECTION_HEADER_SIZE + SNAPSHOT_HEADER_SIZE + CPU_SECTION_SIZE + mem_ram_size() + 1024 +
           mem_arena_state_size() + 12 + TIMER_STATE_SIZE + CLOCK_CYCLES_SECTION_SIZE + gpu_state_size() +
           SNAPSHOT_VRAM_BYTES + spu_state_size() + spu_ram_size() + cdrom_state_size() + dma_state_size() +
           sio_state_size() + mdec_state_size() + CPU_ICACHE_SECTION_SIZE + 4ull * mem_dirty_word_count() + 4 +
           spu_cd_audio_state_size() + CPU_TIMING_SECTION_SIZE + CLOCK_SPEED_SECTION_SIZE;
}

double savestate_clock_ms() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so differences between two
    // readings are usable as durations; the value itself is not a time of day.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void savestate_flush_cycles() {
    // Every charge waits in the clock's batch; committing it runs the events
    // that fell due.
    clock_commit_pending();
}

// The section header is 4 bytes of tag, 4 of compression flag and 8 of length. The length is that
// of the stored bytes, so for a compressed section it covers the packed data and its size prefix.
int savestate_append(SnapshotWriter* w, u32 tag, u32 compressed, const void* data, u64 length) {
    if (!w || (!data && length)) return 0;
    u8 head[SNAPSHOT_SECTION_HEADER_SIZE];
    put_le32(head, tag);
    put_le32(head + 4, compressed);
    put_le64(head + 8, length);
    return emit(w, head, sizeof head) && emit(w, data, length) ? 1 : 0;
}

int savestate_put_section(SnapshotWriter* w, u32 tag, const void* data, u64 length) {
    if (!w || (!data && length)) return 0;
    // The upper limit exists because the unpacked size is stored in a 32-bit prefix.
    if (!w->raw && length >= kCompressFrom && length <= 0xFFFFFFFFu) {
        const uLong bound = compressBound(static_cast<uLong>(length));
        std::vector<u8> packed;
        bool ok = true;
        // Running out of memory here is not an error: the section falls through to the
        // uncompressed form, as it does when zlib fails.
        try {
            packed.resize(static_cast<size_t>(bound) + 4);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        uLongf packed_size = bound;
        // Level 1 favours speed over size. The stream starts at offset 4, after the unpacked
        // length, so 0x200000 bytes of RAM begin with 00 00 20 00. The result is kept even if it
        // is no smaller than the input.
        if (ok && compress2(packed.data() + 4, &packed_size, static_cast<const Bytef*>(data),
                            static_cast<uLong>(length), 1) == Z_OK) {
            put_le32(packed.data(), static_cast<u32>(length));
            return savestate_append(w, tag, 1, packed.data(), static_cast<u64>(packed_size) + 4);
        }
    }
    return savestate_append(w, tag, 0, data, length);
}

int savestate_put_timers(SnapshotWriter* w) {
    u8 timers[TIMER_STATE_SIZE];
    timer_save_state(timers);
    return savestate_append(w, SNAPSHOT_TAG_TIMERS, 0, timers, sizeof timers);
}

int savestate_put_vram_readback(SnapshotWriter* w) {
    std::vector<u16> vram(SNAPSHOT_VRAM_BYTES / 2);
    backend_vram_transfer_out(0, 0, 1024, 512, vram.data());
    // Reports a full copy to the query functions. The mirror's pixels and valid flag are not
    // changed here.
    g_mirror.dirty_rows = kVramRows;
    g_mirror.incremental = 0;
    return savestate_put_section(w, SNAPSHOT_TAG_VRAM, vram.data(), SNAPSHOT_VRAM_BYTES);
}

int savestate_write(SnapshotWriter* w, CpuContext* ctx, u32 bios_id, u32 entry) {
    if (!w || !ctx) return 0;
    // Has to equal the number of sections write_sections emits: 18 + 1 fixed ones, one more with
    // mod arenas and one more with the speed section.
    const u32 sections = 18 + (mem_arena_state_size() ? 1 : 0) + 1 + (clock_speed_section_wanted() ? 1 : 0);
    // Pending cycles, due events and sound are brought up to date before the first section, so
    // that the sections describe the same moment.
    savestate_flush_cycles();
    clock_catch_up_events();
    spu_render();
    return write_header(w, bios_id, entry, sections) && write_sections(w, ctx) ? 1 : 0;
}

int savestate_write_file(CpuContext* ctx, u32 bios_id, u32 entry, const char* path) {
    if (!ctx || !path || !*path) {
        savestate_set_last_error("no file to write to");
        return 0;
    }
    // Into a temporary file beside the target, renamed over it only when
    // complete: a failed save keeps the previous file.
    std::string error;
    const bool written = fs_replace_file_with(
        path,
        [&](std::FILE* f) {
            SnapshotWriter w{};
            w.file = f;
            // A false result makes the callback report failure, so the incomplete file does not
            // replace the target.
            return savestate_write(&w, ctx, bios_id, entry) != 0;
        },
        &error);
    // Success clears the last error, so an earlier cause does not linger.
    savestate_set_last_error(written ? std::string() : error);
    return written ? 1 : 0;
}

int savestate_write_mem(CpuContext* ctx, u32 bios_id, u32 entry, u8** out_buffer, size_t* out_size) {
    return write_mem(ctx, bios_id, entry, out_buffer, out_size, false);
}

int savestate_write_mem_raw(CpuContext* ctx, u32 bios_id, u32 entry, u8** out_buffer, size_t* out_size) {
    return write_mem(ctx, bios_id, entry, out_buffer, out_size, true);
}

void savestate_set_pending_file(const char* path, u32 bios_id, u32 entry) {
    // Resetting zeroes the whole path, which leaves a terminator after strncpy copies at most 511
    // bytes. A null path therefore just disarms.
    g_boot = PendingBootFile{};
    if (!path) return;
    std::strncpy(g_boot.path, path, sizeof g_boot.path - 1);
    g_boot.bios_id = bios_id;
    g_boot.entry = entry;
    g_boot.armed = true;
}

void savestate_write_pending_file(CpuContext* ctx) {
    if (!g_boot.armed) return;
    // Disarmed first, so a failed write is not tried again at the next call.
    g_boot.armed = false;
    savestate_write_file(ctx, g_boot.bios_id, g_boot.entry, g_boot.path);
}

// --- VRAM mirror -------------------------------------------------------------

void savestate_vram_sync() {
    // Also true after a release, so the mirror is rebuilt from scratch and must start as invalid.
    if (g_mirror.pixels.empty()) {
        g_mirror.pixels.assign(SNAPSHOT_VRAM_BYTES / 2, 0);
        g_mirror.valid = false;
    }
    const u16* vram = gpu_vram();
    // Without tracking there is no record of changed rows, so everything is copied.
    if (!gpu_vram_dirty_tracking()) {
        mirror_full_copy(vram);
        return;
    }
    const int count = gpu_vram_dirty_count();
    g_mirror.dirty_rows = static_cast<u32>(count);
    // With all 512 rows dirty, or no valid base copy, a single full copy is made instead of a walk
    // over the rows.
    if (count < static_cast<int>(kVramRows) && g_mirror.valid) {
        const u64* bits = gpu_vram_dirty_bitmap();
        // One bit per row in 64-bit words: row 130 is bit 2 of word 2. A row is 1024 pixels, or
        // 2048 bytes.
        for (u32 r = 0; r < kVramRows; ++r)
            if ((bits[r / 64] >> (r % 64)) & 1)
                std::memcpy(g_mirror.pixels.data() + r * 1024, vram + r * 1024, kVramRowBytes);
        g_mirror.incremental = 1;
    } else {
        std::memcpy(g_mirror.pixels.data(), vram, SNAPSHOT_VRAM_BYTES);
        g_mirror.valid = true;
        g_mirror.incremental = 0;
    }
    // The optional check compares the mirror with a full readback from the renderer and, on a
    // mismatch, takes the readback, so the snapshot being written gets those pixels.
    if (gpu_vram_dirty_verify_enabled()) {
        std::vector<u16> back(SNAPSHOT_VRAM_BYTES / 2);
        backend_vram_transfer_out(0, 0, 1024, 512, back.data());
        if (std::memcmp(back.data(), g_mirror.pixels.data(), SNAPSHOT_VRAM_BYTES) != 0) {
            std::fprintf(stderr, "kelvane: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xE2\x80\x94 forcing full mirror\n",
                         g_mirror.dirty_rows, static_cast<int>(g_mirror.incremental));
            mirror_full_copy(back.data());
        }
    }
    // Cleared only after the copy, so that the next sync sees just the rows changed since this
    // one.
    gpu_vram_dirty_clear();
}

u32 savestate_vram_mirror_dirty_rows() { return g_mirror.dirty_rows; }
u32 savestate_vram_mirror_incremental() { return g_mirror.incremental; }

// Forces a full copy at the next sync while keeping the allocation.
void savestate_vram_mirror_invalidate() {
    g_mirror.valid = false;
    g_mirror.dirty_rows = kVramRows;
    g_mirror.incremental = 0;
}

void savestate_vram_mirror_release() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<u16>().swap(g_mirror.pixels);
    savestate_vram_mirror_invalidate();
}

// Called by the reader once a VRAM section is applied.
void savestate_vram_mirror_loaded(const u8* vram) {
    // Without tracking, later changes would go unnoticed, so the mirror is dropped instead of
    // filled.
    if (!gpu_vram_dirty_tracking()) {
        savestate_vram_mirror_invalidate();
        return;
    }
    if (g_mirror.pixels.empty()) g_mirror.pixels.assign(SNAPSHOT_VRAM_BYTES / 2, 0);
    std::memcpy(g_mirror.pixels.data(), vram, SNAPSHOT_VRAM_BYTES);
    g_mirror.valid = true;
    // Mirror and VRAM now match, so rows marked by the load itself need no copying at the next
    // sync.
    gpu_vram_dirty_clear();
}
