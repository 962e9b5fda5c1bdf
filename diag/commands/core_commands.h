// Debug commands over the machine core's records: thread and dirty-code logs,
// function traces, BIOS calls and the guest TTY, watchpoints and write-trace
// ranges, the freeze check and the core's event rings, memory-card and SIO
// traces, MMIO/read/GP1 traces, GPU and GTE dumps, dispatch statistics, quit,
// and the parity and device-event traces. Each handler runs on the emulation
// thread inside the debug pump.
#pragma once

// thread, status-register and probe traces, dirty-code logs
void cmd_thread_trace(int id, const char* line);
void cmd_thread_trace_clear(int id, const char* line);
void cmd_thread_ctx_ring(int id, const char* line);
void cmd_sreg_trace_dump(int id, const char* line);
void cmd_sreg_trace_find(int id, const char* line);
void cmd_sreg_trace_stats(int id, const char* line);
void cmd_sreg_trace_clear(int id, const char* line);
void cmd_probe_trace(int id, const char* line);
void cmd_probe_clear(int id, const char* line);
void cmd_dirty_ram_stats(int id, const char* line);
void cmd_dirty_ram_unsupported(int id, const char* line);
void cmd_dirty_block_log(int id, const char* line);
void cmd_dirty_flow_log(int id, const char* line);
void cmd_dirty_insn_log(int id, const char* line);
void cmd_dirty_insn_dump_file(int id, const char* line);
void cmd_dirty_block_dump_file(int id, const char* line);

// function traces, unknown dispatches, BIOS calls, guest TTY
void cmd_fntrace_arm(int id, const char* line);
void cmd_fntrace_arm_clear(int id, const char* line);
void cmd_fntrace_armed(int id, const char* line);
void cmd_fntrace_clear(int id, const char* line);
void cmd_fntrace_dump(int id, const char* line);
void cmd_unknown_dispatch_log(int id, const char* line);
void cmd_bioscall_dump(int id, const char* line);
void cmd_guest_tty_dump(int id, const char* line);
void cmd_bios_info(int id, const char* line);
void cmd_hle_dump(int id, const char* line);

// memory-card traces, SIO interrupts, event control blocks, I_MASK writes
void cmd_card_trace_dump(int id, const char* line);
void cmd_card_txn_dump(int id, const char* line);
void cmd_card_read_summary(int id, const char* line);
void cmd_card_read_summary_reset(int id, const char* line);
void cmd_card_data_writes(int id, const char* line);
void cmd_card_data_writes_reset(int id, const char* line);
void cmd_sio_irq_dump(int id, const char* line);
void cmd_sio_irq_window(int id, const char* line);
void cmd_evcb_snapshot(int id, const char* line);
void cmd_evcb_walk_dump(int id, const char* line);
void cmd_evcb_walk_stats(int id, const char* line);
void cmd_imask_trace(int id, const char* line);
void cmd_card_handoff(int id, const char* line);

// watchpoints, write traces, CD-ROM sector timing, call focus
void cmd_watch(int id, const char* line);
void cmd_unwatch(int id, const char* line);
void cmd_wtrace_arm(int id, const char* line);
void cmd_wtrace_disarm(int id, const char* line);
void cmd_wtrace_disarm_all(int id, const char* line);
void cmd_wtrace_reset(int id, const char* line);
void cmd_wtrace_ranges(int id, const char* line);
void cmd_wtrace_dump(int id, const char* line);
void cmd_cdrom_timing_dump(int id, const char* line);
void cmd_wtrace_stats(int id, const char* line);
void cmd_wtrace_boot_dump(int id, const char* line);
void cmd_wtrace_boot_summary(int id, const char* line);
void cmd_wtrace_boot_stats(int id, const char* line);
void cmd_wtrace_boot_reset(int id, const char* line);
void cmd_wtrace_all_dump(int id, const char* line);
void cmd_wtrace_all_stats(int id, const char* line);
void cmd_wtrace_all_reset(int id, const char* line);
void cmd_wtrace_trans_dump(int id, const char* line);
void cmd_wtrace_trans_stats(int id, const char* line);
void cmd_wtrace_trans_reset(int id, const char* line);
void cmd_call_focus_dump(int id, const char* line);
void cmd_call_focus_stats(int id, const char* line);
void cmd_call_focus_reset(int id, const char* line);
void cmd_wtrace_range(int id, const char* line);

// freeze check, core event rings, cycle watch, PC probe
void cmd_freeze_check(int id, const char* line);
void cmd_d44_ring(int id, const char* line);
void cmd_irqctx_ring(int id, const char* line);
void cmd_irq_exc_stats(int id, const char* line);
void cmd_dma_hold_stats(int id, const char* line);
void cmd_dma_hold_ring(int id, const char* line);
void cmd_sp_ring(int id, const char* line);
void cmd_disp_ring(int id, const char* line);
void cmd_cyc_watch(int id, const char* line);
void cmd_cyc_watch_dump(int id, const char* line);
void cmd_cyc_watch_clear(int id, const char* line);
void cmd_pc_probe_arm(int id, const char* line);
void cmd_pc_probe_dump(int id, const char* line);
void cmd_pc_probe_clear(int id, const char* line);

// MMIO, read and GP1 traces, capture freeze frame
void cmd_mmio_dump(int id, const char* line);
void cmd_mmio_clear(int id, const char* line);
void cmd_capture_freeze(int id, const char* line);
void cmd_rtrace_dump(int id, const char* line);
void cmd_rtrace_clear(int id, const char* line);
void cmd_rtrace_arm(int id, const char* line);
void cmd_rtrace_ranges(int id, const char* line);
void cmd_rtrace_stats(int id, const char* line);
void cmd_gp1_dump(int id, const char* line);

// GPU and GTE dumps, quit, dispatch statistics, function traces
void cmd_gpu_opcodes(int id, const char* line);
void cmd_gpu_ring_stats(int id, const char* line);
void cmd_gpu_frame_dump(int id, const char* line);
void cmd_a0_history(int id, const char* line);
void cmd_c0_history(int id, const char* line);
void cmd_capture_quads(int id, const char* line);
void cmd_get_quads(int id, const char* line);
void cmd_gte_state(int id, const char* line);
void cmd_gte_ring_dump(int id, const char* line);
void cmd_gte_intpl_dump(int id, const char* line);
void cmd_gte_frame_stats(int id, const char* line);
void cmd_gte_latch_dump(int id, const char* line);
void cmd_quit(int id, const char* line);
void cmd_dispatch_stats(int id, const char* line);
void cmd_segment_misses(int id, const char* line);
void cmd_dispatch_check(int id, const char* line);
void cmd_dispatch_tail(int id, const char* line);
void cmd_card_mgr_trace(int id, const char* line);
void cmd_card_mgr_clear(int id, const char* line);
void cmd_fn_filter(int id, const char* line);
void cmd_fn_disable(int id, const char* line);
void cmd_fn_clear(int id, const char* line);
void cmd_fn_stats(int id, const char* line);
void cmd_fn_entry_dump(int id, const char* line);
void cmd_fn_entry_tail(int id, const char* line);
void cmd_fn_exit_dump(int id, const char* line);

// parity and device-event traces
void cmd_parity_dump(int id, const char* line);
void cmd_parity_ctl(int id, const char* line);
void cmd_devtrace_dump(int id, const char* line);
void cmd_devtrace_ctl(int id, const char* line);

// The command-side state back to start (tests): watchpoint slots, capture
// freeze frame.
void dbg_watch_slots_reset();
void dbg_capture_freeze_reset();
