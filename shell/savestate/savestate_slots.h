// Save-state slots: twelve slot files per game and disc in a folder per
// BIOS, their thumbnails and HD residency companions, the requests to save
// and load and the executor that carries them out at the CPU's safe point.
// Slots are 0..11 here; the player sees slot + 1. Emulation thread only.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"
#include "shell/savestate/savestate_block.h"
#include "shell/savestate/savestate_setup.h"

#include <cstddef>
#include <ctime>

inline constexpr int SAVESTATE_SLOT_COUNT = 12;
inline constexpr u32 SAVESTATE_THUMB_MAGIC = 0x48545350u;  // "PSTH"
inline constexpr int SAVESTATE_THUMB_WIDTH = 128;
inline constexpr int SAVESTATE_THUMB_HEIGHT = 96;
inline constexpr size_t SAVESTATE_THUMB_BYTES = 12 + 4 * 128 * 96;

// --- configuration and queries --------------------------------------------

// The built-in BIOS identity is the one the built-in image's snapshots
// carry (0 when there is none).
void savestate_setup_dir_text(const char* base, u32 bios_id, u32 entry, const char* bios_subfolder,
                              u32 builtin_bios_id);
const char* savestate_slot_dir();
const char* savestate_base_dir();
const char* savestate_bios_subfolder();
u32 savestate_builtin_bios_id();
bool savestate_identity(u32* bios_id, u32* entry);
bool savestate_configured();

bool savestate_slot_path(int slot, char* buf, size_t size);
bool savestate_thumb_path(int slot, char* buf, size_t size);
bool savestate_hdres_path(int slot, char* buf, size_t size);
bool savestate_slot_exists(int slot);
bool savestate_slot_mtime(int slot, std::time_t* mtime);
bool savestate_slot_compatible(int slot, char* reason, size_t reason_size);
bool savestate_read_slot(int slot, u8** out, size_t* out_size);
bool savestate_write_thumbnail(int slot);
bool savestate_read_thumbnail(int slot, u32* pixels, int width, int height);
bool write_slot(int slot, const void* data, size_t length);
void savestate_restore_hd_residency(int slot);
// Writes (or removes) the slot's HD residency companion after a save.
void savestate_write_hd_residency(int slot);

// --- requests -------------------------------------------------------------

int savestate_request_save(int slot);
// savestate_request_load: savestate_setup.h.
int savestate_queue_save(int slot);
int savestate_queue_load(int slot);
// The second entry points: the same, the load one first dropping a staged blob.
int savestate_queue_save_direct(int slot);
int savestate_queue_load_direct(int slot);
int load_blob(const void* data, size_t size);
// savestate_set_game_mode_block: savestate_block.h.
bool savestate_game_mode_blocked();
bool savestate_any_pending();
bool savestate_take_save_failed();
bool savestate_take_load_failed();
bool savestate_take_load_completed();
u32 savestate_take_last_saved_pc();
// The status members (generation, pending, last_ok, last_op, last_slot and
// last_error, the cause of the last failure), without braces; they fit
// SAVESTATE_STATUS_JSON_MAX bytes.
constexpr size_t SAVESTATE_STATUS_JSON_MAX = 768;
void savestate_status_json(char* buf, size_t size);

// --- tests ------------------------------------------------------------------

// Back to unconfigured with nothing pending.
void savestate_reset_for_tests();
// The millisecond clock the deferral measures (null: the real one).
void savestate_set_clock_for_tests(double (*clock)());
// Called in place of the run loop's restore escape after a successful load
// (null: the real one, which does not return); the seam may take the escape
// itself.
void savestate_set_escape_for_tests(void (*escape)(CpuContext* ctx, u32 pc));
