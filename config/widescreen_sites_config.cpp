// The widescreen adjustment's instruction sites: [[widescreen.signed_x_bound]]
// and [widescreen.cull] with its plain site lists, margins, screen immediates
// and the validated culling instructions. Each validated entry names the
// instruction word expected at its site; the word's form is checked here, the
// word itself against guest memory later, by the consumer.
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <fmt/format.h>

namespace {

// Reads the lists of guest code addresses, and the instruction words expected there, that the
// culling adjustment works on. game_config_read_cull drives the work: the plain lists come from a
// table of keys and members, and each kind of validated entry has its own reader. Those readers
// share one pattern: build a site, check the form of its word, refuse an address seen before, then
// append it. The set of seen addresses is local to each call, so one address may appear under two
// different kinds. A failed check ends the reading, with earlier entries already stored.
constexpr size_t MAX_MASKED_REJECT_SITES = 256;  // and NCLIP rescue sites
constexpr s64 MAX_GUARD_PIXELS = 256;
constexpr s64 MAX_CLIP_EDGE_WIDTH = 1024;
constexpr s64 MAX_HALF_EXTENT = 1024;
constexpr s32 MAX_ANGLE_IMMEDIATE = 1023;

// The plain site lists of [widescreen.cull], in reading order.
constexpr std::pair<const char*, std::vector<u32> GameConfig::*> CULL_LISTS[] = {
    {"bias_sites", &GameConfig::bias_sites},
    {"bias_lower_sites", &GameConfig::bias_lower_sites},
    {"range_sites", &GameConfig::range_sites},
    {"a1_sites", &GameConfig::a1_sites},
    {"screen_x_sites", &GameConfig::screen_x_sites},
    {"slti_sites", &GameConfig::slti_sites},
    {"slti_lower_sites", &GameConfig::slti_lower_sites},
    {"bltz_sites", &GameConfig::bltz_sites},
    {"negsub_sites", &GameConfig::negsub_sites},
    {"vxrange_sites", &GameConfig::vxrange_sites},
    {"depth_sites", &GameConfig::depth_sites},
    {"plane_nx_sites", &GameConfig::plane_nx_sites},
    {"xclip_load_sites", &GameConfig::xclip_load_sites},
    {"nclip_keep_sites", &GameConfig::nclip_keep_sites},
    {"nclip_exact_sites", &GameConfig::nclip_exact_sites},
    {"branch_keep_sites", &GameConfig::branch_keep_sites},
    {"bgez_sites", &GameConfig::bgez_sites},
    {"clip_edge_x_load_sites", &GameConfig::clip_edge_x_load_sites},
};

// ADDIU/ORI $rt, $zero, imm loading a signed screen edge, or any LUI.
void check_signed_x_bound(u32 expected, const std::string& path) {
    // As an example, 0x24040140 is ADDIU with rs 0, rt 4 and immediate 320, and passes all the
    // checks below.
    const u32 op = insn_opcode(expected);
    if (op != INSN_OP_ADDIU && op != INSN_OP_ORI && op != INSN_OP_LUI)
        config_fail("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", path);
    // LUI has no source register and fills only the upper half, so the register and immediate
    // rules that follow do not apply to it.
    if (op == INSN_OP_LUI) return;
    // Only with $zero as the source is the immediate itself the loaded value; with another
    // register the result would depend on run-time state.
    if (insn_rs(expected) != 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", path);
    // $zero always reads as 0 on MIPS, so an instruction that writes to it loads nothing.
    if (insn_rt(expected) == 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", path);
    if (insn_imm(expected) == 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge",
                    path);
}

// An integer key that, when present, must lie in lo..hi; absent gives 0.
u32 read_u32_in(const toml::value& table, const char* key, s64 lo, s64 hi, const char* message,
                const std::string& path) {
    // Callers assign the result directly, so an absent key sets the member to 0 and does not keep
    // an earlier value.
    if (!table.contains(key)) return 0;
    const s64 value = config_get_int(table, key);
    // The message is formatted with the path alone, so it must hold exactly the placeholder for
    // that and state the limits itself.
    if (value < lo || value > hi) config_fail(fmt::runtime(message), path);
    return static_cast<u32>(value);
}

void read_masked_reject(GameConfig& cfg, const toml::value& cull) {
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(cull, "masked_reject").as_array()) {
        MaskedRejectSite site;
        site.address = config_get_hex(entry, "address", "widescreen.cull.masked_reject.address");
        site.expected = config_get_hex(entry, "expected", "widescreen.cull.masked_reject.expected");
        site.reject_mask = config_get_hex(entry, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
        // BNE $reg, $zero: a register compared with zero.
        const bool bne_reg_zero = insn_opcode(site.expected) == INSN_OP_BNE && insn_rt(site.expected) == 0 &&
                                  insn_rs(site.expected) != 0;
        // A zero mask would select no bits. Alignment matters because MIPS instructions are four
        // bytes long and start on multiples of four.
        if (!guest_site_aligned(site.address) || !bne_reg_zero || site.reject_mask == 0)
            config_fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
        // insert does the test and the recording in one step; its false result means that the
        // address was already in the set.
        if (!seen.insert(site.address)) config_fail("duplicate masked_reject address");
        cfg.masked_reject_sites.push_back(site);
        // Tested after the append, so the 256th site is still accepted and the 257th fails.
        if (cfg.masked_reject_sites.size() > MAX_MASKED_REJECT_SITES)
            config_fail("masked_reject supports at most 256 sites");
    }
}

void read_keep(GameConfig& cfg, const toml::value& cull, const std::string& path) {
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(cull, "keep").as_array()) {
        CullKeepSite site;
        site.address = config_get_hex(entry, "address", "widescreen.cull.keep.address");
        site.expected = config_get_hex(entry, "expected", "widescreen.cull.keep.expected");
        const s64 result = config_get_int(entry, "result");
        const u32 op = insn_opcode(site.expected);
        // These four instructions write 0 or 1 to their target register, which is why result may
        // only be one of those.
        if (op != INSN_OP_SLTI && op != INSN_OP_SLTIU && !insn_is_slt_or_sltu(site.expected))
            config_fail("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path);
        // Checked as a 64-bit number before the cast, so that -1 or 4294967296 cannot turn into
        // some other unsigned value.
        if (result != 0 && result != 1) config_fail("{}: [[widescreen.cull.keep]] result must be 0 or 1", path);
        site.result = static_cast<u32>(result);
        if (!seen.insert(site.address))
            config_fail("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, site.address);
        cfg.cull_keep_sites.push_back(site);
    }
}

void read_scale(GameConfig& cfg, const toml::value& cull, const std::string& path) {
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(cull, "scale").as_array()) {
        CullScaleSite site;
        site.address = config_get_hex(entry, "address", "widescreen.cull.scale.address");
        site.expected = config_get_hex(entry, "expected", "widescreen.cull.scale.expected");
        const std::string operand = config_get_string(entry, "operand");
        if (operand != "rs" && operand != "rt")
            config_fail("{}: [[widescreen.cull.scale]] operand must be rs or rt", path);
        // The check above has left only two words, so anything but "rs" is "rt": 0 selects rs and
        // 1 selects rt.
        site.operand = operand == "rs" ? 0 : 1;
        const s64 half_extent = config_get_int(entry, "half_extent");
        if (half_extent < 1 || half_extent > MAX_HALF_EXTENT)
            config_fail("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path);
        site.half_extent = static_cast<u32>(half_extent);
        // Narrower than for keep: the immediate forms are left out because they compare one
        // register with a constant, and there rt is the target, not an operand.
        if (!insn_is_slt_or_sltu(site.expected))
            config_fail("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path);
        if (!seen.insert(site.address))
            config_fail("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, site.address);
        cfg.cull_scale_sites.push_back(site);
    }
}

void read_angle(GameConfig& cfg, const toml::value& cull, const std::string& path) {
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(cull, "angle").as_array()) {
        CullAngleSite site;
        site.address = config_get_hex(entry, "address", "widescreen.cull.angle.address");
        site.expected = config_get_hex(entry, "expected", "widescreen.cull.angle.expected");
        // ADDI/ADDIU $rt, $zero, imm with imm in 1..1023.
        const u32 op = insn_opcode(site.expected);
        // Sign extension makes an immediate of 0xFFFF count as -1, which the lower limit refuses.
        // 0x24020200 loads 512 and passes; 0x24020400 loads 1024 and fails.
        const s32 imm = insn_simm(site.expected);
        if (insn_rs(site.expected) != 0 || (op != INSN_OP_ADDI && op != INSN_OP_ADDIU) || imm < 1 ||
            imm > MAX_ANGLE_IMMEDIATE)
            config_fail("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                        path);
        if (!guest_site_aligned(site.address))
            config_fail("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, site.address);
        if (!seen.insert(site.address)) config_fail("{}: duplicate cull-angle address 0x{:08X}", path, site.address);
        cfg.cull_angle_sites.push_back(site);
    }
}

// REGIMM BLTZ/BGEZ/BLTZAL/BGEZAL (rt 0, 1, 16, 17) or BLEZ/BGTZ with rt 0.
bool nclip_rescue_form(u32 word) {
    const u32 op = insn_opcode(word);
    // Clearing bit 4, which separates the linking branches from the plain ones, folds 16 and 17
    // onto 0 and 1. An rt of 18 becomes 2 and is refused.
    if (op == INSN_OP_REGIMM) return (insn_rt(word) & ~16u) <= 1;
    // For these two opcodes the rt field is not an operand and must be 0 in a valid encoding.
    return (op == INSN_OP_BLEZ || op == INSN_OP_BGTZ) && insn_rt(word) == 0;
}

void read_nclip_rescue(GameConfig& cfg, const toml::value& cull, const std::string& path) {
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(cull, "nclip_rescue").as_array()) {
        NclipRescueSite site;
        site.address = config_get_hex(entry, "address", "widescreen.cull.nclip_rescue.address");
        site.expected = config_get_hex(entry, "expected", "widescreen.cull.nclip_rescue.expected");
        // Optional, unlike address and expected; when it is absent the value a new NclipRescueSite
        // starts with is kept.
        if (entry.contains("rtpt")) site.rtpt = config_get_bool(entry, "rtpt");
        if (!nclip_rescue_form(site.expected))
            config_fail("{}: [[widescreen.cull.nclip_rescue]] expected must be BLTZ/BGEZ(AL) or BLEZ/BGTZ", path);
        if (!guest_site_aligned(site.address))
            config_fail("{}: nclip-rescue address 0x{:08X} is not instruction-aligned", path, site.address);
        if (!seen.insert(site.address))
            config_fail("{}: duplicate nclip-rescue address 0x{:08X}", path, site.address);
        cfg.nclip_rescue_sites.push_back(site);
        // Uses the same limit as masked_reject, so changing the constant changes both, while the
        // two messages spell out 256 themselves.
        if (cfg.nclip_rescue_sites.size() > MAX_MASKED_REJECT_SITES)
            config_fail("{}: nclip_rescue supports at most 256 sites", path);
    }
}

// The screen immediates: a given list replaces the defaults, even when empty.
void read_screen_imms(const toml::value& cull, const char* key, std::vector<u32>& list) {
    if (!cull.contains(key)) return;
    // Needed because the list reader appends: without it the given values would be added behind
    // the defaults.
    list.clear();
    game_config_read_cull_list(cull, key, list);
}

}  // namespace

void game_config_read_cull_list(const toml::value& table, const char* key, std::vector<u32>& list) {
    if (!table.contains(key)) return;
    const std::string label = fmt::format("widescreen.cull.{}", key);
    // The elements are strings holding hex text, not TOML integers. They are added in file order
    // behind what the list already holds, and repeated addresses are kept.
    for (const std::string& text : config_get_string_list(table, key))
        list.push_back(config_parse_hex_field(text, label));
}

void game_config_read_signed_x_bounds(GameConfig& out, const toml::value& widescreen) {
    const std::string path = out.config_path.string();
    ConfigSiteSet seen;
    // The key must exist, which read_plain_keys tests before calling.
    for (const toml::value& entry : toml::find(widescreen, "signed_x_bound").as_array()) {
        SignedXBound bound;
        bound.address = config_get_hex(entry, "address", "widescreen.signed_x_bound.address");
        bound.expected = config_get_hex(entry, "expected", "widescreen.signed_x_bound.expected");
        // The form is checked before the duplicate test, so an entry that breaks both rules is
        // reported for its instruction word.
        check_signed_x_bound(bound.expected, path);
        if (!seen.insert(bound.address))
            config_fail("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, bound.address);
        out.signed_x_bounds.push_back(bound);
    }
}

void game_config_read_cull(GameConfig& out, const toml::value& cull) {
    const std::string path = out.config_path.string();
    for (const auto& [key, member] : CULL_LISTS) game_config_read_cull_list(cull, key, out.*member);
    // The range starts at 1, so a stored 0 can only mean that the key was absent. For the two
    // guard values further down, 0 is also a legal setting and equals leaving them out.
    out.clip_edge_width = read_u32_in(cull, "clip_edge_width", 1, MAX_CLIP_EDGE_WIDTH,
                                      "{}: [widescreen.cull] clip_edge_width must be 1..1024", path);
    if (cull.contains("masked_reject")) read_masked_reject(out, cull);
    if (cull.contains("keep")) read_keep(out, cull, path);
    if (cull.contains("scale")) read_scale(out, cull, path);
    if (cull.contains("angle")) read_angle(out, cull, path);
    if (cull.contains("nclip_rescue")) read_nclip_rescue(out, cull, path);
    if (cull.contains("aspect_cone"))
        game_config_read_aspect_cone(out.aspect_cone, toml::find(cull, "aspect_cone"), path);
    out.guard_pixels = read_u32_in(cull, "guard_pixels", 0, MAX_GUARD_PIXELS,
                                   "{}: [widescreen.cull] guard_pixels must be in [0, 256]", path);
    out.activation_guard_pixels =
        read_u32_in(cull, "activation_guard_pixels", 0, MAX_GUARD_PIXELS,
                    "{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path);
    // Unlike the plain lists above, these two replace what the struct holds, so they do not go
    // through CULL_LISTS.
    read_screen_imms(cull, "screen_w_imms", out.screen_w_imms);
    read_screen_imms(cull, "screen_h_imms", out.screen_h_imms);
    if (cull.contains("auto_screen_x")) out.auto_screen_x = config_get_bool(cull, "auto_screen_x");
    if (cull.contains("auto_backdrop")) out.auto_backdrop = config_get_bool(cull, "auto_backdrop");
}
