// [[draw_distance.clamp]]: instructions whose source register the interpreter
// holds at or below a limit when they run. The list is kept whole and as
// written; the interpreter's table keeps the first 256 entries.
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <limits>

namespace {

constexpr s64 FIRST_CLAMP_REG = 1;
constexpr s64 LAST_CLAMP_REG = 31;

// Checks one [[draw_distance.clamp]] table and raises on the first fault. The address goes into
// seen before reg and max are judged, so a repeated address is reported ahead of a bad register in
// the same entry.
DrawDistanceClamp read_clamp(const toml::value& entry, const std::string& path, ConfigSiteSet& seen) {
    const u32 address = config_get_hex(entry, "address", "draw_distance.clamp.address");
    const u32 expected = config_get_hex(entry, "expected", "draw_distance.clamp.expected");
    const s64 reg = config_get_int(entry, "reg");
    const s64 max = config_get_int(entry, "max");
    if (!guest_site_aligned(address))
        config_fail("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", path, address);
    if (!seen.insert(address)) config_fail("{}: duplicate draw-distance clamp address 0x{:08X}", path, address);
    if (reg < FIRST_CLAMP_REG || reg > LAST_CLAMP_REG)
        config_fail("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", path, address);
    // Still compared in 64 bits: 2147483648 is refused here, where the narrowing cast in the
    // return would turn it into -2147483648.
    if (max < std::numeric_limits<s32>::min() || max > std::numeric_limits<s32>::max())
        config_fail("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", path, address);
    // Needs reg already proven to be 1..31. For example 0x28820010 (slti $2, $4, 16) passes with
    // reg 4, its source, and fails with reg 2, which it only writes.
    if (!mips_alu_reads_reg(expected, static_cast<u32>(reg)))
        config_fail("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}",
                    path, address, expected, reg);
    return DrawDistanceClamp{address, expected, static_cast<s32>(reg), static_cast<s32>(max)};
}

}  // namespace

// Needs config_path filled in, since the messages quote it. Entries gather in a local vector, so a
// raise leaves the clamps in out untouched.
void game_config_read_draw_distance(GameConfig& out, const toml::value& root) {
    if (!root.contains("draw_distance")) return;
    const toml::value& draw_distance = toml::find(root, "draw_distance");
    if (!draw_distance.contains("clamp")) return;
    const std::string path = out.config_path.string();
    std::vector<DrawDistanceClamp> clamps;
    // One set serves the whole list, which is how a duplicate is caught across entries.
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(draw_distance, "clamp").as_array())
        clamps.push_back(read_clamp(entry, path, seen));
    out.draw_distance_clamps = std::move(clamps);
}
