/*
 * Turns the text of configuration values into numbers, pad modes and paths, finds the project
 * root, and tells whether a MIPS ALU instruction reads a register. Case is folded by lower_ascii
 * alone, which both the comparison and the in-place lowering use, so results do not depend on the
 * locale. The hex parser and the strict pad-mode reader raise std::runtime_error, whereas the
 * lenient reader falls back instead. The functions share no mutable state, though the path
 * functions depend on the current folder and the files on disk.
 */
#include "config/config_read.h"

#include <fmt/format.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr const char* HEX_FIELD_MESSAGE = "config field '{}': expected hex string, got '{}' ({})";
constexpr const char* HEX_NO_CONVERSION = "stoul: no conversion";
constexpr const char* HEX_OUT_OF_RANGE = "stoul: out of range";
constexpr const char* HYBRID_MESSAGE =
    "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
    "not a game.toml value. Use \"analog\" or \"digital\" here.";

// How many folders the project-root walk looks at, the start folder included.
constexpr int PROJECT_ROOT_SEARCH_DEPTH = 8;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class PadModeWord { Analog, Digital, Hybrid, Other };

// Classifies a word once for both pad-mode readers, so they can differ only in what they do with
// the result.
PadModeWord pad_mode_word(std::string_view text) {
    if (config_equals_ignore_case(text, "digital")) return PadModeWord::Digital;
    if (config_equals_ignore_case(text, "analog")) return PadModeWord::Analog;
    if (config_equals_ignore_case(text, "hybrid")) return PadModeWord::Hybrid;
    return PadModeWord::Other;
}

}  // namespace

// Reads as strtoul does in base 16: leading white space, an optional sign, an optional 0x, then
// digits up to the first other character. The rest is ignored, so "1Fzz" gives 0x1F, while an
// empty text raises.
u32 config_parse_hex_field(std::string_view text, std::string_view label) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The prefix counts only when a hex digit follows it: "0xg" reads as 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    u64 value = 0;
    bool any_digit = false;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) break;
        any_digit = true;
        value = (value << 4) | static_cast<u64>(d);
        if (value > 0xFFFFFFFFull) {
            // The flag must outlive the masking: "1000000000" passes the limit at its ninth digit,
            // is masked to 0 and would otherwise end as a valid 0. Leading zeros do no harm, since
            // the value is tested and not the length.
            overflow = true;
            value &= 0xFFFFFFFFull;  // keeps the shift bounded; the value is refused anyway
        }
    }
    if (!any_digit || overflow)
        throw std::runtime_error(fmt::format(fmt::runtime(HEX_FIELD_MESSAGE), label, text,
                                             any_digit ? HEX_OUT_OF_RANGE : HEX_NO_CONVERSION));
    const u32 magnitude = static_cast<u32>(value);
    // The negation wraps modulo 2^32, so "-1" gives 0xFFFFFFFF and "-0x10" gives 0xFFFFFFF0.
    return negative ? static_cast<u32>(0u - magnitude) : magnitude;
}

// An unknown or empty word gives the fallback; only "hybrid" raises.
s32 config_parse_pad_mode(std::string_view text, s32 fallback) {
    switch (pad_mode_word(text)) {
        case PadModeWord::Digital: return PAD_MODE_DIGITAL;
        case PadModeWord::Analog: return PAD_MODE_ANALOG;
        case PadModeWord::Hybrid: throw std::runtime_error(HYBRID_MESSAGE);
        case PadModeWord::Other: break;
    }
    return fallback;
}

// Differs from the strict reader in one case: "hybrid" counts as analog instead of raising.
s32 config_parse_pad_mode_lenient(std::string_view text, s32 fallback) {
    switch (pad_mode_word(text)) {
        case PadModeWord::Digital: return PAD_MODE_DIGITAL;
        case PadModeWord::Analog:
        case PadModeWord::Hybrid: return PAD_MODE_ANALOG;
        case PadModeWord::Other: break;
    }
    return fallback;
}

const char* config_pad_mode_name(s32 mode) {
    return mode == PAD_MODE_DIGITAL ? "digital" : "analog";
}

std::string config_strip_image_ext(std::string_view name) {
    // The length test keeps size() - 4 from wrapping on short names. One extension is removed at
    // most: "a.bin.exe" becomes "a.bin".
    if (name.size() >= 4) {
        const std::string_view tail = name.substr(name.size() - 4);
        if (config_equals_ignore_case(tail, ".bin") || config_equals_ignore_case(tail, ".exe"))
            name.remove_suffix(4);
    }
    return std::string(name);
}

fs::path config_find_project_root(const fs::path& description) {
    const fs::path start = fs::absolute(description).parent_path();
    // This marker is looked for in the start folder alone and wins over the walk, even when a
    // parent holds one of the other markers.
    if (fs::exists(start / "licenses" / "kelvane-LICENSE")) return start;
    fs::path dir = start;
    // The nearest folder with any marker wins. For /a/b/game.toml with a CMakeLists.txt only in
    // /a, the first round finds nothing in /a/b and the second returns /a.
    for (int n = 0; n < PROJECT_ROOT_SEARCH_DEPTH; ++n) {
        for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"})
            if (fs::exists(dir / marker)) return dir;
        const fs::path parent = dir.parent_path();
        // The top folder is its own parent, so this ends the walk there.
        if (parent == dir) break;
        dir = parent;
    }
    return start;
}

fs::path config_resolve_path(const fs::path& root, std::string_view text) {
    const fs::path given(text);
    // An empty text means the root itself; root / "" would add a trailing separator. A relative
    // root still gives an absolute result, through the current folder.
    fs::path joined = text.empty() ? root : (given.is_absolute() ? given : root / given);
    return joined.is_absolute() ? joined : fs::absolute(joined);
}

bool mips_alu_reads_reg(u32 word, u32 reg) {
    // Register 0 is constant zero, so it never counts as read.
    if (reg < 1 || reg > 31) return false;
    const u32 rs = (word >> 21) & 31;
    const u32 rt = (word >> 16) & 31;
    // Covers opcodes 8 to 14, where rs is the source and rt the destination. 0x24820004 has opcode
    // 9, rs 4 and rt 2, so it reads register 4 but not 2. LUI, opcode 15, has no source register
    // and stays out.
    if (word >= 0x20000000u && word <= 0x3BFFFFFFu) return rs == reg;  // ADDI .. XORI
    // What passes has opcode 0 and is told apart by its low six bits. Loads, stores and branches
    // end here with false, although they read registers too.
    if (word > 0x03FFFFFFu) return false;
    switch (word & 0x3F) {
        case 0x00: case 0x02: case 0x03:  // SLL, SRL, SRA
            return rt == reg;
        case 0x04: case 0x06: case 0x07:  // SLLV, SRLV, SRAV
        case 0x20: case 0x21: case 0x22: case 0x23:  // ADD, ADDU, SUB, SUBU
        case 0x24: case 0x25: case 0x26: case 0x27:  // AND, OR, XOR, NOR
        case 0x2A: case 0x2B:                        // SLT, SLTU
            return rs == reg || rt == reg;
        default:
            return false;
    }
}

void config_lower_ascii(std::string& text) {
    for (char& c : text) c = lower_ascii(c);
}

bool config_equals_ignore_case(std::string_view a, std::string_view b) {
    // Also keeps b[i] in range below, since the loop runs over the length of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}
