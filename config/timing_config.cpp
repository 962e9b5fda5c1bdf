// [tamboro_timing] and [timing]: the title's timing mode with its two extra
// widths, and the guest cycle scale with the memory predicates that gate it.
#include "config/config_read.h"
#include "config/game_config_sections.h"

namespace {

// The refusal text in game_config_read_timing spells out the 8, so the two change together.
constexpr size_t MAX_GATE_PREDICATES = 8;
// Bits that must be clear in a gate address: outside the 8 MiB main-RAM window
// (KSEG prefixes aside) or, with size - 1, unaligned.
constexpr u32 GATE_ADDRESS_OUTSIDE_RAM = 0x1F800000;

// addr and value are required, as their look-ups raise on a missing key; size and mask keep the
// record's defaults, 4 and all ones, so a bare pair describes a full 32-bit word.
CycleScaleGatePredicate read_gate_predicate(const toml::value& table) {
    CycleScaleGatePredicate predicate;
    predicate.addr = read_gate_u32(table, "addr");
    predicate.value = read_gate_u32(table, "value");
    if (table.contains("size")) predicate.size = read_gate_u32(table, "size");
    if (table.contains("mask")) predicate.mask = read_gate_u32(table, "mask");
    const u32 size = predicate.size;
    // The size test runs first because size - 1 works as an alignment mask only for a power of
    // two. 0x80010002 with size 4 leaves 2 and is refused; with size 2 it leaves 0 and passes.
    if ((size != 1 && size != 2 && size != 4) || (predicate.addr & (GATE_ADDRESS_OUTSIDE_RAM | (size - 1))) != 0)
        config_fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
    return predicate;
}

}  // namespace

u32 read_tamboro_timing_extra(const toml::value& table, const char* key) {
    const s64 value = config_get_int(table, key);
    if (value < 0 || value > 60) config_fail("[tamboro_timing] {} out of range (0..60): {}", key, value);
    return static_cast<u32>(value);
}

// The range is tested on 64 bits, before the cast, so -1 is refused and does not turn into
// 0xFFFFFFFF.
u32 read_gate_u32(const toml::value& predicate, const char* key) {
    const s64 value = config_get_int(predicate, key);
    if (value < 0 || value > 0xFFFFFFFFll)
        config_fail("[timing] guest_cycle_scale_gate: {} must be 0..0xFFFFFFFF", key);
    return static_cast<u32>(value);
}

void game_config_read_tamboro_timing(RuntimeConfig& out, const toml::value& table) {
    // Set before a key is read, so an empty table counts as given too.
    out.has_tamboro_timing = true;
    if (table.contains("mode")) {
        out.tamboro_timing_mode = config_get_string(table, "mode");
        config_lower_ascii(out.tamboro_timing_mode);
    }
    if (table.contains("extra_early")) out.tamboro_extra_early = read_tamboro_timing_extra(table, "extra_early");
    if (table.contains("extra_late")) out.tamboro_extra_late = read_tamboro_timing_extra(table, "extra_late");
}

void game_config_read_timing(RuntimeConfig& out, const toml::value& table) {
    if (table.contains("guest_cycle_scale"))
        out.guest_cycle_scale = static_cast<u32>(
            config_get_int_in(table, "guest_cycle_scale", 1, 64, "[timing] guest_cycle_scale must be 1..64"));
    if (table.contains("guest_cycle_scale_gated"))
        out.guest_cycle_scale_gated = config_get_bool(table, "guest_cycle_scale_gated");
    if (!table.contains("guest_cycle_scale_gate")) return;
    const toml::value& gate = toml::find(table, "guest_cycle_scale_gate");
    // A single predicate may be written as a plain table; a value of another kind raises in its
    // first look-up.
    if (!gate.is_array()) {
        out.guest_cycle_scale_gate.push_back(read_gate_predicate(gate));
        return;
    }
    // Tested before the loop, so an oversized list adds nothing to out.
    if (gate.as_array().size() > MAX_GATE_PREDICATES)
        config_fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
    for (const toml::value& predicate : gate.as_array())
        out.guest_cycle_scale_gate.push_back(read_gate_predicate(predicate));
}
