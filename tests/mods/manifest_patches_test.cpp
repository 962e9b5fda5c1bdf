// Manifest patches: the three replacement forms, sparse fields, encodings,
// placement limits and when_integer, a row per message; the stored values.
#include "manifest_support.h"

using namespace KelvaneV4;

namespace manifest_patches_test {
namespace {

// Integer options of feature f: byte 0..255, wide -1..10, big 0..0x1FFFF,
// grid 0..12 step 4.
const std::string OPTIONS =
    "[[option]]\nfeature = \"f\"\nid = \"byte\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"wide\"\nlabel = \"W\"\ntype = \"integer\"\nmin = -1\nmax = 10\ndefault = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"big\"\nlabel = \"G\"\ntype = \"integer\"\nmin = 0\nmax = 0x1FFFF\ndefault = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"grid\"\nlabel = \"R\"\ntype = \"integer\"\nmin = 0\nmax = 12\nstep = 4\n"
    "default = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"flag\"\nlabel = \"F\"\ntype = \"boolean\"\n";

// LUI r8, 0x1234 ; ORI r8, r8, 0x5678 as little-endian bytes.
const std::string LUI_ORI = "3412083c 78560835";
// ORI r9, r8 instead.
const std::string LUI_ORI_OTHER = "3412083c 78560935";
// LUI r0.
const std::string LUI_R0 = "3412003c 78560035";

// One patch table behind the shared options. The keys may end right after the one under test,
// because the first broken rule is what gets reported; the version argument serves the rows about
// format gates.
std::string patch(const std::string& keys, int format_version = 9) {
    return mod_feature_manifest(format_version, "", OPTIONS + "[[patch]]\nfeature = \"f\"\n" + keys);
}
// The default address is a multiple of 4, which the MIPS pair encodings need, so rows that are not
// about alignment can leave it out. It is 64-bit so that 2^32, one past the guest address space,
// can be written too.
std::string main_exe(const std::string& expected, const std::string& form, u64 address = 0x80010000,
                     int format_version = 9) {
    // The address is written in decimal, 2147549184 for 0x80010000, which TOML reads as the same
    // integer as the hex form. The replacement form follows the guard as whole lines, so a row can
    // give none or two of them.
    return patch("target = \"main_exe\"\naddress = " + std::to_string(address) + "\nexpected = \"" + expected + "\"\n" +
                     form,
                 format_version);
}
// The whole option range has to fit the encoding after the addend. For u8, byte 0..255 plus 1
// reaches 256 and fails, while wide -1..10 fails alone and passes plus 1 as 0..11. An addend of
// 2^63 - 1 on top of 255 no longer fits a signed 64-bit sum; it must be reported as not fitting
// instead of wrapping around into the range.
std::string replace_from(const std::string& expected, const std::string& keys, u64 address = 0x80010000,
                         int format_version = 9) {
    // The value must lie inside the guard. In four expected bytes a u16le at offset 2 takes bytes
    // 2 and 3 and reads; at offset 3 it would need a fifth byte.
    return main_exe(expected, "replace_from = {" + keys + "}\n", address, format_version);
}
// Fields are placed relative to the guard, not to the target. In the row with four leading bytes
// the pair starts at offset 4, so its address is 0x80010004, still a multiple of 4, and it takes
// bytes 4 to 11 of a twelve byte guard.
std::string sparse(const std::string& expected, const std::string& fields, const std::string& target_keys =
                   "target = \"main_exe\"\naddress = 0x80010000\n") {
    // Fields may touch but not share a byte. Two bytes at 0 and two at 2 are neighbours; three
    // bytes at 0 cover byte 2 as well and overlap the second field. A MIPS pair claims just its
    // immediates, bytes 0-1 and 4-5, so literals may set bytes 2-3 and 6-7, but one at offset 4
    // collides.
    return patch(target_keys + "expected = \"" + expected + "\"\nfields = [" + fields + "]\n");
}
// The limit depends on the target: a sector has 2048 bytes in disc_user and 2352 in disc_raw. Two
// bytes at 2046 end exactly on the user border and read, two at 2047 cross it there but not in
// disc_raw, and two at 2351 cross the raw one. The sector number must also stay below 2^32, so for
// disc_user the offset 2^32 * 2048 is the first one refused.
std::string disc(const char* target, u64 offset, const std::string& expected) {
    // The guard doubles as the replacement. Both are then equal in length and valid hex, which
    // leaves the placement as the thing that can fail.
    return patch(std::string("target = \"") + target + "\"\noffset = " + std::to_string(offset) + "\nexpected = \"" +
                 expected + "\"\nreplace = \"" + expected + "\"\n");
}
// The grid option can be 0, 4, 8 or 12. Comparing eq with 6 could never hold, so it is refused,
// while lt 6 is useful, as it separates 0 and 4 from 8 and 12. The value 13 is past the maximum
// and refused even for lt.
std::string when_integer(const std::string& keys) {
    // A valid one-byte literal patch carries the condition, so an error has to come from the
    // when_integer table.
    return main_exe("00", "replace = \"01\"\nwhen_integer = {" + keys + "}\n");
}

// The forms are counted by the presence of their key: replace with an empty fields list already
// counts as two. Spaces, tabs and underscores in hex are dropped before the length is checked, so
// " _ " is an empty guard, and differently grouped texts may be equal in length. The format gates
// build up: 2 for replace_from, 3 for MIPS encodings and omit_when_default, 4 for sparse fields
// and when_integer. A LUI/ORI pair is linked when the ORI reads and writes the register the LUI
// loaded, which a guard with r9 in the ORI does not.
INSTANTIATE_TEST_SUITE_P(
    Patches, ManifestMessages,
    ::testing::Values(
        ManifestCase{"unknown feature", mod_feature_manifest(9, "", "[[patch]]\nfeature = \"g\"\n"),
                     "patch references unknown feature"},
        ManifestCase{"negative address", patch("target = \"main_exe\"\naddress = -1\n"), "patch address is negative"},
        ManifestCase{"negative offset", patch("target = \"disc\"\noffset = -4\n"), "patch offset is negative"},
        ManifestCase{"unknown target", patch("target = \"ram\"\n"),
                     "patch target must be main_exe, disc_raw, or disc_user"},
        ManifestCase{"odd hex digits", main_exe("123", "replace = \"12\"\n"), "patch expected must be non-empty hex"},
        ManifestCase{"empty guard", main_exe(" _ ", "replace = \"\"\n"), "patch expected must be non-empty hex"},
        ManifestCase{"two forms", main_exe("00", "replace = \"01\"\nfields = []\n"),
                     "patch requires exactly one of replace, replace_from, or fields"},
        ManifestCase{"no form", main_exe("00", ""), "patch requires exactly one of replace, replace_from, or fields"},
        ManifestCase{"unequal replace", main_exe("0000", "replace = \"01\"\n"),
                     "patch expected/replace must be equal-length non-empty hex"},
        ManifestCase{"grouped hex", main_exe("12 34_56\t78", "replace = \"1234 5678\"\n"), ""},
        ManifestCase{"replace_from below 2", replace_from("00", "option = \"byte\", encoding = \"u8\"", 0, 1),
                     "replace_from requires format_version 2"},
        ManifestCase{"replace_from key", replace_from("00", "option = \"byte\", encoding = \"u8\", scale = 2"),
                     "replace_from has unknown field: scale"},
        ManifestCase{"replace_from offset", replace_from("00", "option = \"byte\", encoding = \"u8\", offset = -1"),
                     "replace_from offset must not be negative"},
        ManifestCase{"replace_from encoding", replace_from("00", "option = \"byte\", encoding = \"u24le\""),
                     "replace_from encoding is unsupported"},
        ManifestCase{"omit_when_default below 3",
                     replace_from("00", "option = \"byte\", encoding = \"u8\", omit_when_default = true", 0, 2),
                     "typed MIPS encodings and omit_when_default require format_version 3"},
        ManifestCase{"MIPS encoding below 3", replace_from(LUI_ORI, "option = \"byte\", encoding = \"mips_lui_ori_u32\"",
                                                           0x80010000, 2),
                     "typed MIPS encodings and omit_when_default require format_version 3"},
        ManifestCase{"replace_from boolean option", replace_from("00", "option = \"flag\", encoding = \"u8\""),
                     "replace_from must reference a same-feature integer option"},
        ManifestCase{"u16le at offset 3 of 4", replace_from("00000000", "option = \"byte\", encoding = \"u16le\", offset = 3"),
                     "replace_from value exceeds expected byte range"},
        ManifestCase{"u16le at offset 2 of 4", replace_from("00000000", "option = \"byte\", encoding = \"u16le\", offset = 2"),
                     ""},
        ManifestCase{"u8 of 0..255", replace_from("00", "option = \"byte\", encoding = \"u8\""), ""},
        ManifestCase{"u8 of 0..255 plus 1", replace_from("00", "option = \"byte\", encoding = \"u8\", addend = 1"),
                     "replace_from option range/addend does not fit encoding"},
        ManifestCase{"u8 of -1..10", replace_from("00", "option = \"wide\", encoding = \"u8\""),
                     "replace_from option range/addend does not fit encoding"},
        ManifestCase{"u8 of -1..10 plus 1", replace_from("00", "option = \"wide\", encoding = \"u8\", addend = 1"), ""},
        ManifestCase{"addend at the 64-bit edge",
                     replace_from("00", "option = \"byte\", encoding = \"u8\", addend = 9223372036854775807"),
                     "replace_from option range/addend does not fit encoding"},
        ManifestCase{"linked LUI/ORI pair", replace_from(LUI_ORI, "option = \"big\", encoding = \"mips_lui_ori_u32\""), ""},
        ManifestCase{"ORI of another register",
                     replace_from(LUI_ORI_OTHER, "option = \"big\", encoding = \"mips_lui_ori_u32\""),
                     "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        ManifestCase{"LUI of register 0", replace_from(LUI_R0, "option = \"big\", encoding = \"mips_lui_ori_u32\""),
                     "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        ManifestCase{"MIPS pair on a disc",
                     patch("target = \"disc\"\noffset = 0\nexpected = \"" + LUI_ORI +
                           "\"\nreplace_from = {option = \"big\", encoding = \"mips_lui_ori_u32\"}\n"),
                     "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                     "zero without an addend"},
        ManifestCase{"MIPS pair unaligned",
                     replace_from(LUI_ORI, "option = \"big\", encoding = \"mips_lui_ori_u32\"", 0x80010002),
                     "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                     "zero without an addend"},
        ManifestCase{"sparse below 4",
                     mod_feature_manifest(3, "", "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\n"
                                                 "expected = \"00\"\nfields = [{replace = \"01\"}]\n"),
                     "sparse patch fields require format_version 4"},
        ManifestCase{"sparse empty", sparse("00", ""), "sparse patch fields must not be empty"},
        ManifestCase{"sparse key", sparse("00", "{replace = \"01\", mask = \"ff\"}"),
                     "sparse patch field has unknown field: mask"},
        ManifestCase{"sparse offset", sparse("00", "{offset = -1, replace = \"01\"}"),
                     "sparse patch field offset must not be negative"},
        ManifestCase{"sparse option and replace", sparse("00", "{option = \"byte\", encoding = \"u8\", replace = \"01\"}"),
                     "sparse patch field requires exactly one of literal replace or option encoding"},
        ManifestCase{"sparse replace with addend", sparse("00", "{replace = \"01\", addend = 1}"),
                     "sparse patch field requires exactly one of literal replace or option encoding"},
        ManifestCase{"sparse nothing", sparse("00", "{offset = 0}"),
                     "sparse patch field requires exactly one of literal replace or option encoding"},
        ManifestCase{"sparse literal hex", sparse("00", "{replace = \"0\"}"),
                     "sparse patch literal field must be non-empty hex"},
        ManifestCase{"sparse encoding without option", sparse("00", "{encoding = \"u8\"}"),
                     "sparse dynamic field requires option and encoding"},
        ManifestCase{"sparse option without encoding", sparse("00", "{option = \"byte\"}"),
                     "sparse dynamic field requires option and encoding"},
        ManifestCase{"sparse encoding", sparse("00", "{option = \"byte\", encoding = \"s8\"}"),
                     "sparse dynamic field encoding is unsupported"},
        ManifestCase{"sparse boolean option", sparse("00", "{option = \"flag\", encoding = \"u8\"}"),
                     "sparse dynamic field must reference a same-feature integer option"},
        ManifestCase{"sparse range", sparse("00", "{option = \"big\", encoding = \"u16le\"}"),
                     "sparse dynamic field option range/addend does not fit encoding"},
        ManifestCase{"sparse MIPS with addend",
                     sparse(LUI_ORI, "{option = \"big\", encoding = \"mips_lui_ori_u32\", addend = 1}"),
                     "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        ManifestCase{"sparse MIPS short guard", sparse("3412083c", "{option = \"big\", encoding = \"mips_lui_ori_u32\"}"),
                     "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        ManifestCase{"sparse MIPS unlinked", sparse(LUI_ORI_OTHER, "{option = \"big\", encoding = \"mips_lui_ori_u32\"}"),
                     "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        ManifestCase{"sparse MIPS after 4 bytes",
                     sparse("00000000" + LUI_ORI, "{offset = 4, option = \"big\", encoding = \"mips_lui_ori_u32\"}"), ""},
        ManifestCase{"sparse exceeds", sparse("0000", "{offset = 1, option = \"big\", encoding = \"u32le\"}"),
                     "sparse patch field exceeds expected guard"},
        ManifestCase{"sparse literal exceeds", sparse("0000", "{offset = 1, replace = \"0102\"}"),
                     "sparse patch field exceeds expected guard"},
        ManifestCase{"sparse neighbours", sparse("00000000", "{replace = \"0102\"}, {offset = 2, replace = \"0304\"}"),
                     ""},
        ManifestCase{"sparse overlap", sparse("00000000", "{replace = \"010203\"}, {offset = 2, replace = \"0304\"}"),
                     "sparse patch fields overlap"},
        ManifestCase{"sparse MIPS leaves bytes 2-3 and 6-7",
                     sparse(LUI_ORI, "{option = \"big\", encoding = \"mips_lui_ori_u32\"}, {offset = 2, replace = \"083c\"},"
                                     "{offset = 6, option = \"byte\", encoding = \"u8\"}"),
                     ""},
        ManifestCase{"sparse MIPS owns the immediates",
                     sparse(LUI_ORI, "{offset = 4, replace = \"78\"}, {option = \"big\", encoding = \"mips_lui_ori_u32\"}"),
                     "sparse patch fields overlap"},
        ManifestCase{"disc_user 2046 plus 2", disc("disc_user", 2046, "0000"), ""},
        ManifestCase{"disc_user 2047 plus 2", disc("disc_user", 2047, "0000"), "disc patch may not cross a sector boundary"},
        ManifestCase{"disc_raw 2047 plus 2", disc("disc_raw", 2047, "0000"), ""},
        ManifestCase{"disc_raw 2351 plus 2", disc("disc_raw", 2351, "0000"), "disc patch may not cross a sector boundary"},
        ManifestCase{"disc_user next sector", disc("disc_user", 2048 * 5, "0000"), ""},
        ManifestCase{"0xFFFFFFFE plus 2", main_exe("0000", "replace = \"0101\"\n", 0xFFFFFFFE), ""},
        ManifestCase{"0xFFFFFFFE plus 3", main_exe("000000", "replace = \"010101\"\n", 0xFFFFFFFE),
                     "main_exe patch exceeds 32-bit guest address space"},
        ManifestCase{"address 2^32", main_exe("00", "replace = \"01\"\n", 0x100000000),
                     "main_exe patch exceeds 32-bit guest address space"},
        ManifestCase{"disc LBA 2^32", disc("disc_user", (u64{1} << 32) * 2048, "00"),
                     "disc patch LBA exceeds runtime index range"},
        ManifestCase{"disc LBA below 2^32", disc("disc_user", ((u64{1} << 32) - 1) * 2048, "00"), ""},
        ManifestCase{"when_integer below 4",
                     mod_feature_manifest(3, "", OPTIONS + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                                                           "address = 0\nexpected = \"00\"\nreplace = \"01\"\n"
                                                           "when_integer = {option = \"grid\", op = \"lt\", value = 4}\n"),
                     "when_integer requires format_version 4"},
        ManifestCase{"when_integer key", when_integer("option = \"grid\", op = \"lt\", value = 4, unit = 1"),
                     "when_integer has unknown field: unit"},
        ManifestCase{"when_integer op", when_integer("option = \"grid\", op = \"<\", value = 4"),
                     "when_integer op must be eq, ne, lt, le, gt, or ge"},
        ManifestCase{"when_integer option", when_integer("option = \"flag\", op = \"lt\", value = 4"),
                     "when_integer must reference a same-feature integer option"},
        ManifestCase{"when_integer bounds", when_integer("option = \"grid\", op = \"lt\", value = 13"),
                     "when_integer value is outside option bounds"},
        ManifestCase{"when_integer eq between steps", when_integer("option = \"grid\", op = \"eq\", value = 6"),
                     "when_integer equality value is not selectable"},
        ManifestCase{"when_integer lt between steps", when_integer("option = \"grid\", op = \"lt\", value = 6"), ""}),
    manifest_case_name);

// One patch for each replacement form, in one manifest, so the default order can be seen across
// several tables.
TEST(ManifestPatches, StoredValues) {
    const ModScratch scratch;
    // In the sparse patch the wide option needs its addend of 1, since -1..10 would not fit an
    // unsigned encoding. Its u16le at offset 1 takes bytes 1 and 2, and the literal takes byte 0,
    // so the two do not overlap.
    const ModPackage p = scratch.read(mod_feature_manifest(
        9, "",
        OPTIONS +
            "[[patch]]\nfeature = \"f\"\ntarget = \"disc\"\noffset = 100\nexpected = \"AB_cd\"\nreplace = \"0102\"\n"
            "order = 7\nwhen = {grid = \"8\", byte = \"3\"}\n"
            "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"" + LUI_ORI + "\"\n"
            "replace_from = {option = \"big\", encoding = \"mips_lui_ori_u32\", omit_when_default = true}\n"
            "when_integer = {option = \"grid\", op = \"ge\", value = 4}\n"
            "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 8\nexpected = \"00000000\"\n"
            "fields = [{offset = 1, option = \"wide\", encoding = \"u16le\", addend = 1}, {replace = \"ff\"}]\n"));
    // Fatal on a mismatch, because the references below index into this vector.
    ASSERT_EQ(p.patches.size(), 3u);
    const ModPatch& literal = p.patches[0];
    // "disc" is accepted as another spelling of disc_raw, although the message for an unknown
    // target does not list it.
    EXPECT_EQ(literal.target, ModPatchTarget::DiscRaw);
    // A disc patch keeps its offset in the same member that holds the guest address of a main_exe
    // patch, so the target has to be looked at before this number is used.
    EXPECT_EQ(literal.address, 100u);
    // The underscore is dropped and upper and lower case digits are both accepted.
    EXPECT_EQ(literal.expected, (std::vector<u8>{0xAB, 0xCD}));
    EXPECT_EQ(literal.replace, (std::vector<u8>{0x01, 0x02}));
    // A written order replaces the default taken from the table's position.
    EXPECT_EQ(literal.order, 7);
    // The when table lists grid first, so this shows that the order in the text does not decide.
    EXPECT_EQ(literal.when_option, "byte") << "the condition whose option sorts first";
    EXPECT_EQ(literal.when_value, "3");
    // The single option and value pair holds one condition and would miss grid = "8". The whole
    // set is in this map.
    EXPECT_EQ(literal.conditions.size(), 2u);
    const ModPatch& typed = p.patches[1];
    // The typed form stores the option and the encoding, not bytes, since the value depends on
    // what the user selects.
    EXPECT_EQ(typed.replace_from_option, "big");
    EXPECT_EQ(typed.replace_from_encoding, ModEncoding::MipsLuiOriU32);
    EXPECT_TRUE(typed.omit_when_default);
    // A separate flag marks the condition as present, because 0 would be a valid value to compare
    // with.
    EXPECT_TRUE(typed.has_when_integer);
    EXPECT_EQ(typed.when_integer_op, ModIntegerOp::Ge);
    EXPECT_EQ(typed.when_integer_value, 4);
    EXPECT_EQ(typed.order, 1) << "position among the patch tables";
    // The integer condition is kept apart from the option conditions, so a patch that has just
    // when_integer leaves this pair empty.
    EXPECT_TRUE(typed.when_option.empty());
    const ModPatch& fields = p.patches[2];
    EXPECT_EQ(fields.target, ModPatchTarget::DiscUser);
    // Fatal for the same reason: both entries are indexed below.
    ASSERT_EQ(fields.fields.size(), 2u);
    // The fields stay in the order they were written, here offset 1 before offset 0, so code that
    // walks them cannot assume rising offsets.
    EXPECT_EQ(fields.fields[0].offset, 1u);
    EXPECT_EQ(fields.fields[0].option, "wide");
    EXPECT_EQ(fields.fields[0].encoding, ModEncoding::U16le);
    // The addend is stored beside the option instead of being folded into a value, so it still has
    // to be added when the option's value is known.
    EXPECT_EQ(fields.fields[0].addend, 1);
    // This field has no offset key and passes the overlap check next to bytes 1 and 2, as its
    // offset defaults to 0.
    EXPECT_EQ(fields.fields[1].replace, (std::vector<u8>{0xFF}));
    // The third table gets 2, its zero-based position. The explicit 7 on the first table does not
    // shift the numbers of those after it.
    EXPECT_EQ(fields.order, 2);
}

}  // namespace
}  // namespace manifest_patches_test
