// What the readers of the game description's code-site sections share: the
// instruction fields their checks look at, the duplicate test over the
// physical form of guest sites, and the sub-readers of the [widescreen]
// family. Every reader raises on the first fault, in its reading order.
#pragma once

#include <array>
#include <string>
#include <unordered_set>

#include "config/game_config.h"
#include "config/toml_read.h"

// Fields of a MIPS R3000A instruction word.
constexpr u32 insn_opcode(u32 word) { return word >> 26; }
constexpr u32 insn_rs(u32 word) { return (word >> 21) & 31u; }
constexpr u32 insn_rt(u32 word) { return (word >> 16) & 31u; }
constexpr u32 insn_shamt(u32 word) { return (word >> 6) & 31u; }
constexpr u32 insn_funct(u32 word) { return word & 63u; }
constexpr u32 insn_imm(u32 word) { return word & 0xFFFFu; }
constexpr s32 insn_simm(u32 word) { return static_cast<s16>(word & 0xFFFFu); }

inline constexpr u32 INSN_OP_SPECIAL = 0;
inline constexpr u32 INSN_OP_REGIMM = 1;
inline constexpr u32 INSN_OP_BNE = 5;
inline constexpr u32 INSN_OP_BLEZ = 6;
inline constexpr u32 INSN_OP_BGTZ = 7;
inline constexpr u32 INSN_OP_ADDI = 8;
inline constexpr u32 INSN_OP_ADDIU = 9;
inline constexpr u32 INSN_OP_SLTI = 10;
inline constexpr u32 INSN_OP_SLTIU = 11;
inline constexpr u32 INSN_OP_ORI = 13;
inline constexpr u32 INSN_OP_LUI = 15;
inline constexpr u32 INSN_FUNCT_SLT = 42;
inline constexpr u32 INSN_FUNCT_SLTU = 43;

constexpr bool insn_is_slt_or_sltu(u32 word) {
    return insn_opcode(word) == INSN_OP_SPECIAL &&
           (insn_funct(word) == INSN_FUNCT_SLT || insn_funct(word) == INSN_FUNCT_SLTU);
}

// KUSEG, KSEG0 and KSEG1 forms of one guest address name one site.
inline constexpr u32 GUEST_PHYSICAL_MASK = 0x1FFFFFFF;
constexpr bool guest_site_aligned(u32 address) { return (address & 3u) == 0; }

// The physical forms of the sites one list has taken so far.
class ConfigSiteSet {
public:
    // False when the site's physical form was taken by an earlier site.
    bool insert(u32 address) { return seen_.insert(address & GUEST_PHYSICAL_MASK).second; }

private:
    std::unordered_set<u32> seen_;
};

// config_append_hex_list when the table holds the key; nothing otherwise.
inline void config_append_hex_list_if(const toml::value& table, const char* key, const char* label,
                                      std::vector<u32>& out) {
    if (table.contains(key)) config_append_hex_list(table, key, label, out);
}

// Keys that are set together: true when the table holds both, false when it
// holds neither; one alone raises the message.
inline bool config_pair_given(const toml::value& table, const char* first, const char* second,
                              const std::string& message) {
    const bool has_first = table.contains(first);
    if (has_first != table.contains(second)) throw std::runtime_error(message);
    return has_first;
}

// --- The [widescreen] family --------------------------------------------------

// Appends the key's hex strings to list under the label "widescreen.cull.<key>";
// an absent key leaves the list as it is.
void game_config_read_cull_list(const toml::value& table, const char* key, std::vector<u32>& list);

// [[widescreen.signed_x_bound]] from the [widescreen] table.
void game_config_read_signed_x_bounds(GameConfig& out, const toml::value& widescreen);
// [widescreen.cull] with its site arrays and the aspect cone.
void game_config_read_cull(GameConfig& out, const toml::value& cull);

// [widescreen.cull.aspect_cone]; path is the description's, for the messages.
void game_config_read_aspect_cone(AspectConeConfig& out, const toml::value& cone, const std::string& path);
// A required list of exactly three hex strings, labelled
// "widescreen.cull.aspect_cone.<key>".
void game_config_read_cone_triple(const toml::value& table, const std::string& path, const char* key,
                                  std::array<u32, 3>& out);
// A site's register key, or fallback when the site leaves it out; 0..31.
u32 game_config_read_cone_site_reg(const toml::value& site, const std::string& path, const char* key,
                                   u32 fallback);

// [widescreen.bg2d], [widescreen.backdrop] and [widescreen.dome].
void game_config_read_bg2d(Bg2dConfig& out, const toml::value& bg2d);
void game_config_read_backdrop(GameConfig& out, const toml::value& backdrop);
void game_config_read_dome(GameConfig& out, const toml::value& dome);
// A hex key labelled "widescreen.bg2d.<key>", or 0 when absent.
u32 game_config_read_bg2d_addr(const toml::value& table, const char* key);
// An integer key in 1..4294967295, or fallback when absent.
u32 game_config_read_bg2d_positive(const toml::value& table, const char* key, u32 fallback);
