// Machine snapshots: one byte stream holding the whole emulated machine, a
// 36-byte header and tagged sections, most of them zlib-compressed. The same
// stream serves the save-state slot files, the in-memory snapshots of the
// rollback self-check and the pre-load backup. Each device fills and reads
// its own section; this module frames them, checks them and applies them.
// Emulation thread only.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>
#include <cstdio>

inline constexpr u32 SNAPSHOT_MAGIC = 0x50535842u;  // "BXSP"
inline constexpr u32 SNAPSHOT_VERSION = 9;
inline constexpr u32 SNAPSHOT_VERSION_MIN = 7;
inline constexpr u32 SNAPSHOT_ABI_TAG = 0x0002001Eu;
inline constexpr u32 SNAPSHOT_GENERATOR_VERSION = 18;
inline constexpr u32 SNAPSHOT_HEADER_SIZE = 36;
inline constexpr u32 SNAPSHOT_SECTION_HEADER_SIZE = 16;
inline constexpr u64 SNAPSHOT_MAX_SIZE = 0x4000000u;  // 64 MiB
inline constexpr u32 SNAPSHOT_VRAM_BYTES = 1024 * 512 * 2;

struct SnapshotHeader {
    u32 magic;
    u32 version;
    u32 bios_id;
    u32 game_entry;
    u32 codegen_hash;
    u32 abi_tag;
    u32 generator_version;
    u32 section_count;
    u32 profile_word;
};
static_assert(sizeof(SnapshotHeader) == SNAPSHOT_HEADER_SIZE);

struct SnapshotSectionHeader {
    u32 tag;
    u32 compressed;
    u64 length;
};
static_assert(sizeof(SnapshotSectionHeader) == SNAPSHOT_SECTION_HEADER_SIZE);

enum SnapshotTag : u32 {
    SNAPSHOT_TAG_CPU = 1,
    SNAPSHOT_TAG_RAM = 2,
    SNAPSHOT_TAG_SCRATCHPAD = 3,
    SNAPSHOT_TAG_IRQ = 4,
    SNAPSHOT_TAG_TIMERS = 5,
    SNAPSHOT_TAG_CYCLES = 6,
    SNAPSHOT_TAG_GPU = 7,
    SNAPSHOT_TAG_VRAM = 8,
    SNAPSHOT_TAG_SPU = 9,
    SNAPSHOT_TAG_SPU_RAM = 10,
    SNAPSHOT_TAG_CDROM = 11,
    SNAPSHOT_TAG_DMA = 12,
    SNAPSHOT_TAG_SIO = 13,
    SNAPSHOT_TAG_DIRTY_PAGES = 14,
    SNAPSHOT_TAG_MDEC = 15,
    SNAPSHOT_TAG_ICACHE = 16,
    SNAPSHOT_TAG_MOD_ARENAS = 17,
    SNAPSHOT_TAG_GAME_ENTERED = 18,
    SNAPSHOT_TAG_SPEED = 19,
    SNAPSHOT_TAG_CPU_TIMING = 20,
    SNAPSHOT_TAG_CD_AUDIO = 21,
};

// One write's state: exactly one of file and buffer is the target.
struct SnapshotWriter {
    std::FILE* file;
    u8* buffer;
    u64 used;
    u64 capacity;
    u32 raw;  // 1: never compress
};

// --- writing -------------------------------------------------------------

// The header and every section of the current machine; 1 when complete.
int savestate_write(SnapshotWriter* writer, CpuContext* ctx, u32 bios_id, u32 entry);
// A compressed snapshot to `path`, replacing it only when the whole write
// succeeded (a failed write leaves the previous file as it was).
int savestate_write_file(CpuContext* ctx, u32 bios_id, u32 entry, const char* path);
// A compressed snapshot in a new heap buffer (std::free it); nothing is
// returned on failure.
int savestate_write_mem(CpuContext* ctx, u32 bios_id, u32 entry, u8** out_buffer, size_t* out_size);
// The same, never compressed, with VRAM from the snapshot's VRAM mirror.
int savestate_write_mem_raw(CpuContext* ctx, u32 bios_id, u32 entry, u8** out_buffer, size_t* out_size);
// One section under the compression rule (256 bytes up, unless raw).
int savestate_put_section(SnapshotWriter* writer, u32 tag, const void* data, u64 length);
// A 16-byte section header and `length` payload bytes.
int savestate_append(SnapshotWriter* writer, u32 tag, u32 compressed, const void* data, u64 length);
int savestate_put_timers(SnapshotWriter* writer);
int savestate_put_vram_readback(SnapshotWriter* writer);

// The boot snapshot written when the game's entry pc is first reached.
void savestate_set_pending_file(const char* path, u32 bios_id, u32 entry);

// Commits every pending cycle charge into the cycle counter.
void savestate_flush_cycles();
// Milliseconds from the monotonic high-resolution clock.
double savestate_clock_ms();

// --- the VRAM mirror of uncompressed snapshots -------------------------------

void savestate_vram_sync();
u32 savestate_vram_mirror_dirty_rows();
u32 savestate_vram_mirror_incremental();
void savestate_vram_mirror_invalidate();
// Releases the mirror's mapping (tests, shutdown).
void savestate_vram_mirror_release();

// --- reading -------------------------------------------------------------

// The header against this build, the caller's BIOS identity and entry pc;
// 1 when acceptable. `reason` (may be null) receives the failed checks.
int savestate_validate(const void* header, size_t size, u32 bios_id, u32 entry, char* reason,
                       size_t reason_size);
// Validates and checks every section, then applies the whole snapshot to the
// machine and `ctx`; 1 when applied. On 0 nothing was changed.
int savestate_read(const void* data, size_t size, u32 bios_id, u32 entry, CpuContext* ctx);
// Reads a snapshot file whole and hands it to savestate_read.
int boot_state(const char* path, u32 bios_id, u32 entry, CpuContext* ctx);
// Why the last savestate_write_file, savestate_read or boot_state failed: the
// system's error of a write, the check that refused a read. Empty after a
// success.
const char* savestate_last_error();

// --- build identities in the header ---------------------------------------

// The profile word of the current run (arena layout, RAM size, build).
u32 savestate_profile_word();
// The same for the other main-RAM size.
u32 savestate_profile_word_other_ram();
u32 savestate_codegen_hash();

// The bytes one uncompressed snapshot of the running machine takes; the
// reader refuses a file whose sections inflate to more than twice this.
u64 savestate_machine_bytes();
