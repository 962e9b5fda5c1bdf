// Resolution's guarded writes: the literal, option and sparse forms, patch
// selection and order, and packages handed to a built-in resolver.
#include <gtest/gtest.h>

#include "mods/builtin_registries.h"
#include "plan_support.h"

namespace modtest::resolve_writes_test {


using Bytes = std::vector<u8>;

// LUI t0,0 then ORI t0,t0,0 as stored little-endian.
const Bytes kLuiOri = {0x00, 0x00, 0x08, 0x3C, 0x00, 0x00, 0x08, 0x35};

// Package "p", feature "f" on, option "n" (integer, default "def") holding value.
ModPlan resolve_one(std::vector<ModPatch> patches, const std::string& value, const std::string& def = "0",
                    s64 min = -100) {
    // Each call builds its own package and manager, so rows cannot affect one another.
    ModPackage p = targeted(feature_package("p", "1.0.0", {feature("f")}));
    p.options = {int_option("f", "n", "N", def, min, 0x7FFFFFFF)};
    p.patches = std::move(patches);
    ModPackageManager manager;
    file(manager, p);
    ModSelection s = with_features({"f"});
    // An empty value stores nothing, so the option falls back to its default instead of holding an
    // empty text.
    if (!value.empty()) s.features["f"].values["n"] = value;
    manager.selections["p"] = s;
    return manager.resolve("GAME", "", "", false);
}

// Gives address:guard>replacement, then offset=bytes for each piece, with addresses and offsets in
// decimal and bytes in hex. A sparse write has nothing after ">": guard 1 2 3 4 with 7 at offset 1
// and 9 at offset 3 at address 64 reads "64:01020304> 1=07 3=09".
std::string describe(const ModPlanWrite& w) {
    std::string text = std::to_string(w.address) + ":" + hex_bytes(w.expected) + ">" + hex_bytes(w.replacement);
    for (const ModPlanPiece& piece : w.pieces) text += " " + std::to_string(piece.offset) + "=" + hex_bytes(piece.bytes);
    return text;
}

std::string writes_of(const ModPlan& plan) {
    std::string text;
    for (const ModPlanWrite& w : plan.writes) text += describe(w) + "\n";
    return text;
}

// Ties the write to the option's default rather than to the guard. With default 9 the value 9
// writes nothing, while 5 over a guard of 5 does write, which a plain option patch would leave
// out.
ModPatch omitting(ModPatch t) {
    t.omit_when_default = true;
    return t;
}

// Fields are compared with the guard one by one, and those that change nothing are dropped. With
// kLuiOri the value 22136 is 0x5678: its upper half is zero like the guard's, so just 78 56 at
// offset 4 remains.
ModPatch sparse(u64 address, Bytes expected, std::vector<ModSparseField> fields) {
    ModPatch t = literal_patch("f", address, std::move(expected), {});
    t.fields = std::move(fields);
    return t;
}

// The address names the patch in the expected text. Addresses 1 to 4 with orders 5, 0, -1, 0 come
// out as 3, 2, 4, 1.
ModPatch ordered_patch(u64 address, s64 order) {
    ModPatch t = literal_patch("f", address, {0}, {1});
    t.order = order;
    return t;
}

// The patch applies when option n, compared with x by op, holds. For n = -3, Gt -5, Ne 7, Ge -3
// and Eq -3 hold, while Lt -5 and Le -4 do not, so the addresses 1, 3, 4 and 6 remain.
ModPatch when_integer(u64 address, ModIntegerOp op, s64 x) {
    ModPatch t = literal_patch("f", address, {0}, {1});
    t.has_when_integer = true;
    t.when_integer_option = "n";
    t.when_integer_op = op;
    t.when_integer_value = x;
    return t;
}

struct Case {
    const char* name;
    std::vector<ModPatch> patches;
    std::string value;  // stored for option n ("" keeps the default "0")
    std::string writes;
    std::string issues;
    // Kept last with an initialiser so that rows which don't depend on the default can leave it
    // out.
    std::string def = "0";  // option n's default
};

// Range checks apply to the value after its addend: -1 does not fit a u8, but -1 plus 1 gives 0
// and does. In the same way 1 plus 0x100 is stored as 01 01 00 00, and 2 plus 0x10000 sets both
// halves of a LUI/ORI pair.
TEST(ResolveWrites, Forms) {
    // Values are stored little-endian. 4660 is 0x1234, so at offset 1 it gives 00 34 12 00.
    // 305419896 is 0x12345678: the LUI immediate takes 34 12 and the ORI immediate 78 56, while
    // the other two bytes of each instruction stay as the guard has them. A literal writes even
    // when it equals its guard; an option patch with the same bytes gives no write.
    const Case cases[] = {
        {"a literal equal to its guard still writes", {literal_patch("f", 16, {7, 7}, {7, 7})}, "", "16:0707>0707\n", ""},
        {"u16 option form at an offset", {option_patch("f", 32, {0, 0, 0, 0}, "n", ModEncoding::U16le, 1)}, "4660",
         "32:00000000>00341200\n", ""},
        {"u32 option form with an addend", {option_patch("f", 32, {0, 0, 0, 0}, "n", ModEncoding::U32le, 0, 0x100)},
         "1", "32:00000000>01010000\n", ""},
        {"option value equal to the guard: no write", {option_patch("f", 8, {5}, "n", ModEncoding::U8)}, "5", "", ""},
        {"omit_when_default at the default: no write", {omitting(option_patch("f", 8, {9}, "n", ModEncoding::U8))}, "",
         "", "", "9"},
        {"omit_when_default off the default writes even the guard bytes",
         {omitting(option_patch("f", 8, {5}, "n", ModEncoding::U8))}, "5", "8:05>05\n", "", "9"},
        {"LUI/ORI option form keeps the instruction bits",
         {option_patch("f", 0x80, kLuiOri, "n", ModEncoding::MipsLuiOriU32)}, "305419896",
         "128:0000083c00000835>3412083c78560835\n", ""},
        {"-1 does not fit a u8", {option_patch("f", 8, {5}, "n", ModEncoding::U8)}, "-1", "",
         "p/f: could not encode replace_from option n\n"},
        {"-1 brought into range by an addend", {option_patch("f", 8, {5}, "n", ModEncoding::U8, 0, 1)}, "-1",
         "8:05>00\n", ""},
        {"sparse: pieces sorted, unchanged ones dropped",
         {sparse(64, {1, 2, 3, 4}, {literal_field(3, {9}), literal_field(0, {1}), option_field(1, "n", ModEncoding::U8)})},
         "7", "64:01020304> 1=07 3=09\n", ""},
        {"sparse LUI/ORI: only the half that changes",
         {sparse(0x80, kLuiOri, {option_field(0, "n", ModEncoding::MipsLuiOriU32)})}, "22136", "128:0000083c00000835> 4=7856\n",
         ""},
        {"sparse LUI/ORI: both halves, low byte first",
         {sparse(0x80, kLuiOri, {option_field(0, "n", ModEncoding::MipsLuiOriU32, 0x10000)})}, "2",
         "128:0000083c00000835> 0=0100 4=0200\n", ""},
        {"sparse whose every field matches: no write", {sparse(64, {1, 2}, {literal_field(0, {1, 2})})}, "", "", ""},
        {"sparse field out of range",
         {sparse(64, {1, 2}, {option_field(0, "n", ModEncoding::U8)}), literal_patch("f", 1, {0}, {1})}, "300", "1:00>01\n",
         "p/f: could not encode sparse field option n\n"},
        {"stable order: smaller order first, equal orders in manifest order",
         {ordered_patch(1, 5), ordered_patch(2, 0), ordered_patch(3, -1), ordered_patch(4, 0)}, "",
         "3:00>01\n2:00>01\n4:00>01\n1:00>01\n", ""},
        {"when_integer comparisons are signed",
         {when_integer(1, ModIntegerOp::Gt, -5), when_integer(2, ModIntegerOp::Lt, -5), when_integer(3, ModIntegerOp::Ne, 7),
          when_integer(4, ModIntegerOp::Ge, -3), when_integer(5, ModIntegerOp::Le, -4), when_integer(6, ModIntegerOp::Eq, -3)},
         "-3", "1:00>01\n3:00>01\n4:00>01\n6:00>01\n", ""},
    };
    for (const Case& c : cases) {
        const ModPlan plan = resolve_one(c.patches, c.value, c.def);
        // A single issue leaves the plan without writes, including those of patches that resolved,
        // so the writes text counts only for rows free of issues.
        EXPECT_EQ(writes_of(plan), c.issues.empty() ? c.writes : "") << c.name;
        EXPECT_EQ(issue_lines(plan), c.issues) << c.name;
    }
}

TEST(ResolveWrites, WhenIntegerValueThatIsNoCanonicalNumberLeavesThePatchOut) {
    ModPackage p = targeted(feature_package("p", "1.0.0", {feature("f")}));
    ModOption level;
    level.feature = "f";
    level.id = "level";
    level.type = ModOptionType::Choice;
    level.default_value = "7";
    // Both texts are valid choices, so selecting "007" raises no issue, but it is not the
    // canonical spelling of 7 and the comparison does not hold.
    level.choices = {{"007", "Agent"}, {"7", "Seven"}};
    p.options = {level};
    ModPatch t = when_integer(1, ModIntegerOp::Eq, 7);
    t.when_integer_option = "level";
    // The second patch has no condition and shows that the rest of the package still resolves.
    p.patches = {t, literal_patch("f", 2, {0}, {1})};
    ModPackageManager manager;
    file(manager, p);
    ModSelection s = with_features({"f"});
    s.features["f"].values["level"] = "007";
    manager.selections["p"] = s;
    const ModPlan agent = manager.resolve("GAME", "", "", false);
    EXPECT_EQ(writes_of(agent), "2:00>01\n");
    EXPECT_EQ(issue_lines(agent), "");
    manager.selections["p"].features["f"].values["level"] = "7";
    EXPECT_EQ(writes_of(manager.resolve("GAME", "", "", false)), "1:00>01\n2:00>01\n");
}

TEST(ResolveWrites, PatchesOfAnOffFeatureOrUnmetConditionGiveNothing) {
    ModPackage p = targeted(feature_package("p", "1.0.0", {feature("on"), feature("off")}));
    p.options = {bool_option("on", "mode", "false")};
    ModPatch conditional = literal_patch("on", 1, {0}, {1});
    // Option mode is left at its default "false", so this patch drops out quietly. With the patch
    // of "off" gone too, address 3 remains.
    conditional.conditions["mode"] = "true";
    p.patches = {conditional, literal_patch("off", 2, {0}, {1}), literal_patch("on", 3, {0}, {1})};
    ModPackageManager manager;
    file(manager, p);
    manager.selections["p"] = with_features({"on"});
    EXPECT_EQ(writes_of(manager.resolve("GAME", "", "", false)), "3:00>01\n");
}

// Stands in for a package's patches: it appends to writes and returns true for success. Returning
// false makes resolution report that the resolver failed.
bool appends_one_write(const ModPackage& package, const ModSelection&, const ModResolveContext& context,
                       std::vector<ModPlanWrite>& writes, std::vector<std::string>&) {
    ModPlanWrite w;
    w.address = context.active.size();  // the context shows the active packages
    w.expected = {0xAA};
    w.replacement = {0xBB};
    w.package_id = package.id;
    w.feature_id = "f";
    writes.push_back(w);
    return true;
}

TEST(ResolveWrites, BuiltInResolvers) {
    // Registered under the bare name; a package refers to it with "builtin:" in front.
    ASSERT_TRUE(mod_builtin_resolver_register("writestest.one", appends_one_write));
    ASSERT_TRUE(mod_builtin_resolver_register(
        "writestest.fails", [](const ModPackage&, const ModSelection&, const ModResolveContext&,
                               std::vector<ModPlanWrite>&, std::vector<std::string>&) { return false; }));
    ASSERT_TRUE(mod_builtin_resolver_register(
        "writestest.malformed", [](const ModPackage& package, const ModSelection&, const ModResolveContext&,
                                   std::vector<ModPlanWrite>& writes, std::vector<std::string>&) {
            ModPlanWrite w;
            // Guard and replacement differ in length. The resolver still reports success, so it is
            // the check on its emitted writes that turns this one down.
            w.expected = {1, 2};
            w.replacement = {3};
            w.package_id = package.id;
            w.feature_id = "f";
            writes.push_back(w);
            return true;
        }));
    struct Row {
        const char* resolver;
        std::string writes;
        std::string issues;
    } rows[] = {
        {"builtin:writestest.one", "2:aa>bb\n", ""},
        {"builtin:writestest.fails", "", "p: built-in resolver failed\n"},
        {"builtin:writestest.malformed", "", "p/f: resolver emitted invalid write\n"},
    };
    for (const Row& row : rows) {
        ModPackage p = targeted(feature_package("p", "1.0.0", {feature("f", "", true)}));
        p.resolver = row.resolver;
        p.patches = {literal_patch("f", 9, {0}, {1})};  // not used: the resolver makes the writes
        ModPackageManager manager;
        file(manager, p);
        // The second active package brings the context's count to two, which is the address
        // expected from writestest.one.
        file(manager, targeted(feature_package("q", "1.0.0", {feature("f", "", true)})));
        const ModPlan plan = manager.resolve("GAME", "", "", false);
        EXPECT_EQ(writes_of(plan), row.writes) << row.resolver;
        EXPECT_EQ(issue_lines(plan), row.issues) << row.resolver;
    }
    // Empties the registry, so a name that resolved in the first row is now reported as
    // unavailable.
    mod_builtin_resolver_clear();
    ModPackage p = targeted(feature_package("p", "1.0.0", {feature("f", "", true)}));
    p.resolver = "builtin:writestest.one";
    ModPackageManager manager;
    file(manager, p);
    EXPECT_EQ(issue_lines(manager.resolve("GAME", "", "", false)),
              "p: built-in resolver is unavailable: writestest.one\n");
}

}  // namespace modtest::resolve_writes_test
