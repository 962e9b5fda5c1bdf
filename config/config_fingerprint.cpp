/*
 * Folds the parts of a GameConfig into one running FNV-1a state, which the mix helpers take by
 * reference and game_config_fingerprint returns at the end. Lists go in as a label, a count and
 * then their words, so the end of one list cannot be taken for the start of the next. Plain site
 * lists are sorted and lose repeats, while record lists are sorted but keep them. The labels, the
 * order of the calls and the choice between feeding and skipping an empty list all shape the
 * result, so changing one of them changes fingerprints of unchanged configurations.
 */
#include "config/config_fingerprint.h"

#include "core/hash/hash.h"

#include <algorithm>
#include <array>

namespace {

// Applied here to masked-reject sites and instruction patches, so 0x80010000 and 0xA0010000 hash
// alike in those two lists. The other addresses are hashed as they stand.
constexpr u32 PHYSICAL_ADDRESS_MASK = 0x1FFFFFFF;
// The last resort for the clip-edge width, used when neither clip_edge_width nor screen_w_imms
// gives one.
constexpr u32 DEFAULT_CLIP_EDGE_WIDTH = 320;

void mix_word(u32& state, u32 word) {
    // Shifting instead of reading memory makes the result independent of the host's byte order:
    // 0x80010004 feeds 04, 00, 01, 80.
    for (int shift = 0; shift < 32; shift += 8) state = fnv1a32_step(state, (word >> shift) & 0xFF);
}

void mix_label(u32& state, std::string_view label) {
    for (const char c : label) state = fnv1a32_step(state, static_cast<u8>(c));
    // The zero byte closes the label, so a longer label that begins with the same letters feeds a
    // different byte sequence.
    state = fnv1a32_step(state, 0);
}

void mix_count(u32& state, size_t count) { mix_word(state, static_cast<u32>(count)); }

// An empty list leaves the state exactly as it was, not even feeding the label.
// config_fingerprint_mix_list, by contrast, feeds the label and a count of 0.
void mix_list_if_any(u32& state, std::string_view label, const std::vector<u32>& list) {
    if (!list.empty()) config_fingerprint_mix_list(state, label, list);
}

// A list of records: the label, the count, then each record's words, the
// records sorted by their words (address first). Repeated records stay.
template <typename Record, typename Words>
void mix_records(u32& state, std::string_view label, const std::vector<Record>& records, Words words) {
    using WordArray = decltype(words(records.front()));
    // The row type comes from decltype, which does not run the call, so front() does no harm on an
    // empty list. Such a list feeds its label and a count of 0.
    std::vector<WordArray> rows;
    rows.reserve(records.size());
    for (const Record& r : records) rows.push_back(words(r));
    // Arrays compare word by word, so records with the same address are ordered by their later
    // words: {0x100, 5} comes before {0x100, 7}. The order in the description therefore does not
    // matter.
    std::sort(rows.begin(), rows.end());
    mix_label(state, label);
    mix_count(state, rows.size());
    for (const WordArray& row : rows)
        for (const u32 word : row) mix_word(state, word);
}

// Runs even without any cone sites, so the cone's shared settings always count.
void mix_cone(u32& state, const AspectConeConfig& cone) {
    mix_records(state, "aspect_cone", cone.sites, [](const AspectConeSite& s) {
        return std::array<u32, 8>{s.address, s.expected, static_cast<u32>(s.cosine_threshold), s.object_reg,
                                  s.x_reg,   s.z_reg,    s.y_reg, s.queue_guard ? 1u : 0u};
    });
    // These words have no labels of their own; only their position tells them apart. Reordering or
    // inserting one changes the fingerprint.
    for (const u32 word : {cone.forward_addr, cone.object_type_offset, cone.object_reg, cone.x_reg, cone.z_reg,
                           cone.y_reg, cone.hysteresis_pixels, cone.queue_reserve})
        mix_word(state, word);
    // The three queue lists are fed in stored order, not sorted, because swapping two different
    // entries is a different configuration.
    for (const u32 word : cone.queue_count_addrs) mix_word(state, word);
    for (const s32 capacity : cone.queue_capacities) mix_word(state, static_cast<u32>(capacity));
    for (const u32 word : cone.queue_type_masks) mix_word(state, word);
}

}  // namespace

void config_fingerprint_mix_list(u32& state, std::string_view label, const std::vector<u32>& list) {
    // Works on a copy because the caller's list must keep its order. The sort has to come before
    // unique, which removes only neighbouring repeats: {8, 4, 8} feeds the count 2, then 4 and 8,
    // just as {4, 8} does.
    std::vector<u32> values = list;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    mix_label(state, label);
    mix_count(state, values.size());
    for (const u32 value : values) mix_word(state, value);
}

u32 game_config_fingerprint(const GameConfig& c) {
    u32 state = CONFIG_FINGERPRINT_SEED;
    config_fingerprint_mix_list(state, "sprite_tag_funcs", c.sprite_tag_funcs);
    config_fingerprint_mix_list(state, "mod_function_entry_funcs", c.mod_function_entry_funcs);
    if (!c.masked_reject_sites.empty())
        mix_records(state, "cull_masked_reject", c.masked_reject_sites, [](const MaskedRejectSite& s) {
            return std::array<u32, 3>{s.address & PHYSICAL_ADDRESS_MASK, s.expected, s.reject_mask};
        });
    mix_list_if_any(state, "mod_instruction_sites", c.mod_instruction_sites);
    config_fingerprint_mix_list(state, "cull_bias", c.bias_sites);
    mix_list_if_any(state, "cull_bias_lower", c.bias_lower_sites);
    // These lists feed their label and count even when empty. The order of the rows is the order
    // of hashing.
    const std::pair<std::string_view, const std::vector<u32>*> always_fed[] = {
        {"cull_range", &c.range_sites},
        {"cull_a1", &c.a1_sites},
        {"cull_screen_x", &c.screen_x_sites},
        {"cull_slti", &c.slti_sites},
        {"cull_slti_lower", &c.slti_lower_sites},
        {"cull_bltz", &c.bltz_sites},
        {"cull_negsub", &c.negsub_sites},
        {"cull_vxrange", &c.vxrange_sites},
        {"cull_depth", &c.depth_sites},
        {"cull_plane_nx", &c.plane_nx_sites},
        {"cull_xclip_load", &c.xclip_load_sites},
        {"cull_nclip_keep", &c.nclip_keep_sites},
        {"cull_nclip_exact", &c.nclip_exact_sites},
        {"cull_branch_keep", &c.branch_keep_sites},
        {"cull_w_imms", &c.screen_w_imms},
        {"cull_h_imms", &c.screen_h_imms},
        {"backdrop_x", &c.backdrop_x_sites},
        {"backdrop_unsquash", &c.backdrop_unsquash_funcs},
    };
    for (const auto& [label, list] : always_fed) config_fingerprint_mix_list(state, label, *list);
    mix_list_if_any(state, "cull_bgez", c.bgez_sites);
    // The width counts only when there are clip-edge sites; without them, changing clip_edge_width
    // leaves the fingerprint alone.
    if (!c.clip_edge_x_load_sites.empty()) {
        config_fingerprint_mix_list(state, "cull_clip_edge_x_load", c.clip_edge_x_load_sites);
        u32 width = c.clip_edge_width;
        // Hashes the width that results, not the 0 that was written. The first entry in stored
        // order is taken, so with no explicit width {512, 320} gives 512 and {320, 512} gives 320.
        if (width == 0) width = c.screen_w_imms.empty() ? DEFAULT_CLIP_EDGE_WIDTH : c.screen_w_imms.front();
        mix_word(state, width);
    }
    mix_list_if_any(state, "local_viewport_width", c.local_viewport_width_sites);

    mix_label(state, "flags");
    // The bools are widened to 0 or 1, so each of the five values takes a full word and is known
    // by its position.
    for (const u32 word : {u32{c.auto_screen_x}, u32{c.auto_backdrop}, c.bg2d.init_func, c.guard_pixels,
                           c.activation_guard_pixels})
        mix_word(state, word);

    mix_records(state, "signed_x_bounds", c.signed_x_bounds,
                [](const SignedXBound& s) { return std::array<u32, 2>{s.address, s.expected}; });
    mix_records(state, "cull_keep", c.cull_keep_sites,
                [](const CullKeepSite& s) { return std::array<u32, 3>{s.address, s.expected, s.result}; });
    // Skipped when empty, unlike cull_keep before it and cull_angle after it, which then still
    // feed a label and a zero count.
    if (!c.cull_scale_sites.empty())
        mix_records(state, "cull_scale", c.cull_scale_sites, [](const CullScaleSite& s) {
            return std::array<u32, 4>{s.address, s.expected, s.operand, s.half_extent};
        });
    mix_records(state, "cull_angle", c.cull_angle_sites,
                [](const CullAngleSite& s) { return std::array<u32, 2>{s.address, s.expected}; });
    mix_cone(state, c.aspect_cone);
    mix_records(state, "instruction_patches", c.patches, [](const RecompilerPatch& p) {
        // The address is masked before mix_records sorts the rows, so the order too follows the
        // physical form.
        return std::array<u32, 3>{p.address & PHYSICAL_ADDRESS_MASK, p.expected, p.replacement};
    });

    mix_label(state, "load_charge_batch");
    mix_word(state, c.load_charge_batch ? 1 : 0);
    // Sorted but not stripped of repeats, unlike the site lists: {4, 4} and {4} give different
    // fingerprints.
    std::vector<u32> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    mix_count(state, batch.size());
    for (const u32 func : batch) mix_word(state, func);
    return state;
}
