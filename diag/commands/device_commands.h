// Debug commands over the devices, injected input and the overlay loader:
// interrupts, timers, CD-ROM and DMA; SIO, memory cards, SPU and audio; MDEC,
// movies and input injection; save states, run control and the frame
// history; overlay dumps, discs, the CD read log and the guest event ring;
// instruction watches and native overlay controls; CD-ROM timing, load
// acceleration and autocompile. Each handler runs on the emulation thread
// inside the debug pump.
#pragma once

#include "kelvane/types.h"

// interrupts, timers, CD-ROM and DMA
void cmd_irq_state(int id, const char* line);
void cmd_vblank_rate(int id, const char* line);
void cmd_cycles_to_next_event(int id, const char* line);
void cmd_timers_state(int id, const char* line);
void cmd_cdrom_state(int id, const char* line);
void cmd_cdrom_sector_dump(int id, const char* line);
void cmd_cdrom_sector_history(int id, const char* line);
void cmd_cdrom_sector_history_clear(int id, const char* line);
void cmd_cdrom_command_history(int id, const char* line);
void cmd_cdrom_command_history_clear(int id, const char* line);
void cmd_cdrom_trace_dump(int id, const char* line);
void cmd_cdrom_trace_clear(int id, const char* line);
void cmd_dma_state(int id, const char* line);
void cmd_dma_trace_dump(int id, const char* line);
void cmd_dma_trace_clear(int id, const char* line);
void cmd_dma_cdrom_history(int id, const char* line);

// SIO, memory cards, SPU and audio
void cmd_sio_state(int id, const char* line);
void cmd_mc_status(int id, const char* line);
void cmd_spu_status(int id, const char* line);
void cmd_spu_voices(int id, const char* line);
void cmd_spu_ram(int id, const char* line);
void cmd_spu_events(int id, const char* line);
void cmd_spu_events_reset(int id, const char* line);
void cmd_audio_stats(int id, const char* line);
void cmd_audio_wav(int id, const char* line);
void cmd_audio_events(int id, const char* line);
void cmd_card_buffer_dump(int id, const char* line);
void cmd_sio_arm_audit(int id, const char* line);
void cmd_sio_burst_stats(int id, const char* line);
void cmd_pace_state(int id, const char* line);
void cmd_chain_trace(int id, const char* line);
void cmd_sio_trace(int id, const char* line);
void cmd_sio_trace_window(int id, const char* line);
void cmd_sio_pc_trace(int id, const char* line);
void cmd_sio_pc_window(int id, const char* line);
void cmd_sio_ctrl_reg_trace(int id, const char* line);
void cmd_sio_ctrl_reg_window(int id, const char* line);
void cmd_sio_ctrl_reg_clear(int id, const char* line);
void cmd_restore_trace(int id, const char* line);
void cmd_restore_trace_window(int id, const char* line);
void cmd_restore_trace_clear(int id, const char* line);

// MDEC, movies and injected input
void cmd_mdec_state(int id, const char* line);
void cmd_mdec_trace(int id, const char* line);
void cmd_fmv_state(int id, const char* line);
void cmd_mdec_trace_clear(int id, const char* line);
void cmd_set_input(int id, const char* line);
void cmd_press(int id, const char* line);
void cmd_pad_status(int id, const char* line);
void cmd_rewind_status(int id, const char* line);
void cmd_clear_input(int id, const char* line);
void cmd_input_route_clear(int id, const char* line);
void cmd_input_route_append(int id, const char* line);
void cmd_input_route_start(int id, const char* line);
void cmd_input_route_stop(int id, const char* line);
void cmd_input_route_status(int id, const char* line);
// The entry count the last mdec_trace asked its provider for (tests).
u32 dbg_mdec_trace_last_count();

// save states, run control, frame history
void cmd_savestate(int id, const char* line);
void cmd_savestate_status(int id, const char* line);
void cmd_snapshot_status(int id, const char* line);
void cmd_turbo(int id, const char* line);
void cmd_turbo_state(int id, const char* line);
void cmd_pause(int id, const char* line);
void cmd_continue(int id, const char* line);
void cmd_step(int id, const char* line);
void cmd_run_to_frame(int id, const char* line);
void cmd_dirty_break_range(int id, const char* line);
void cmd_dirty_break_clear(int id, const char* line);
void cmd_dirty_break_state(int id, const char* line);
void cmd_history(int id, const char* line);
void cmd_get_frame(int id, const char* line);
void cmd_frame_range(int id, const char* line);
void cmd_frame_timeseries(int id, const char* line);
void cmd_first_failure(int id, const char* line);
void cmd_read_frame_ram(int id, const char* line);
void cmd_set_snapshot(int id, const char* line);
void cmd_get_snapshots(int id, const char* line);

// overlay dumps, discs, CD read log, guest event ring, loader state
void cmd_overlay_dump(int id, const char* line);
void cmd_cd_read_log(int id, const char* line);
void cmd_disc_select(int id, const char* line);
void cmd_cd_reinsert(int id, const char* line);
void cmd_overlay_loader_status(int id, const char* line);
void cmd_overlay_candidates(int id, const char* line);
void cmd_overlay_static_entries(int id, const char* line);
void cmd_overlay_native_ring(int id, const char* line);
void cmd_overlay_irq_suppress_on(int id, const char* line);
void cmd_overlay_irq_suppress_off(int id, const char* line);
void cmd_overlay_irq_ratelimit(int id, const char* line);
void cmd_overlay_native_event_granularity(int id, const char* line);
void cmd_event_ring_dump(int id, const char* line);
void cmd_event_ring_tail(int id, const char* line);
void cmd_event_ring_clear(int id, const char* line);
void cmd_overlay_diff_on(int id, const char* line);
void cmd_overlay_diff_off(int id, const char* line);
void cmd_overlay_shadow_dump(int id, const char* line);
void cmd_overlay_shadow_detail(int id, const char* line);
void cmd_overlay_fp_dump(int id, const char* line);

// instruction watches and native overlay controls
void cmd_dirty_insn_gate(int id, const char* line);
void cmd_insn_freeze(int id, const char* line);
void cmd_insn_freeze_status(int id, const char* line);
void cmd_insn_freeze_target(int id, const char* line);
void cmd_s3_smear_watch(int id, const char* line);
void cmd_callret_watch(int id, const char* line);
void cmd_insn_freeze_snapshot(int id, const char* line);
void cmd_ra_load_watch(int id, const char* line);
void cmd_overlay_native_on(int id, const char* line);
void cmd_overlay_native_off(int id, const char* line);
void cmd_overlay_native_block(int id, const char* line);
void cmd_overlay_cps_probe(int id, const char* line);
void cmd_overlay_capture_dump(int id, const char* line);
// The watch records back to their start values (tests).
void dbg_insn_watch_reset();

// CD-ROM timing, load acceleration, autocompile
void cmd_cdrom_instant_rate(int id, const char* line);
void cmd_cd_overwrite(int id, const char* line);
void cmd_cdrom_bursts(int id, const char* line);
void cmd_cdrom_timing(int id, const char* line);
void cmd_turbo_loads(int id, const char* line);
void cmd_turbo_audio_sink(int id, const char* line);
void cmd_load_transitions(int id, const char* line);
void cmd_autocompile_status(int id, const char* line);
void cmd_autocompile_run(int id, const char* line);
void cmd_overlay_rescan(int id, const char* line);
