// The interface native plug-ins use: hook registration, the widescreen and
// display forwards, options and resources of their feature, the disc
// extension and the host services that act on the emulated machine. Every
// operation answers 1 when done and 0 when refused, without a message, and a
// refusal changes nothing.
#pragma once

#include <cstddef>

#include "kelvane/abi.h"
#include "kelvane/types.h"
#include "mods/plugin_registry.h"
#include "mods/resident/prepare.h"
#include "mods/resident/report.h"
#include "mods/texture_bank.h"

// ---- Hook registration (takes effect at the next activation) ---------------
int mod_plugin_add_entry_pre_hook(const char* plugin_id, u32 address, KelvaneV4::ModHookCallback pre);
int mod_plugin_add_entry_replace_hook(const char* plugin_id, u32 address, KelvaneV4::ModReplaceHookCallback replace);
int mod_plugin_add_address_hook(const char* plugin_id, u32 address, KelvaneV4::ModHookCallback callback);
int mod_plugin_add_instruction_hook(const char* plugin_id, u32 address, u32 word, KelvaneV4::ModHookCallback callback);
// Entry hooks without a plug-in, run by netplay sessions (and offline only
// with PSX_GAME_FILTER_OFFLINE_PROBE=1); the same row twice is kept once.
int mod_game_filter_hook_add_pre(u32 address, KelvaneV4::ModHookCallback pre);
int mod_game_filter_hook_add_replace(u32 address, KelvaneV4::ModReplaceHookCallback replace);
int mod_game_filter_hook_add(u32 address, KelvaneV4::ModHookCallback pre, KelvaneV4::ModReplaceHookCallback replace);

// Runs the plan plug-ins' per-frame callbacks (the GPU's VBlank calls it).
void mod_plugins_frame();

// ---- Hooks as the execution paths call them ---------------------------------
int mod_function_entry_hook(CpuContext* ctx, u32 address);
int mod_game_filter_hooks_run(CpuContext* ctx, u32 address);
// A pre callback asks that the guest function be skipped; 1 when accepted.
int mod_hook_skip_original(CpuContext* ctx);

// ---- Forwards -----------------------------------------------------------------
int mod_game_entered();
int mod_ws_cull_margin();
int mod_ws_extra_columns();
u32 mod_ws_note_packet(u32 address, int value);
int mod_ws_tag_packet(u32 address, int value);
void mod_ws_tag_flat_quad(u32 address);
void mod_ws_tag_packet_x(u32 address, float x);
u32 mod_ws_set_packet_flag(u32 address, int value);
void mod_set_ws_clip_mode(int mode);
int mod_display_width();
int mod_display_height();

// ---- Options and resources of the active plan --------------------------------
int mod_plan_option_value(const char* package_id, const char* feature_id, const char* key, char* out, size_t size);
// The same for the feature of the plug-in whose callback runs.
int mod_plugin_option_value(const char* key, char* out, size_t size);
int mod_plugin_resource_path(const char* key, char* out, size_t size);
int mod_plugin_resource_bytes(const char* key, const u8** data, size_t* size);
int mod_hd_textures_open(const char* key, int replacements, int dumping);
int mod_hd_set_dump(int on);
int mod_hd_reload_pack();
// Output resolution request: 0 (none) or 120..8192 lines.
int mod_set_output_lines(u32 lines);

// ---- Disc extension (only inside activation callbacks) ------------------------
struct ModDiscTrackSpec {
    const char* resource_key;  // null: a track of the disc itself
    u64 offset;
    u32 count;
    u32 source_track;
};
int mod_disc_add_data_sectors(const char* key, u64 offset, u32 count, u32* first_out);
int mod_disc_add_audio_tracks(const ModDiscTrackSpec* specs, u32 count, u32* first_out, u32* counts_out);

// ---- Resident disc packs ---------------------------------------------------------
// A plug-in holds files of the mounted disc in memory with
// resident_pack_prepare (mods/resident/prepare.h): the request is a
// ResidentPackSpec whose struct_size is sizeof(ResidentPackSpec), its files
// and an optional derive callback. From then on reads of those files'
// sectors are answered from the pack (each listed in resident_events), and
// the preparation is listed in resident_status. resident_guest_ranges_match
// (mods/resident/report.h) checks guest memory against an expected SHA-256.

// ---- Host services --------------------------------------------------------------
u32 host_guest_call(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3);
u32 host_guest_call_budget_ex(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3, u64 budget,
                              int* timed_out, u64* cycles_used);
u32 host_guest_call_budget(CpuContext* ctx, u32 pc, u32 return_pc, u32 a0, u32 a1, u32 a2, u32 a3, u64 budget,
                           int* timed_out);
int host_cd_dma_write(u32 address, const u8* data, u32 length, s32 sector);
int host_ram_write(u32 address, const u8* data, u32 length);
int host_spu_register_sample(u32 sample, const u8* data, u32 length);
int host_spu_assign_sample(u32 voice, u32 sample);
int host_spu_sample_play(u32 voice, u32 sample, const u16* params, u32 mode);
void host_spu_sample_stop(u32 voice_mask);
int host_spu_sample_volume(u32 voice, s16 left, s16 right);
u32 host_spu_sample_active_mask();
int host_spu_upload(u32 spu_address, u32 guest_address, u32 bytes, int restore);
int host_vram_upload(u32 x, u32 y, u32 width, u32 height, u32 guest_address);
u32 host_alloc_register(u32 length, u32 alignment);

// A private copy of width x height texels under the id's low 16 bits; 1 when
// the bank holds exactly these pixels afterwards.
int texture_bank_register(u32 id, u32 width, u32 height, const u16* pixels);

void host_services_set_enabled(int on);
bool host_services_pgxp_mode(int flag, u32 value, int mode);

// Test support: forgets every allocation and texture bank, the provider and
// the enabled switch; the banks then count bank_bytes_held bytes as taken.
void host_services_reset(u64 bank_bytes_held = 0);
