/*
 * Builds the dump in a single string by walking the configuration recursively. config_dump_text
 * gives the string to a DumpWriter and calls dump_members on the outermost record. Each
 * dump_members overload passes its members to the writer, where the argument's type selects the
 * text form and one line is appended under the current prefix. For a nested record the writer
 * extends the prefix, calls the matching dump_members and cuts the prefix back. Lines appear in
 * the order of these calls, so moving a call changes the output.
 */
#include "dump.h"

#include "config/config_fingerprint.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Keeps a value on one line whatever it contains: a quote followed by a line feed comes out as
// \"\x0A between the outer quotes.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Beware of passing a char pointer to this overload set: the built-in conversion to bool beats the
// one to std::string, so the text would print as true.
std::string value_text(bool v) { return v ? "true" : "false"; }
// to_string promotes the byte to int, so 65 prints as 65 and not as the letter A.
std::string value_text(u8 v) { return std::to_string(v); }
std::string value_text(u16 v) { return std::to_string(v); }
std::string value_text(s32 v) { return std::to_string(v); }
std::string value_text(u32 v) { return std::to_string(v); }
// fmt prints the shortest digits that read back as the same value, so 0.1f gives 0.1, where
// to_string would give 0.100000.
std::string value_text(float v) { return fmt::format("{}", v); }
std::string value_text(double v) { return fmt::format("{}", v); }
std::string value_text(const std::string& v) { return quoted_text(v); }
// string() returns the platform's own path form, so on Windows each backslash separator comes out
// doubled by the escaping.
std::string value_text(const fs::path& v) { return quoted_text(v.string()); }

// An empty list gives [], and a list of 1 and 2 gives [1, 2].
template <typename T>
std::string list_text(const T& items) {
    std::string out = "[";
    for (const auto& item : items) {
        // More than the opening bracket means an item has been written. This holds even for empty
        // strings, which still add two quotes.
        if (out.size() > 1) out += ", ";
        out += value_text(item);
    }
    return out + "]";
}

// Keeps only a reference to the output, so the string must outlive the writer. The prefix is the
// one piece of state that nested records share, and each must leave it as found.
class DumpWriter {
public:
    explicit DumpWriter(std::string& out) : out_(out) {}

    // Used for single values. The vector and array overloads below are more specialised, so the
    // compiler prefers them for lists; value_text itself has no list form.
    template <typename T>
    void field(std::string_view name, const T& value) {
        line(name, value_text(value));
    }
    template <typename T>
    void field(std::string_view name, const std::vector<T>& items) {
        line(name, list_text(items));
    }
    template <typename T, size_t N>
    void field(std::string_view name, const std::array<T, N>& items) {
        line(name, list_text(items));
    }

    // A guest word (address, instruction, mask), or a list of them, in hex.
    void hex(std::string_view name, u32 value) { line(name, fmt::format("0x{:08X}", value)); }
    // Also chosen for a single number that is not exactly u32, since a template match beats a
    // conversion. The loop then fails to compile, so scalar members passed to hex must be u32.
    template <typename List>
    void hex(std::string_view name, const List& words) {
        std::string text = "[";
        for (const u32 word : words) text += fmt::format("{}0x{:08X}", text.size() > 1 ? ", " : "", word);
        line(name, text + "]");
    }

    // A record: its members under "name.".
    template <typename Record>
    void record(std::string_view name, const Record& value) {
        // Remembers the length to return to. Inside runtime the prefix is "runtime." (8
        // characters); the first language extends it to "runtime.languages[0]." and then cuts it
        // back to 8.
        const size_t mark = prefix_.size();
        prefix_.append(name).append(".");
        // The overloads are declared after this class. The call still finds them, because the
        // writer argument makes the compiler search this namespace when the template is
        // instantiated.
        dump_members(*this, value);
        prefix_.resize(mark);
    }
    // A list of records: "name = []" when empty, else each as "name[i].".
    template <typename Record>
    void records(std::string_view name, const std::vector<Record>& items) {
        // Without this line an empty list would leave no trace in the dump.
        if (items.empty()) line(name, "[]");
        for (size_t i = 0; i < items.size(); ++i) record(fmt::format("{}[{}]", name, i), items[i]);
    }

private:
    // All output passes through here, so the prefix is applied in this one place.
    void line(std::string_view name, std::string_view value) {
        out_.append(prefix_).append(name).append(" = ").append(value).append("\n");
    }

    std::string& out_;
    std::string prefix_;
};

// The member's name is turned into text, so the printed name cannot drift from the code. Both
// macros expect locals named w and r. A u32 member compiles with either, so the choice between
// decimal and hex rests with whoever adds the line.
#define F(member) w.field(#member, r.member)
#define H(member) w.hex(#member, r.member)

// Nothing checks these lists against the records: a member added to a record but not here still
// compiles and is simply absent from the dump.
void dump_members(DumpWriter& w, const LanguageEntry& r) {
    F(code);
    F(label);
}

// This instant_max_per_frame belongs to one route and prints as
// runtime.warm_cd_routes[0].instant_max_per_frame, apart from the runtime member of the same name.
void dump_members(DumpWriter& w, const WarmCdRoute& r) {
    F(arm_lba);
    F(lbas);
    F(instant_max_per_frame);
}

void dump_members(DumpWriter& w, const CycleScaleGatePredicate& r) {
    H(addr);
    F(size);
    H(mask);
    H(value);
}

// For the first patch, an address of 0x8001A2B0 prints as patches[0].address = 0x8001A2B0.
void dump_members(DumpWriter& w, const RecompilerPatch& r) {
    F(id);
    H(address);
    H(expected);
    H(replacement);
    F(note);
}

void dump_members(DumpWriter& w, const SignedXBound& r) {
    H(address);
    H(expected);
}

void dump_members(DumpWriter& w, const MaskedRejectSite& r) {
    H(address);
    H(expected);
    H(reject_mask);
}

void dump_members(DumpWriter& w, const CullKeepSite& r) {
    H(address);
    H(expected);
    F(result);
}

void dump_members(DumpWriter& w, const CullScaleSite& r) {
    H(address);
    H(expected);
    F(operand);
    F(half_extent);
}

void dump_members(DumpWriter& w, const CullAngleSite& r) {
    H(address);
    H(expected);
}

void dump_members(DumpWriter& w, const NclipRescueSite& r) {
    H(address);
    H(expected);
    F(rtpt);
}

void dump_members(DumpWriter& w, const AspectConeSite& r) {
    H(address);
    H(expected);
    F(cosine_threshold);
    F(object_reg);
    F(x_reg);
    F(z_reg);
    F(y_reg);
    F(queue_guard);
}

// Register members occur both here and in each site. The prefix tells them apart:
// aspect_cone.object_reg against aspect_cone.sites[0].object_reg.
void dump_members(DumpWriter& w, const AspectConeConfig& r) {
    w.records("sites", r.sites);
    H(forward_addr);
    F(object_type_offset);
    F(object_reg);
    F(x_reg);
    F(z_reg);
    F(y_reg);
    F(hysteresis_pixels);
    F(queue_reserve);
    H(queue_count_addrs);
    F(queue_capacities);
    H(queue_type_masks);
}

// Hex and decimal lines alternate because the order follows the record, not the kind of value.
void dump_members(DumpWriter& w, const Bg2dConfig& r) {
    H(count_site);
    H(startcol_site);
    H(startx_site);
    H(stream_left_site);
    H(stream_right_site);
    H(bufbase_site);
    H(cap_site);
    H(layer_base);
    H(ring_base);
    H(map_size_addr);
    H(layer_stride_addr);
    F(ring_cols);
    F(layer_count);
    F(layer_struct_stride);
    H(init_func);
    F(packet_cap);
}

void dump_members(DumpWriter& w, const DrawDistanceClamp& r) {
    H(address);
    H(expected);
    F(reg);
    F(max);
}

// The has_ flags print as ordinary members, and the value beside a flag prints even when the flag
// is false. A reader must look at both before taking the value as given.
void dump_members(DumpWriter& w, const RuntimeConfig& r) {
    F(has_debug_port);
    F(debug_port);
    F(language);
    w.records("languages", r.languages);
    F(has_window_title);
    F(window_title);
    F(has_controller);
    F(controller);
    F(has_memcard_dir);
    F(memcard_dir);
    F(has_disc_speed);
    F(disc_speed);
    F(has_instant_max_per_frame);
    F(instant_max_per_frame);
    w.records("warm_cd_routes", r.warm_cd_routes);
    F(fast_boot);
    F(openbios);
    F(bios_hle);
    F(bios_hle_keep_intro);
    F(hide_hidden_mod_features);
    F(hle_scheduler);
    F(overlay_cache);
    F(overlay_capture_history);
    F(overlay_capture_persist_dir);
    // Here the value comes before its flag, unlike debug_port above, so do not assume a fixed
    // order when reading pairs.
    F(turbo_loads);
    F(has_turbo_loads);
    F(offer_turbo_loads);
    F(has_offer_turbo_loads);
    F(turbo_audio_sink);
    F(idle_skip);
    F(has_overlay_autocompile_cmd);
    F(overlay_autocompile_cmd);
    F(has_overlay_autocompile_cmd_tcc);
    F(overlay_autocompile_cmd_tcc);
    F(overlay_backend);
    F(has_overlay_region_floor);
    H(overlay_region_floor);
    H(overlay_native_block);
    F(has_tamboro_timing);
    F(tamboro_timing_mode);
    F(tamboro_extra_early);
    F(tamboro_extra_late);
    F(supersampling);
    F(depth24_trailing_margin);
    F(internal_resolution);
    F(dynamic_resolution);
    F(dynamic_resolution_min);
    F(resolution_reference_lines);
    F(window_width);
    F(antialiasing);
    F(antialiasing_mode);
    F(bloom);
    F(post_shader);
    F(supersample);
    F(texture_filtering);
    F(fmv_filter);
    F(renderer);
    F(geometry_correction);
    F(perspective_texturing);
    F(pgxp_cpu_mode);
    F(pgxp_tolerance);
    F(has_pgxp_tolerance);
    F(pgxp_position_fallback);
    F(has_pgxp_position_fallback);
    F(pgxp_preserve_projection);
    F(pgxp_depth_buffer);
    F(fmv_chroma_smoothing);
    F(texture_lod);
    F(anisotropic_filtering);
    F(accurate_blending);
    F(dithering);
    F(pgxp_color_correction);
    F(pgxp_seam);
    F(pgxp_depth_threshold);
    F(pgxp_mod_only);
    F(offer_vulkan);
    F(texture_window_batching);
    F(render_thread);
    F(frame_generation);
    F(frame_generation_method);
    F(guest_cycle_scale);
    F(guest_cycle_scale_gated);
    // With no predicates this gives the single line runtime.guest_cycle_scale_gate = [], otherwise
    // four lines for each.
    w.records("guest_cycle_scale_gate", r.guest_cycle_scale_gate);
    F(present_thread);
    F(low_latency_input);
    F(vsync);
    F(frame_interpolation);
    F(frame_interpolation_fps);
    F(offer_frame_interpolation);
    F(crt_filter);
    F(scanlines);
    F(scanline_strength);
    F(auto_skip_fmv);
    F(offer_skip_fmv);
    F(fmv_skip_total_table);
    F(fmv_skip_movie_id);
    F(fmv_skip_end_total);
    F(fmv_skip_no_xa);
    F(fmv_skip_no_xa_hold);
    F(aspect_ratio_w);
    F(aspect_ratio_h);
    F(buffer_ms);
    F(spu_hq);
    F(has_pad_modes);
    F(p1_mode);
    F(p2_mode);
    F(has_p1_device);
    F(has_p2_device);
    F(p1_device);
    F(p2_device);
    F(lock_mode);
    F(lock_device);
    F(has_deadzone);
    F(deadzone);
    F(has_multitap_port);
    F(multitap_port);
    F(direct_shortcut);
    F(direct_shortcut_button);
    F(has_multitap_analog);
    F(multitap_analog);
    F(has_multitap);
    F(multitap);
    F(legacy_pad_config);
    F(has_anti_deadzone);
    F(anti_deadzone);
}

// The outermost record, dumped with an empty prefix, so its own members print under their bare
// names.
void dump_members(DumpWriter& w, const GameConfig& r) {
    F(config_path);
    F(project_root);
    F(name);
    F(id);
    F(region);
    F(players);
    F(exe_path);
    H(load_address);
    H(entry_pc);
    H(text_size);
    H(stack_base);
    // Paths in a list are quoted and escaped one by one, so a comma inside a path cannot be
    // mistaken for a separator.
    F(disc_paths);
    F(disc_serials);
    F(has_disc_crc);
    H(disc_crc);
    F(disc_sha1);
    F(require_cue);
    F(required_tracks);
    F(has_required_leadout_lba);
    F(required_leadout_lba);
    F(required_disc_fp);
    F(required_disc_fps);
    F(local_viewport);
    F(local_viewport_aspect);
    F(local_viewport_renderer);
    H(local_viewport_width_sites);
    H(local_viewport_state_addr);
    H(local_viewport_state_values);
    F(content_negotiation);
    F(seeds_path);
    F(bios_thunks_path);
    F(bios_config_path);
    F(out_dir);
    F(strict);
    F(discovery);
    F(out_stem);
    w.records("patches", r.patches);
    // Expands to the whole runtime block at this point; the members after it print without the
    // prefix again.
    w.record("runtime", r.runtime);
    H(sprite_tag_funcs);
    H(sprite_anchor_addr);
    F(hud_sprt_squash);
    F(auto_ui_squash);
    F(auto_ui_anchor);
    F(auto_ui_size);
    H(data_shard_funcs);
    H(mod_function_entry_funcs);
    H(mod_instruction_sites);
    H(hot_funcs);
    F(load_charge_batch);
    H(load_charge_batch_funcs);
    H(vsync_query_func);
    H(vsync_query_counter_addr);
    H(vsync_query_gpustat_ptr_addr);
    H(vsync_query_timer1_ptr_addr);
    H(vsync_query_timer1_cache_addr);
    H(event_horizon_sites);
    H(event_horizon_extra_sites);
    F(event_horizon_any);
    H(bias_sites);
    H(bias_lower_sites);
    H(range_sites);
    H(a1_sites);
    H(screen_x_sites);
    H(slti_sites);
    H(slti_lower_sites);
    H(bltz_sites);
    H(negsub_sites);
    H(vxrange_sites);
    H(depth_sites);
    H(plane_nx_sites);
    H(xclip_load_sites);
    H(nclip_keep_sites);
    H(nclip_exact_sites);
    H(branch_keep_sites);
    w.records("cull_keep_sites", r.cull_keep_sites);
    w.records("cull_scale_sites", r.cull_scale_sites);
    w.records("cull_angle_sites", r.cull_angle_sites);
    w.records("nclip_rescue_sites", r.nclip_rescue_sites);
    w.record("aspect_cone", r.aspect_cone);
    F(guard_pixels);
    F(activation_guard_pixels);
    H(screen_w_imms);
    H(screen_h_imms);
    H(backdrop_x_sites);
    H(backdrop_unsquash_funcs);
    H(dome_call_sites);
    F(auto_screen_x);
    F(auto_backdrop);
    F(full_2d);
    F(gte_game_mode);
    F(precise_nclip);
    H(gameplay_state_addr);
    H(gameplay_state_values);
    F(native_wide);
    F(nw_hud_corners);
    H(nw_left_hud_packet_lo);
    H(nw_left_hud_packet_hi);
    F(nw_backdrop);
    F(clear_reveal);
    F(nw_flat_backdrop);
    F(nw_phase_backdrop);
    F(nw_textured_edges);
    F(nw_textured_edge_scale);
    F(nw_full_mirror);
    F(has_nw_full_mirror);
    w.records("signed_x_bounds", r.signed_x_bounds);
    F(offer);
    // Distinct from runtime.offer_vulkan, which comes from the nested record.
    F(offer_vulkan);
    F(adaptive_view);
    F(offer_ultrawide);
    w.record("bg2d", r.bg2d);
    H(bgez_sites);
    H(clip_edge_x_load_sites);
    F(clip_edge_width);
    w.records("masked_reject_sites", r.masked_reject_sites);
    w.records("draw_distance_clamps", r.draw_distance_clamps);
}

#undef F
#undef H

}  // namespace

std::string config_dump_text(const GameConfig& config) {
    std::string out;
    // The writer appends straight to out and buffers nothing, so the text is complete once the
    // last call returns.
    DumpWriter writer(out);
    dump_members(writer, config);
    // Each record has restored the prefix by now, so the name prints bare. The value is computed
    // from the configuration and not from the text, so changing the dump's format does not alter
    // it.
    writer.hex("fingerprint", game_config_fingerprint(config));
    return out;
}
