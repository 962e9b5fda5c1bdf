// Manifest stage four: guarded patches with their literal, option-driven and
// sparse replacements. Every selectable option value must encode safely:
// widths, value ranges, MIPS instruction shapes, sector and address limits.
#include <algorithm>
#include <iterator>
#include <optional>

#include "mods/manifest_stages.h"
#include "mods/package_rules.h"

namespace KelvaneV4::manifest {

namespace {

// Disc offsets are divided by one of these two sizes, depending on the target. Offset 4096 lies in
// sector 1 of the raw view but in sector 2 of the user-data view.
constexpr u64 RAW_SECTOR_BYTES = 2352;
constexpr u64 USER_SECTOR_BYTES = 2048;
// One past the last 32-bit value, hence the 64-bit type. It bounds both guest addresses and disc
// sector numbers.
constexpr u64 GUEST_ADDRESS_SPACE = u64{1} << 32;

// An unknown name gives nullopt instead of throwing, so that the two callers can report it in
// their own words.
std::optional<ModEncoding> encoding_from_name(const std::string& name) {
    if (name == "u8") return ModEncoding::U8;
    if (name == "u16le") return ModEncoding::U16le;
    if (name == "u32le") return ModEncoding::U32le;
    if (name == "mips_lui_ori_u32") return ModEncoding::MipsLuiOriU32;
    return std::nullopt;
}

// The option's values plus the addend lie in 0..largest value of the encoding.
bool range_fits(const ModOption& o, s64 addend, ModEncoding e) {
    // Both limits and the addend are 64-bit, so their sum may not fit in s64; 128 bits hold it
    // exactly. Testing the two ends covers the values between them. For u8, an option of 0 to 255
    // with addend 1 reaches 256 and is refused.
    const __int128 lo = static_cast<__int128>(o.min) + addend;
    const __int128 hi = static_cast<__int128>(o.max) + addend;
    return lo >= 0 && hi <= static_cast<__int128>(mod_encoding_max(e));
}

// Little-endian read: the bytes 34 12 02 3C give 0x3C021234. There is no bounds check, so callers
// must first make sure that at + 4 lies within the vector.
u32 word_at(const std::vector<u8>& bytes, u64 at) {
    return u32(bytes[at]) | u32(bytes[at + 1]) << 8 | u32(bytes[at + 2]) << 16 | u32(bytes[at + 3]) << 24;
}

// LUI r (rs 0, r != 0) followed by ORI r, r.
bool linked_lui_ori(const std::vector<u8>& guard, u64 at) {
    // Needs eight bytes from at. Example: 0x3C021234 has opcode 0x0F, rs 0 and r = 2; 0x34425678
    // has opcode 0x0D with both register fields 2, so the pair is linked and loads 0x12345678.
    // Register 0 is refused because it always reads as zero on MIPS.
    const u32 lui = word_at(guard, at), ori = word_at(guard, at + 4);
    const u32 r = lui >> 16 & 31;
    return lui >> 26 == 0x0F && (lui >> 21 & 31) == 0 && r != 0 && ori >> 26 == 0x0D && (ori >> 21 & 31) == r &&
           (ori >> 16 & 31) == r;
}

// offset + width <= length without overflow.
bool within(u64 offset, u64 width, u64 length) { return width <= length && offset <= length - width; }

// Needs target, address and expected already set in patch, since the bounds and the MIPS guard are
// tested against them. The replace_from members are written at the end, after the last check.
void read_replace_from(const toml::value& t, const ModPackage& p, ModPatch& patch) {
    if (p.format_version < 2) fail("replace_from requires format_version 2");
    const toml::value& rf = sub_table(t, "replace_from");
    check_allowed_keys(rf, {"option", "encoding", "offset", "addend", "omit_when_default"}, "replace_from");
    const std::string option_id = required_string(rf, "option");
    const std::string encoding_name = required_string(rf, "encoding");
    const s64 offset = tolerant_int(rf, "offset", 0);
    const s64 addend = tolerant_int(rf, "addend", 0);
    const bool omit = tolerant_bool(rf, "omit_when_default", false);
    // Must come before the cast to u64 in the bounds test below.
    if (offset < 0) fail("replace_from offset must not be negative");
    const std::optional<ModEncoding> encoding = encoding_from_name(encoding_name);
    if (!encoding) fail("replace_from encoding is unsupported");
    const bool mips = *encoding == ModEncoding::MipsLuiOriU32;
    // The key itself needs version 2, these two features need version 3, so an older manifest
    // using them is refused rather than read differently.
    if ((mips || omit) && p.format_version < 3)
        fail("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* option = find_integer_option(p, patch.feature, option_id);
    if (!option) fail("replace_from must reference a same-feature integer option");
    // The value must lie wholly inside the guarded bytes. With four expected bytes a u16le fits at
    // offset 2 but not at 3.
    if (!within(static_cast<u64>(offset), mod_encoding_width(*encoding), patch.expected.size()))
        fail("replace_from value exceeds expected byte range");
    if (!range_fits(*option, addend, *encoding)) fail("replace_from option range/addend does not fit encoding");
    if (mips) {
        // Here the pair must be the whole patch: exactly eight guard bytes, starting on a word
        // boundary. The size test also makes the two word reads below stay in bounds.
        if (patch.target != ModPatchTarget::MainExe || patch.expected.size() != 8 || offset != 0 || addend != 0 ||
            patch.address % 4 != 0)
            fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
                 "without an addend");
        if (!linked_lui_ori(patch.expected, 0)) fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
    patch.replace_from_option = option_id;
    patch.replace_from_encoding = *encoding;
    patch.replace_from_offset = offset;
    patch.replace_from_addend = addend;
    patch.omit_when_default = omit;
}

// Half-open: end is the first byte not owned, so 0..2 and 2..4 touch without overlapping.
struct ByteRange {
    u64 begin, end;
};

// Handles one entry of a fields list. The owned list is shared by all fields of the same patch and
// grows with each accepted field, which is how later fields are tested against earlier ones.
void read_sparse_field(const toml::value& f, const ModPackage& p, ModPatch& patch,
                       std::vector<ByteRange>& owned) {
    check_allowed_keys(f, {"offset", "replace", "option", "encoding", "addend"}, "sparse patch field");
    const s64 offset = tolerant_int(f, "offset", 0);
    if (offset < 0) fail("sparse patch field offset must not be negative");
    ModSparseField field;
    field.offset = static_cast<u64>(offset);
    const bool has_option = f.contains("option"), has_replace = f.contains("replace");
    const bool has_encoding = f.contains("encoding"), has_addend = f.contains("addend");
    const bool literal = !has_option && has_replace;
    // With an option, replace is forbidden. Without one, replace must stand alone: a missing
    // replace with no encoding or addend fails, and so does replace next to either of them. An
    // encoding without an option gets past this line and is stopped in the dynamic branch.
    if (has_option ? has_replace : has_replace == (has_encoding || has_addend))
        fail("sparse patch field requires exactly one of literal replace or option encoding");
    u64 width;
    if (literal) {
        // An empty string parses successfully, so emptiness is tested separately. It also keeps
        // width at one or more, without which the overlap test could miss the field.
        if (!parse_hex_bytes(required_string(f, "replace"), field.replace) || field.replace.empty())
            fail("sparse patch literal field must be non-empty hex");
        width = field.replace.size();
    } else {
        if (!has_option || !has_encoding) fail("sparse dynamic field requires option and encoding");
        field.option = required_string(f, "option");
        const std::optional<ModEncoding> encoding = encoding_from_name(required_string(f, "encoding"));
        if (!encoding) fail("sparse dynamic field encoding is unsupported");
        field.encoding = *encoding;
        field.addend = tolerant_int(f, "addend", 0);
        const ModOption* option = find_integer_option(p, patch.feature, field.option);
        if (!option) fail("sparse dynamic field must reference a same-feature integer option");
        if (!range_fits(*option, field.addend, field.encoding))
            fail("sparse dynamic field option range/addend does not fit encoding");
        // Unlike replace_from, the pair may sit anywhere in a longer guard, so alignment is tested
        // on address plus offset: 0x80010002 with offset 2 is fine. The within test must stay
        // before linked_lui_ori, because short-circuiting is what keeps the word reads in bounds.
        if (field.encoding == ModEncoding::MipsLuiOriU32 &&
            (field.addend != 0 || patch.target != ModPatchTarget::MainExe || (patch.address + field.offset) % 4 != 0 ||
             !within(field.offset, 8, patch.expected.size()) || !linked_lui_ori(patch.expected, field.offset)))
            fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
        width = mod_encoding_width(field.encoding);
    }
    if (!within(field.offset, width, patch.expected.size())) fail("sparse patch field exceeds expected guard");
    // A LUI/ORI pair owns only the two immediates.
    std::vector<ByteRange> mine;
    // Words are little-endian, so the immediate is the first two bytes of each instruction. A pair
    // at offset 8 owns 8..10 and 12..14, and a two-byte field at offset 10 does not collide with
    // it.
    if (!literal && field.encoding == ModEncoding::MipsLuiOriU32)
        mine = {{field.offset, field.offset + 2}, {field.offset + 4, field.offset + 6}};
    else
        mine = {{field.offset, field.offset + width}};
    // Two half-open ranges overlap when each begins before the other ends. The new ranges join
    // owned after the loops, so they are compared with earlier fields and not with themselves.
    for (const ByteRange& a : mine)
        for (const ByteRange& b : owned)
            if (a.begin < b.end && b.begin < a.end) fail("sparse patch fields overlap");
    owned.insert(owned.end(), mine.begin(), mine.end());
    patch.fields.push_back(std::move(field));
}

// Starts a fresh list of owned ranges for the patch, so overlaps are judged within one patch and
// not between patches.
void read_sparse_fields(const toml::value& t, const ModPackage& p, ModPatch& patch) {
    if (p.format_version < 4) fail("sparse patch fields require format_version 4");
    const toml::array& fields = toml::find<toml::array>(t, "fields");
    if (fields.empty()) fail("sparse patch fields must not be empty");
    std::vector<ByteRange> owned;
    for (const toml::value& f : fields) read_sparse_field(f, p, patch, owned);
}

// Uses only target, address and the guard length, so one test serves all three kinds of
// replacement; none of them reaches past the guard.
void check_placement(const ModPatch& patch) {
    const u64 length = patch.expected.size();
    if (patch.target == ModPatchTarget::MainExe) {
        // The first test keeps the subtraction from wrapping. At 0xFFFFFFFC four bytes just fit,
        // eight do not.
        if (patch.address >= GUEST_ADDRESS_SPACE || length > GUEST_ADDRESS_SPACE - patch.address)
            fail("main_exe patch exceeds 32-bit guest address space");
        return;
    }
    const u64 sector = patch.target == ModPatchTarget::DiscRaw ? RAW_SECTOR_BYTES : USER_SECTOR_BYTES;
    // Position inside the sector plus length may reach the sector's end but not pass it. At raw
    // offset 2350 two bytes fit and three cross; a guard longer than a sector is always refused.
    if (patch.address % sector + length > sector) fail("disc patch may not cross a sector boundary");
    // Sector numbers must fit in 32 bits, although the byte offset itself may be far larger.
    if (patch.address / sector >= GUEST_ADDRESS_SPACE) fail("disc patch LBA exceeds runtime index range");
}

void read_when_integer(const toml::value& t, const ModPackage& p, ModPatch& patch) {
    if (p.format_version < 4) fail("when_integer requires format_version 4");
    const toml::value& w = sub_table(t, "when_integer");
    check_allowed_keys(w, {"option", "op", "value"}, "when_integer");
    patch.when_integer_option = required_string(w, "option");
    // The position in this list is cast to ModIntegerOp below, so the order must match the
    // enumerators: le is index 3. Change both together.
    static constexpr const char* OPS[] = {"eq", "ne", "lt", "le", "gt", "ge"};
    const std::string op = required_string(w, "op");
    const auto* found = std::find(std::begin(OPS), std::end(OPS), op);
    if (found == std::end(OPS)) fail("when_integer op must be eq, ne, lt, le, gt, or ge");
    patch.when_integer_op = static_cast<ModIntegerOp>(found - std::begin(OPS));
    patch.when_integer_value = required_int(w, "value");
    const ModOption* option = find_integer_option(p, patch.feature, patch.when_integer_option);
    if (!option) fail("when_integer must reference a same-feature integer option");
    const s64 v = patch.when_integer_value;
    // For lt, le, gt and ge this bound is enough, since a limit need not be a value the option can
    // take.
    if (v < option->min || v > option->max) fail("when_integer value is outside option bounds");
    const bool equality = patch.when_integer_op == ModIntegerOp::Eq || patch.when_integer_op == ModIntegerOp::Ne;
    // eq and ne compare with one exact value, so it must also be one that the option accepts.
    if (equality && !option_value_valid(*option, std::to_string(v)))
        fail("when_integer equality value is not selectable");
    patch.has_when_integer = true;
}

}  // namespace

// Reads target, address and expected first, because the replacement readers check against them.
// Features and options must already be in p.
void read_patches(const toml::value& root, ModPackage& p, bool feature_style) {
    s64 position = 0;
    for (const toml::value* t : table_array(root, "patch")) {
        ModPatch patch;
        // Packages without features have their patches put under the name legacy, which must be
        // found in p like any other feature.
        patch.feature = feature_style ? required_string(*t, "feature") : std::string("legacy");
        if (!find_feature(p, patch.feature)) fail("patch references unknown feature");
        const std::string target = required_string(*t, "target");
        if (target == "main_exe") {
            const s64 address = required_int(*t, "address");
            if (address < 0) fail("patch address is negative");
            patch.target = ModPatchTarget::MainExe;
            patch.address = static_cast<u64>(address);
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            const s64 offset = required_int(*t, "offset");
            if (offset < 0) fail("patch offset is negative");
            patch.target = target == "disc_user" ? ModPatchTarget::DiscUser : ModPatchTarget::DiscRaw;
            patch.address = static_cast<u64>(offset);
        } else {
            fail("patch target must be main_exe, disc_raw, or disc_user");
        }
        // Empty text counts as valid hex for the parser, hence the second test. The guard's length
        // then sets the limits for all replacement forms.
        if (!parse_hex_bytes(required_string(*t, "expected"), patch.expected) || patch.expected.empty())
            fail("patch expected must be non-empty hex");
        // Adds three booleans: 0 means no replacement was given, 2 or 3 that the forms compete.
        const int forms = t->contains("replace") + t->contains("replace_from") + t->contains("fields");
        if (forms != 1) fail("patch requires exactly one of replace, replace_from, or fields");
        if (t->contains("replace")) {
            if (!parse_hex_bytes(required_string(*t, "replace"), patch.replace) ||
                patch.replace.size() != patch.expected.size())
                fail("patch expected/replace must be equal-length non-empty hex");
        } else if (t->contains("replace_from")) {
            read_replace_from(*t, p, patch);
        } else {
            read_sparse_fields(*t, p, patch);
        }
        check_placement(patch);
        patch.order = tolerant_int(*t, "order", position);
        read_conditions(*t, p, patch.feature, patch.conditions, "patch");
        // Copies the first condition into the single option/value pair, as read_derived_discs
        // does; patch.conditions still holds the full set.
        if (!patch.conditions.empty()) {
            patch.when_option = patch.conditions.begin()->first;
            patch.when_value = patch.conditions.begin()->second;
        }
        if (t->contains("when_integer")) read_when_integer(*t, p, patch);
        p.patches.push_back(std::move(patch));
        ++position;
    }
}

}  // namespace KelvaneV4::manifest
