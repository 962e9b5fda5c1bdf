// [widescreen.cull.aspect_cone]: the title's view-cone test of game objects,
// with the forward vector, the object registers, the three object queues and
// the compare instructions that perform the test.
#include "config/code_site_sections.h"
#include "config/config_read.h"
#include "config/game_config_sections.h"

#include <fmt/format.h>

namespace {

// The limits are s64 so that a TOML integer is compared at full width before it is narrowed. If
// the cast came first, a register of 4294967301 would wrap to 5 and pass.
constexpr s64 MAX_TYPE_OFFSET = 65535;
constexpr s64 MAX_REG = 31;
constexpr s64 MAX_PIXELS = 256;
constexpr s64 MAX_CAPACITY = 32767;
constexpr s64 MAX_COSINE_THRESHOLD = 1023;

constexpr bool halfword_aligned(u32 address) { return (address & 1u) == 0; }

// An optional integer; a value of another type counts as absent.
s64 read_int_or(const toml::value& table, const char* key, s64 fallback) {
    if (!table.contains(key)) return fallback;
    const toml::value& value = toml::find(table, key);
    // A wrong type raises no error here: hysteresis_pixels = 4.5 gives the fallback 0, and the
    // caller's range check then sees only that 0.
    return value.is_integer() ? value.as_integer() : fallback;
}

// SLT with shamt 0 (any registers), or any SLTI.
bool signed_compare(u32 word) {
    if (insn_opcode(word) == INSN_OP_SLTI) return true;
    // SPECIAL is shared by many register instructions, so the funct field has to pick out SLT. The
    // unsigned forms SLTU and SLTIU differ in funct or opcode and are refused.
    return insn_opcode(word) == INSN_OP_SPECIAL && insn_funct(word) == INSN_FUNCT_SLT && insn_shamt(word) == 0;
}

// Fills the three parallel queue arrays, where index q means the same queue in each.
// cone.queue_reserve must already be set, because every capacity is checked against it.
void read_queues(AspectConeConfig& cone, const toml::value& table, const std::string& path) {
    game_config_read_cone_triple(table, path, "queue_count_addrs", cone.queue_count_addrs);
    const auto capacities = toml::find<std::vector<toml::integer>>(table, "queue_capacities");
    // The loop below indexes capacities 0 to 2, so the length has to be settled first.
    if (capacities.size() != 3)
        config_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path,
                    "queue_capacities");
    // Negative capacities get their own message before the masks are read. A capacity of 0 passes
    // here and is refused by the [1, 32767] check below.
    for (const s64 capacity : capacities)
        if (capacity < 0)
            config_fail("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", path, "queue_capacities");
    game_config_read_cone_triple(table, path, "queue_type_masks", cone.queue_type_masks);

    const auto& masks = cone.queue_type_masks;
    for (size_t q = 0; q < 3; ++q) {
        if (!halfword_aligned(cone.queue_count_addrs[q]))
            config_fail("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned", path);
        if (capacities[q] < 1 || capacities[q] > MAX_CAPACITY)
            config_fail("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]", path);
        // The comparison is strict so that at least one slot remains outside the reserve: with a
        // capacity of 32, a reserve of 31 is accepted and 32 is refused.
        if (static_cast<s64>(cone.queue_reserve) >= capacities[q])
            config_fail("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity",
                        path);
        // Each mask is tested against those before it, which covers all three pairs. Masks 0x1,
        // 0x2 and 0x3 pass at q = 1, then fail at q = 2 because (0x1 | 0x2) & 0x3 is 3. A zero
        // mask overlaps nothing and is accepted.
        const bool overlap = (q == 1 && (masks[0] & masks[1]) != 0) || (q == 2 && ((masks[0] | masks[1]) & masks[2]) != 0);
        if (overlap) config_fail("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", path);
        cone.queue_capacities[q] = static_cast<s32>(capacities[q]);
    }
}

// Reads one compare instruction and the settings tied to it. The cone's own registers must be
// filled in before the call, since they are the defaults for this site.
AspectConeSite read_site(const toml::value& entry, const AspectConeConfig& cone, const std::string& path) {
    AspectConeSite site;
    site.address = config_get_hex(entry, "address", "widescreen.cull.aspect_cone.sites.address");
    site.expected = config_get_hex(entry, "expected", "widescreen.cull.aspect_cone.sites.expected");
    if (!signed_compare(site.expected))
        config_fail("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", path);
    // An SLTI compare carries its threshold as the immediate, taken unsigned;
    // an SLT compare needs the key.
    const s64 fallback = insn_opcode(site.expected) == INSN_OP_SLTI ? static_cast<s64>(insn_imm(site.expected)) : 0;
    // The key wins over the immediate even for SLTI. Without it, an SLTI immediate of 0x0200 gives
    // a threshold of 512.
    const s64 threshold = read_int_or(entry, "cosine_threshold", fallback);
    // This range check also enforces the key for SLT, whose fallback of 0 lies below 1. A negative
    // SLTI immediate fails too: -16 is read as 0xFFF0, or 65520.
    if (threshold < 1 || threshold > MAX_COSINE_THRESHOLD)
        config_fail("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is "
                    "required for SLT)",
                    path);
    site.cosine_threshold = static_cast<s32>(threshold);
    site.object_reg = game_config_read_cone_site_reg(entry, path, "object_reg", cone.object_reg);
    site.x_reg = game_config_read_cone_site_reg(entry, path, "x_reg", cone.x_reg);
    site.z_reg = game_config_read_cone_site_reg(entry, path, "z_reg", cone.z_reg);
    site.y_reg = game_config_read_cone_site_reg(entry, path, "y_reg", cone.y_reg);
    // A missing or non-boolean queue_guard keeps the value AspectConeSite starts with.
    if (entry.contains("queue_guard")) {
        const toml::value& guard = toml::find(entry, "queue_guard");
        if (guard.is_boolean()) site.queue_guard = guard.as_boolean();
    }
    if (!guest_site_aligned(site.address))
        config_fail("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, site.address);
    return site;
}

}  // namespace

void game_config_read_cone_triple(const toml::value& table, const std::string& path, const char* key,
                                  std::array<u32, 3>& out) {
    const std::vector<std::string> texts = config_get_string_list(table, key);
    if (texts.size() != 3)
        config_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path, key);
    const std::string label = fmt::format("widescreen.cull.aspect_cone.{}", key);
    // Elements are written one at a time, so a later text that fails to parse leaves the earlier
    // ones already stored in out.
    for (size_t i = 0; i < 3; ++i) out[i] = config_parse_hex_field(texts[i], label);
}

u32 game_config_read_cone_site_reg(const toml::value& site, const std::string& path, const char* key, u32 fallback) {
    // A key that is present goes through config_get_int, not read_int_or, so the fallback serves
    // only a missing key. Register 0 is a valid override.
    const s64 reg = site.contains(key) ? config_get_int(site, key) : static_cast<s64>(fallback);
    if (reg < 0 || reg > MAX_REG)
        config_fail("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", path, key);
    return static_cast<u32>(reg);
}

// Everything is gathered in a local cone and reaches out only in the last statement, so out never
// holds a half-read section. The order matters: the scalar fields come first, then the queues,
// which need queue_reserve, then the sites, which need the default registers.
void game_config_read_aspect_cone(AspectConeConfig& out, const toml::value& table, const std::string& path) {
    AspectConeConfig cone;
    cone.forward_addr = config_get_hex(table, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    const s64 type_offset = config_get_int(table, "object_type_offset");
    // The order is object, x, z, y, and the assignments below depend on it: regs[2] is z and
    // regs[3] is y.
    const s64 regs[4] = {config_get_int(table, "object_reg"), config_get_int(table, "x_reg"),
                         config_get_int(table, "z_reg"), config_get_int(table, "y_reg")};
    const s64 hysteresis = read_int_or(table, "hysteresis_pixels", 0);
    const s64 reserve = read_int_or(table, "queue_reserve", 0);

    if (type_offset < 0 || type_offset > MAX_TYPE_OFFSET)
        config_fail("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", path);
    for (const s64 reg : regs)
        if (reg < 0 || reg > MAX_REG)
            config_fail("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", path);
    if (hysteresis < 0 || hysteresis > MAX_PIXELS || reserve < 0 || reserve > MAX_PIXELS)
        config_fail("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]", path);
    if (!halfword_aligned(cone.forward_addr))
        config_fail("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", path);
    cone.object_type_offset = static_cast<u32>(type_offset);
    cone.object_reg = static_cast<u32>(regs[0]);
    cone.x_reg = static_cast<u32>(regs[1]);
    cone.z_reg = static_cast<u32>(regs[2]);
    cone.y_reg = static_cast<u32>(regs[3]);
    cone.hysteresis_pixels = static_cast<u32>(hysteresis);
    cone.queue_reserve = static_cast<u32>(reserve);

    read_queues(cone, table, path);

    // contains must be tested first because toml::find throws on a missing key. An absent list and
    // an empty one end in the same message.
    if (!table.contains("sites") || toml::find(table, "sites").as_array().empty())
        config_fail("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", path);
    ConfigSiteSet seen;
    for (const toml::value& entry : toml::find(table, "sites").as_array()) {
        const AspectConeSite site = read_site(entry, cone, path);
        // Two sites may share registers or thresholds but not an address. The check follows
        // read_site, so an invalid entry is reported as invalid before it can count as a
        // duplicate.
        if (!seen.insert(site.address))
            config_fail("{}: duplicate aspect-cone address 0x{:08X}", path, site.address);
        cone.sites.push_back(site);
    }
    out = std::move(cone);
}
