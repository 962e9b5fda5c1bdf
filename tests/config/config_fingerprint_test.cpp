// The configuration fingerprint: the byte stream of a record without lists,
// built here from the format (labels, counts, little-endian words) and hashed
// independently; order and repetition that must not count; each value that
// must count; and the members that must not.
#include "config/config_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// FNV-1a over a byte stream built from the fingerprint's feeding rules.
class ReferenceStream {
public:
    // The zero byte after the text marks where a label ends, so that neighbouring labels cannot
    // run together: "ab" then "c" gives other bytes than "a" then "bc".
    ReferenceStream& label(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return *this;
    }
    // Writes the low byte first by shifting, so the stream is the same on any host: 320 (0x140)
    // becomes 40 01 00 00.
    ReferenceStream& word(u32 w) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<u8>(w >> (8 * i)));
        return *this;
    }
    // The byte is mixed in before the multiplication, which is what makes this FNV-1a and not
    // FNV-1. The product wraps at 32 bits, as the hash requires. The start value is taken from the
    // header under test, the only part shared with it.
    u32 hash() const {
        u32 h = CONFIG_FINGERPRINT_SEED;
        for (const u8 b : bytes_) h = (h ^ b) * 16777619u;
        return h;
    }

private:
    // Grows in call order. The hash depends on that order, so a test must make its calls in the
    // order in which the fingerprint feeds its steps.
    std::vector<u8> bytes_;
};

// The stream is spelled out step by step: an empty list still feeds its label and a count of 0. A
// step added, dropped or moved in the fingerprint shifts the bytes after it, and this test then
// has to be changed along with it.
TEST(ConfigFingerprint, RecordWithoutListsFeedsOnlyTheAlwaysFedSteps) {
    ReferenceStream s;
    s.label("sprite_tag_funcs").word(0).label("mod_function_entry_funcs").word(0).label("cull_bias").word(0);
    for (const char* list : {"cull_range", "cull_a1", "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz",
                             "cull_negsub", "cull_vxrange", "cull_depth", "cull_plane_nx", "cull_xclip_load",
                             "cull_nclip_keep", "cull_nclip_exact", "cull_branch_keep"})
        s.label(list).word(0);
    // A count of 2 and then the two values, as these lists are not empty in a default record.
    s.label("cull_w_imms").word(2).word(320).word(321);  // the default screen immediates
    s.label("cull_h_imms").word(2).word(224).word(241);
    s.label("backdrop_x").word(0).label("backdrop_unsquash").word(0);
    s.label("flags").word(0).word(0).word(0).word(0).word(0);
    s.label("signed_x_bounds").word(0).label("cull_keep").word(0).label("cull_angle").word(0);
    // The cone is fed even when it has no sites: its label, one zero word and seventeen more.
    s.label("aspect_cone").word(0);
    for (int i = 0; i < 17; ++i) s.word(0);
    s.label("instruction_patches").word(0).label("load_charge_batch").word(0).word(0);
    EXPECT_EQ(game_config_fingerprint(GameConfig{}), s.hash());
}

// A record with entries in every fed list.
GameConfig rich_config() {
    // Lists given more than one entry here are deliberately not in ascending order, so a
    // fingerprint that hashed them as they stand would be caught by the reversals below. Later
    // tests pick entries by index, so the order matters to them too: masked_reject_sites[1], for
    // example, is the entry at 0x80060000.
    GameConfig c;
    c.sprite_tag_funcs = {0x80020000, 0x80010000, 0x80030000};
    c.mod_instruction_sites = {0x80040008, 0x80040000};
    c.range_sites = {0x80050010, 0x80050000};
    c.bgez_sites = {0x80051000};
    c.masked_reject_sites = {{0x80060010, 0x28410140, 0xFF}, {0x80060000, 0x28410140, 0x0F}};
    c.patches = {{"b", 0x80070010, 1, 2, "second"}, {"a", 0x80070000, 3, 4, "first"}};
    c.cull_keep_sites = {{0x80080010, 0x0062082A, 1}, {0x80080000, 0x0062082A, 0}};
    c.cull_scale_sites = {{0x80090010, 0x0062082A, 0, 16}, {0x80090000, 0x0062082A, 1, 32}};
    c.cull_angle_sites = {{0x800A0010, 0x28410100}, {0x800A0000, 0x28410100}};
    c.signed_x_bounds = {{0x800B0010, 0x28410140}, {0x800B0000, 0x28410140}};
    c.aspect_cone.sites = {{0x800C0010, 0x28410100, 512, 4, 5, 6, 7, true}, {0x800C0000, 0x0062082A, 0, 4, 5, 6, 7, false}};
    c.load_charge_batch = true;
    c.load_charge_batch_funcs = {0x800D0010, 0x800D0000};
    return c;
}

// A template because the lists hold plain addresses as well as several kinds of records.
template <typename T>
void reverse(std::vector<T>& list) {
    std::reverse(list.begin(), list.end());
}

TEST(ConfigFingerprint, OrderAndRepetitionDoNotCount) {
    const GameConfig base = rich_config();
    GameConfig c = base;
    reverse(c.sprite_tag_funcs);
    // This address is already the list's first entry before the reversal, so it must be dropped as
    // a repeat. The range site below is repeated in the same way.
    c.sprite_tag_funcs.push_back(0x80020000);
    reverse(c.mod_instruction_sites);
    c.range_sites.push_back(0x80050000);
    reverse(c.masked_reject_sites);
    reverse(c.patches);
    reverse(c.cull_keep_sites);
    reverse(c.cull_scale_sites);
    reverse(c.cull_angle_sites);
    reverse(c.signed_x_bounds);
    reverse(c.aspect_cone.sites);
    // Reversed but not repeated: in this list a repeated function does change the fingerprint, as
    // a row of EveryFedValueCounts shows.
    reverse(c.load_charge_batch_funcs);
    EXPECT_EQ(game_config_fingerprint(c), game_config_fingerprint(base));
}

TEST(ConfigFingerprint, PatchesAndMaskedRejectsCompareByPhysicalAddress) {
    const GameConfig base = rich_config();
    GameConfig c = base;
    c.patches[0].address = 0x00070010;
    c.masked_reject_sites[1].address = 0xA0060000;
    EXPECT_EQ(game_config_fingerprint(c), game_config_fingerprint(base));
    // Added on top of the two edits above. As those were just shown to change nothing, the
    // difference can only come from this one.
    c.cull_keep_sites[0].address = 0x00080010;  // kept as written
    EXPECT_NE(game_config_fingerprint(c), game_config_fingerprint(base));
}

TEST(ConfigFingerprint, EveryFedValueCounts) {
    // Each row makes a single edit, held as a plain function pointer, which works because the
    // lambdas capture nothing. The row that swaps range_sites with the empty a1_sites keeps the
    // same addresses in the record, so it proves that the list an address stands in counts as
    // well. The last row repeats a function that is already listed, which would go unnoticed in
    // the sorted lists of the earlier test but counts here.
    const struct {
        const char* name;
        void (*edit)(GameConfig&);
    } rows[] = {
        {"sprite tag", [](GameConfig& c) { c.sprite_tag_funcs.push_back(1); }},
        {"mod entry", [](GameConfig& c) { c.mod_function_entry_funcs.push_back(1); }},
        {"masked reject mask", [](GameConfig& c) { c.masked_reject_sites[0].reject_mask ^= 1; }},
        {"bias lower", [](GameConfig& c) { c.bias_lower_sites.push_back(1); }},
        {"list moved to another", [](GameConfig& c) { c.range_sites.swap(c.a1_sites); }},
        {"backdrop unsquash", [](GameConfig& c) { c.backdrop_unsquash_funcs.push_back(1); }},
        {"bgez", [](GameConfig& c) { c.bgez_sites.clear(); }},
        {"width sites", [](GameConfig& c) { c.local_viewport_width_sites.push_back(1); }},
        {"auto screen x", [](GameConfig& c) { c.auto_screen_x = true; }},
        {"bg2d init", [](GameConfig& c) { c.bg2d.init_func = 1; }},
        {"activation guard", [](GameConfig& c) { c.activation_guard_pixels = 1; }},
        {"signed x expected", [](GameConfig& c) { c.signed_x_bounds[0].expected ^= 1; }},
        {"keep result", [](GameConfig& c) { c.cull_keep_sites[0].result ^= 1; }},
        {"scale half extent", [](GameConfig& c) { c.cull_scale_sites[0].half_extent += 1; }},
        {"angle expected", [](GameConfig& c) { c.cull_angle_sites[0].expected ^= 1; }},
        {"cone queue guard", [](GameConfig& c) { c.aspect_cone.sites[0].queue_guard ^= true; }},
        {"cone threshold", [](GameConfig& c) { c.aspect_cone.sites[0].cosine_threshold += 1; }},
        {"cone forward", [](GameConfig& c) { c.aspect_cone.forward_addr = 1; }},
        {"cone last mask", [](GameConfig& c) { c.aspect_cone.queue_type_masks[2] = 1; }},
        {"cone capacity", [](GameConfig& c) { c.aspect_cone.queue_capacities[0] = 1; }},
        {"patch replacement", [](GameConfig& c) { c.patches[0].replacement ^= 1; }},
        {"batch switch", [](GameConfig& c) { c.load_charge_batch = false; }},
        {"batch repeated func", [](GameConfig& c) { c.load_charge_batch_funcs.push_back(0x800D0000); }},
    };
    const u32 base = game_config_fingerprint(rich_config());
    for (const auto& row : rows) {
        // A fresh record for each row, so that no edit can build on an earlier one or cancel it.
        GameConfig c = rich_config();
        row.edit(c);
        EXPECT_NE(game_config_fingerprint(c), base) << row.name;
    }
}

TEST(ConfigFingerprint, ClipEdgeWidthDefaultsToTheFirstScreenWidth) {
    GameConfig c;
    // A site is needed here: the stream in the first test, for a record without one, has no clip
    // edge step at all.
    c.clip_edge_x_load_sites = {0x80012000};
    // The lambda holds its own copy of the record and copies it again on each call, so c keeps its
    // unset width and default screen widths.
    auto with_width = [c](u32 width, std::vector<u32> w_imms) {
        GameConfig v = c;
        v.clip_edge_width = width;
        v.screen_w_imms = std::move(w_imms);
        return game_config_fingerprint(v);
    };
    // With no width set, the first default screen immediate, 320, is used, so spelling out 320
    // gives the same hash.
    EXPECT_EQ(game_config_fingerprint(c), with_width(320, {320, 321}));
    EXPECT_NE(game_config_fingerprint(c), with_width(321, {320, 321}));
    // The first value as the record holds it, not the smallest.
    EXPECT_EQ(with_width(0, {321, 320}), with_width(321, {320, 321}));
    // With no screen widths to take it from, the width falls back to 320.
    EXPECT_EQ(with_width(0, {}), with_width(320, {}));
}

TEST(ConfigFingerprint, OtherMembersDoNotCount) {
    const GameConfig base = rich_config();
    GameConfig c = base;
    // The address and replacement of these same patches do count; the id and the note are only
    // text about them.
    c.patches[0].id = "renamed";
    c.patches[1].note = "another note";
    c.name = "Other";
    c.id = "SLUS-00001";
    c.hot_funcs = {0x80010000};
    c.data_shard_funcs = {0x80010000};
    c.dome_call_sites = {0x80010000};
    c.native_wide = false;
    c.draw_distance_clamps = {{0x80010000, 0, 1, 2}};
    // Negated and not set to a fixed value, so that it differs from the base whatever the default
    // is.
    c.runtime.fast_boot = !c.runtime.fast_boot;
    // All the edits are checked at once, so a failure here does not tell which member has begun to
    // count.
    EXPECT_EQ(game_config_fingerprint(c), game_config_fingerprint(base));
}

}  // namespace
