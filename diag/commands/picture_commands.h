// Debug commands for the picture: the GPU and widescreen state, PGXP, the
// presentation rings and the capture mark, the GL renderer's options and
// peeks, render passes and the VR bridge, screenshots, the display ring,
// video information and dynamic resolution. Each handler runs on the
// emulation thread inside the debug pump.
#pragma once

#include <string>

// GPU state, geometry correction, PGXP
void cmd_gpu_state(int id, const char* line);
void cmd_geom_correction(int id, const char* line);
void cmd_pgxp(int id, const char* line);
void cmd_pgxp_tri_ring(int id, const char* line);
void cmd_pgxp_store_ring(int id, const char* line);
void cmd_pgxp_shadow(int id, const char* line);
void cmd_host_profile(int id, const char* line);
void cmd_pgxp_miss_ring(int id, const char* line);

// widescreen, display, HUD, guest words and VRAM
void cmd_ws_aspect_cone_site(int id, const char* line);
void cmd_ws_margin(int id, const char* line);
void cmd_ws_hud_mode(int id, const char* line);
void cmd_ws_tag_stats(int id, const char* line);
void cmd_ws_aspect(int id, const char* line);
void cmd_display_aspect(int id, const char* line);
void cmd_window_size(int id, const char* line);
void cmd_ws_nw(int id, const char* line);
void cmd_debug_key(int id, const char* line);
void cmd_scanline(int id, const char* line);
void cmd_ws_backdrop_ring(int id, const char* line);
void cmd_ws_ui_groups(int id, const char* line);
void cmd_ws_backdrop_margin(int id, const char* line);
void cmd_ws_backdrop_stretch(int id, const char* line);
void cmd_ws_dbg_stretch(int id, const char* line);
void cmd_ws_far_threshold(int id, const char* line);
void cmd_ws_dome(int id, const char* line);
void cmd_ws_dome_probe(int id, const char* line);
void cmd_ws_census(int id, const char* line);
void cmd_qdvr_freshfix(int id, const char* line);
void cmd_mem_words(int id, const char* line);
void cmd_vram_peek(int id, const char* line);

// mods, netplay, presentation rings, capture mark
void cmd_mod_counters(int id, const char* line);
void cmd_host_launch_timings(int id, const char* line);
void cmd_resident_status(int id, const char* line);
void cmd_netplay_status(int id, const char* line);
void cmd_resident_events(int id, const char* line);
void cmd_capture_mark(int id, const char* line);
void cmd_present_image_ring_stats(int id, const char* line);
void cmd_render_thread(int id, const char* line);
void cmd_frame_gen(int id, const char* line);
void cmd_present_image_ring_get(int id, const char* line);
void cmd_kernel_bless(int id, const char* line);
void cmd_gl_coh_ring(int id, const char* line);
void cmd_gl_present_ring(int id, const char* line);
void cmd_present_ring(int id, const char* line);
void cmd_gpu_timeline(int id, const char* line);
void cmd_nclip_stats(int id, const char* line);
void cmd_frame_perf(int id, const char* line);
void cmd_batch_sites(int id, const char* line);

// post-processing, rasterizer settings, GL peeks
void cmd_post_aa(int id, const char* line);
void cmd_fmv_chroma(int id, const char* line);
void cmd_texture_lod(int id, const char* line);
void cmd_accurate_blending(int id, const char* line);
void cmd_texture_filter(int id, const char* line);
void cmd_bloom(int id, const char* line);
void cmd_dithering(int id, const char* line);
void cmd_gl_ws_ablate(int id, const char* line);
void cmd_gl_interp(int id, const char* line);
void cmd_gl_wide_fast(int id, const char* line);
void cmd_gl_texwin_batch(int id, const char* line);
void cmd_synth_recurse(int id, const char* line);
void cmd_gl_fbo_peek(int id, const char* line);
void cmd_gl_vram_diff(int id, const char* line);

// render passes, OpenXR, stereo
void cmd_render_pass_stats(int id, const char* line);
void cmd_openxr_stats(int id, const char* line);
void cmd_openxr_views(int id, const char* line);
void cmd_openxr_control(int id, const char* line);
void cmd_openxr_input(int id, const char* line);
void cmd_openxr_hands(int id, const char* line);
void cmd_stereo_stats(int id, const char* line);
void cmd_stereo_dump(int id, const char* line);
void cmd_render_pass_dump(int id, const char* line);
void cmd_render_pass_refuse(int id, const char* line);

// screenshots, display ring, video information, dynamic resolution
void cmd_screenshot(int id, const char* line);
void cmd_screenshot_file(int id, const char* line);
void cmd_screenshot_hires(int id, const char* line);
void cmd_present_shot(int id, const char* line);
void cmd_present_shot_seq(int id, const char* line);
void cmd_host_osd_shot(int id, const char* line);
void cmd_display_ring_get(int id, const char* line);
void cmd_display_ring_aux(int id, const char* line);
void cmd_display_ring_stats(int id, const char* line);
void cmd_dump_buffer(int id, const char* line);
void cmd_wide_full(int id, const char* line);
void cmd_video_info(int id, const char* line);
void cmd_hd_textures(int id, const char* line);
void cmd_dynres(int id, const char* line);
void cmd_dynres_force(int id, const char* line);
void cmd_dynres_check(int id, const char* line);
void cmd_screenshot_wide_hires(int id, const char* line);
void cmd_wide_shot(int id, const char* line);

// Writes an 8-bit RGB picture through the path helper; null on success, else
// "cannot open file" or "png encode failed".
const char* dbg_picture_write(const char* path, const unsigned char* rgb, unsigned width, unsigned height);

// Whether the request carries the numeric member key.
bool member_given(const char* line, const char* key);
// Appends one formatted piece (at most 2047 bytes) to a reply text.
void reply_append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
