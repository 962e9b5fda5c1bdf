// Resolution, second stage, first half: the guarded writes of each active
// package, from its patch table or from its built-in resolver.
#include <algorithm>
#include <optional>

#include "mods/builtin_registries.h"
#include "mods/package_rules.h"
#include "mods/resolve_stages.h"

namespace KelvaneV4 {

namespace {

// Turns the selected patches of a package into guarded writes, which pair the bytes expected at an
// address with the bytes to put there. A built-in resolver fills the write list itself; a
// declarative package has its patches filtered, sorted and converted in one of three forms: sparse
// fields, an option's value set into the guard, or a fixed replacement. Option values must fit
// their encoding, and a patch that fails this adds an issue instead of a write. Whether the writes
// are well formed and agree with one another is left to the collision stage.
bool integer_test_holds(ModIntegerOp op, s64 v, s64 x) {
    switch (op) {
    case ModIntegerOp::Eq: return v == x;
    case ModIntegerOp::Ne: return v != x;
    case ModIntegerOp::Lt: return v < x;
    case ModIntegerOp::Le: return v <= x;
    case ModIntegerOp::Gt: return v > x;
    case ModIntegerOp::Ge: return v >= x;
    }
    return false;  // a code outside the six leaves the patch out
}

bool patch_selected(const ModPackage& v, const ModSelection& s, const ModPatch& t) {
    if (!resolve_feature_on(v, s, t.feature)) return false;
    if (!conditions_hold(v, s, t.feature, t.conditions)) return false;
    // Without an integer test, the feature and the conditions alone decide.
    if (!t.has_when_integer) return true;
    const auto value = parse_canonical_int(selected_option_value(v, s, t.feature, t.when_integer_option));
    // A value that is not a canonical integer leaves the patch out without an issue.
    return value && integer_test_holds(t.when_integer_op, *value, t.when_integer_value);
}

// The option's value plus the addend, when it is canonical, the sum does not
// overflow and the result fits the encoding.
std::optional<u64> encoded_value(const std::string& text, s64 addend, ModEncoding encoding) {
    const auto value = parse_canonical_int(text);
    s64 sum = 0;
    // The sum is checked for overflow as it is formed, since a signed overflow would be undefined.
    if (!value || __builtin_add_overflow(*value, addend, &sum)) return std::nullopt;
    // Negative sums are refused before the cast, which would turn them into huge values. A value
    // of 250 with an addend of 10 gives 260 and is refused where the encoding's maximum is 255.
    if (sum < 0 || static_cast<u64>(sum) > mod_encoding_max(encoding)) return std::nullopt;
    return static_cast<u64>(sum);
}

std::vector<u8> little_endian(u64 value, u64 width) {
    std::vector<u8> bytes(width);
    // The lowest byte comes first: 0x1234 with width 2 gives 34 12.
    for (u64 i = 0; i < width; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
    return bytes;
}

// A piece that would write what the guard already holds changes nothing.
void add_piece(std::vector<ModPlanPiece>& pieces, const std::vector<u8>& expected, u64 offset, std::vector<u8> bytes) {
    // The offset is tested first so that the subtraction cannot wrap. A piece outside the guard is
    // still added below, and the collision stage then rejects the whole write as invalid.
    const bool inside = offset <= expected.size() && bytes.size() <= expected.size() - offset;
    if (inside && std::equal(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset)))
        return;
    pieces.push_back({offset, std::move(bytes)});
}

// False (with the issue) when a dynamic field cannot be encoded.
bool sparse_pieces(ModResolveRun& run, const ModPackage& v, const ModSelection& s, const ModPatch& t, ModPlanWrite& w) {
    for (const ModSparseField& q : t.fields) {
        // Fixed bytes take precedence; the option is read only when the field has none.
        if (!q.replace.empty()) {
            add_piece(w.pieces, w.expected, q.offset, q.replace);
            continue;
        }
        const auto value = encoded_value(selected_option_value(v, s, t.feature, q.option), q.addend, q.encoding);
        if (!value) {
            run.issue(v.id + "/" + t.feature + ": could not encode sparse field option " + q.option);
            return false;
        }
        // The value is split over the immediates of two instructions, each in the low half of its
        // little-endian word. 0x80123456 puts 0x8012 at the offset and 0x3456 four bytes on. ORI
        // does not sign-extend, so the upper half needs no correction.
        if (q.encoding == ModEncoding::MipsLuiOriU32) {
            add_piece(w.pieces, w.expected, q.offset, little_endian(*value >> 16, 2));
            add_piece(w.pieces, w.expected, q.offset + 4, little_endian(*value & 0xFFFF, 2));
        } else {
            add_piece(w.pieces, w.expected, q.offset, little_endian(*value, mod_encoding_width(q.encoding)));
        }
    }
    // The collision stage requires pieces in ascending order, while fields may be listed in any
    // order.
    std::stable_sort(w.pieces.begin(), w.pieces.end(),
                     [](const ModPlanPiece& a, const ModPlanPiece& b) { return a.offset < b.offset; });
    // When every piece matched the guard nothing is left to change, so there is no write and no
    // issue. A write without pieces or replacement would be rejected later.
    return !w.pieces.empty();
}

// The option form: the guard with the encoded value in place. False when it
// gives no write (with the issue when the value cannot be encoded).
bool option_replacement(ModResolveRun& run, const ModPackage& v, const ModSelection& s, const ModPatch& t,
                        ModPlanWrite& w) {
    const std::string text = selected_option_value(v, s, t.feature, t.replace_from_option);
    if (t.omit_when_default) {
        const ModOption* option = find_option(v, t.feature, t.replace_from_option);
        // The default means the patch is not wanted, so it is left out without an issue and before
        // the value is encoded.
        if (option && text == option->default_value) return false;
    }
    const auto value = encoded_value(text, t.replace_from_addend, t.replace_from_encoding);
    // Starting from a copy of the guard keeps each byte outside the encoded value as it is
    // expected to be.
    w.replacement = w.expected;
    bool placed = false;
    if (value && t.replace_from_encoding == ModEncoding::MipsLuiOriU32) {
        // The last byte set is at index 5, so the guard needs at least 6. For 0x80123456 bytes 0
        // and 1 become 12 80, bytes 4 and 5 become 56 34, and bytes 2 and 3 stay.
        placed = w.replacement.size() >= 6;
        if (placed) {
            w.replacement[0] = static_cast<u8>(*value >> 16);
            w.replacement[1] = static_cast<u8>(*value >> 24);
            w.replacement[4] = static_cast<u8>(*value);
            w.replacement[5] = static_cast<u8>(*value >> 8);
        }
    } else if (value) {
        const u64 width = mod_encoding_width(t.replace_from_encoding);
        const u64 offset = static_cast<u64>(t.replace_from_offset);
        // The sign is tested on the original offset, because the unsigned copy of a negative one
        // would be huge. A value of 4 bytes fits a guard of 8 at offsets 0 to 4.
        placed = t.replace_from_offset >= 0 && offset <= w.replacement.size() && width <= w.replacement.size() - offset;
        if (placed) {
            const std::vector<u8> bytes = little_endian(*value, width);
            std::copy(bytes.begin(), bytes.end(), w.replacement.begin() + static_cast<std::ptrdiff_t>(offset));
        }
    }
    // Reached both when the value could not be encoded and when it found no room in the guard.
    if (!placed) {
        run.issue(v.id + "/" + t.feature + ": could not encode replace_from option " + t.replace_from_option);
        return false;
    }
    // With omit_when_default a value other than the default gives a write even if it equals the
    // guard; without it, a write that changes nothing is dropped.
    return t.omit_when_default || w.replacement != w.expected;
}

}  // namespace

void resolve_package_writes(ModResolveRun& run, const ModPackage& v) {
    const ModSelection& s = run.selection(v.id);
    if (v.resolver != "declarative") {
        if (!v.resolver.starts_with("builtin:")) return;
        const ModBuiltinResolver* resolver = mod_builtin_resolver_find(v.resolver.substr(8));
        if (!resolver) return;  // the first stage reported it
        const ModResolveContext context{run.active, run.effective};
        // The resolver appends writes and issues to the plan itself. The general text is added
        // only while the plan has no issue at all, so a failure always leaves at least one.
        if (!(*resolver)(v, s, context, run.plan.writes, run.plan.issues) && run.plan.issues.empty())
            run.issue(v.id + ": built-in resolver failed");
        return;
    }
    std::vector<const ModPatch*> selected;
    for (const ModPatch& t : v.patches)
        if (patch_selected(v, s, t)) selected.push_back(&t);
    // Stable, so patches with equal order keep the order of the patch table.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });
    for (const ModPatch* t : selected) {
        ModPlanWrite w;
        w.target = t->target;
        w.address = t->address;
        // The guard has to be set before the conversion: pieces are compared with it, and the
        // option form starts from a copy of it.
        w.expected = t->expected;
        w.package_id = v.id;
        w.feature_id = t->feature;
        bool produced = true;
        // The forms are tried in this order, so a patch with fields ignores its option and its
        // fixed replacement. The fixed form gives a write even when it equals the guard.
        if (!t->fields.empty())
            produced = sparse_pieces(run, v, s, *t, w);
        else if (!t->replace_from_option.empty())
            produced = option_replacement(run, v, s, *t, w);
        else
            w.replacement = t->replace;
        if (produced) run.plan.writes.push_back(std::move(w));
    }
}

}  // namespace KelvaneV4
