/*
 * Builders that tests use to put together packages, patches, sparse fields, plug-ins and
 * selections in memory. Each one fills a default-constructed record and returns it by value, so a
 * test can change the result before it files the package or resolves a plan. No state is shared
 * between calls. The one function that reads a finished plan turns its issues into text for
 * comparisons and failure messages.
 */
#include "plan_support.h"

namespace modtest {

ModPackage targeted(ModPackage package) {
    ModTarget all;
    all.game_id = "*";
    package.targets.push_back(all);
    return package;
}

ModPatch literal_patch(const std::string& feature, u64 address, std::vector<u8> expected, std::vector<u8> replace,
                       ModPatchTarget target) {
    ModPatch t;
    t.feature = feature;
    t.target = target;
    t.address = address;
    t.expected = std::move(expected);
    t.replace = std::move(replace);
    return t;
}

ModPatch option_patch(const std::string& feature, u64 address, std::vector<u8> expected, const std::string& option,
                      ModEncoding encoding, s64 offset, s64 addend) {
    // The literal replacement stays empty because the bytes are to come from the named option.
    ModPatch t = literal_patch(feature, address, std::move(expected), {});
    t.replace_from_option = option;
    t.replace_from_encoding = encoding;
    t.replace_from_offset = offset;
    t.replace_from_addend = addend;
    return t;
}

ModSparseField literal_field(u64 offset, std::vector<u8> bytes) {
    ModSparseField q;
    q.offset = offset;
    q.replace = std::move(bytes);
    return q;
}

ModSparseField option_field(u64 offset, const std::string& option, ModEncoding encoding, s64 addend) {
    ModSparseField q;
    q.offset = offset;
    q.option = option;
    q.encoding = encoding;
    q.addend = addend;
    return q;
}

ModPlugin plugin(const std::string& feature, const std::string& id, s64 order) {
    ModPlugin g;
    g.feature = feature;
    g.id = id;
    g.order = order;
    return g;
}

std::string issue_lines(const ModPlan& plan) {
    std::string text;
    for (const std::string& issue : plan.issues) text += issue + "\n";
    return text;
}

ModSelection with_features(std::initializer_list<const char*> on) {
    ModSelection s;
    // A repeated name overwrites its own entry, so duplicates are harmless.
    for (const char* id : on) s.features[id] = chosen(true);
    return s;
}

}  // namespace modtest
