// Debug commands: profiling, CPU and RAM.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

void cmd_phase_profile(int id, const char* line);
void cmd_starv_ring(int id, const char* line);
void cmd_phase_hot(int id, const char* line);
void cmd_gcp_ring(int id, const char* line);
void cmd_ping(int id, const char* line);
void cmd_latency(int id, const char* line);
void cmd_ce_profile(int id, const char* line);
void cmd_frame(int id, const char* line);
void cmd_frame_fingerprint(int id, const char* line);
void cmd_record_frame(int id, const char* line);
void cmd_record_frame_dump(int id, const char* line);
void cmd_record_reads_dump(int id, const char* line);
void cmd_get_registers(int id, const char* line);
void cmd_read_ram(int id, const char* line);
void cmd_write_ram(int id, const char* line);
void cmd_data_shards(int id, const char* line);
void cmd_vsync_query_hle(int id, const char* line);
void cmd_warm_cd_route(int id, const char* line);
void cmd_idle_skip(int id, const char* line);
void cmd_lockstep(int id, const char* line);
void cmd_lockstep_func(int id, const char* line);
void cmd_xlate(int id, const char* line);
void cmd_vk_perf(int id, const char* line);
void cmd_game_options(int id, const char* line);
void cmd_stack_profile(int id, const char* line);
void cmd_xprobe(int id, const char* line);
void cmd_xprobe_arm(int id, const char* line);
void cmd_xprobe_watch(int id, const char* line);

// Shared with other command groups.
// "[" then values as "0x%08X" strings, then "]", advancing *pos; values stop
// once *pos reaches size - 16.
void dbg_json_hex_array(char* buffer, size_t size, size_t* pos, const u32* values, int n);
// seq_lo, seq_hi (unsigned, base prefixes, default 0), addr_lo (hex, 0),
// addr_hi (hex, 0xFFFFFFFF), count (default 256; below 2 -> 1, above 2048 ->
// 2048). Returns count before the upper clamp.
int dbg_parse_seq_range(const char* line, u64* seq_lo, u64* seq_hi, u32* addr_lo, u32* addr_hi, int* count);

// The host-profile sample source: nothing takes samples here.
struct HostProfileSample {
    u64 addr;
    u32 frame;
    u32 pass;
};
int host_profile_supported();
u64 host_profile_seq();
u64 host_profile_image_base();
int host_profile_sample(u64 n, HostProfileSample* out);
