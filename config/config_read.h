// Routines every configuration reader shares: hex fields, pad modes, the
// output stem of an image name, the project root with the resolution of
// relative paths against it, and the test whether a MIPS ALU instruction reads
// a register. All are pure; the hex field and the strict pad-mode parser raise
// std::runtime_error with the complete message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvane/types.h"

// Pad modes as the configuration files give them ("analog", "digital").
inline constexpr s32 PAD_MODE_ANALOG = 1;
inline constexpr s32 PAD_MODE_DIGITAL = 2;

// A machine word written as hex text: leading white space, an optional sign,
// an optional 0x prefix, then hex digits up to the first other character (the
// rest is ignored). A leading '-' negates modulo 2^32. No digit, or digits
// beyond 32 bits, raise "config field '<label>': expected hex string, ...".
u32 config_parse_hex_field(std::string_view text, std::string_view label);

// "digital" -> 2, "analog" -> 1 (ASCII case-insensitive); "hybrid" raises;
// any other text gives the fallback.
s32 config_parse_pad_mode(std::string_view text, s32 fallback);
// The same, except that "hybrid" gives analog and nothing is raised.
s32 config_parse_pad_mode_lenient(std::string_view text, s32 fallback);
// "digital" for 2, "analog" for every other value.
const char* config_pad_mode_name(s32 mode);

// The name without a final ".bin" or ".exe" (ASCII case-insensitive).
std::string config_strip_image_ext(std::string_view name);

// The folder that relative paths of a description file are taken against:
// the file's own folder when it holds licenses/kelvane-LICENSE; otherwise the
// first of that folder and its ancestors (8 folders in all) holding
// ".gitignore", ".git" or "CMakeLists.txt"; otherwise the file's own folder.
// File-system errors other than absence raise std::filesystem_error.
std::filesystem::path config_find_project_root(const std::filesystem::path& description);

// An absolute text is used as written; a relative one is joined to the root
// (an empty one gives the root itself). Nothing is normalised or checked.
std::filesystem::path config_resolve_path(const std::filesystem::path& root, std::string_view text);

// True when the instruction reads the register (1..31) as a source: the
// immediate ALU forms through rs, the constant shifts through rt, the
// variable shifts and the register ALU forms through rs or rt.
bool mips_alu_reads_reg(u32 word, u32 reg);

// Lower-cases the ASCII letters A-Z in place; every other byte stays.
void config_lower_ascii(std::string& text);
// Equality with the ASCII letters compared without regard to case.
bool config_equals_ignore_case(std::string_view a, std::string_view b);
