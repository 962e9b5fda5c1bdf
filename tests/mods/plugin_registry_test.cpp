// The plug-in registry: id rules, first registration wins, the hook address
// rules through the KSEG0 and KSEG1 mirrors, and which ids the queries list.
// Each test registers under ids of its own, so the tests share the
// process-wide registry (and the built-in features in it) without clashing.
#include "mods/plugin_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace KelvaneV4;

namespace plugin_registry_test {
namespace {

// Shared by the tests in this process, so a test that reads a counter sets it to zero first.
int calls_a = 0, calls_b = 0;
void callback_a() { ++calls_a; }
void callback_b() { ++calls_b; }
// The hook bodies do nothing because these tests never run them; they compare the stored function
// pointers. hook_b exists to offer a different callback for an address that is already taken.
void hook_a(CpuContext*, u32) {}
void hook_b(CpuContext*, u32) {}
int replace_a(CpuContext*, u32) { return 1; }

// Fetches a fresh list on each call, so it also sees ids registered just before.
bool listed(const std::string& id) {
    const std::vector<std::string> ids = mod_plugin_registered_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(PluginRegistry, IdRule) {
    // "ids." and 92 letters make 96 characters, the longest id accepted; the refused list below
    // adds one more "x" for 97.
    const std::string longest = "ids." + std::string(92, 'x');
    for (const std::string id : {std::string("a"), longest, std::string("a.b"), std::string("x-y_z.9")})
        EXPECT_TRUE(mod_plugin_id_set_frame(id, callback_a)) << id;
    // Besides the length, these break the rule through an empty id, a dot at either end, an
    // upper-case letter, a space and a slash.
    for (const std::string id : {std::string(""), longest + "x", std::string(".ids"), std::string("ids."),
                                 std::string("Ids"), std::string("ids x"), std::string("ids/x")}) {
        EXPECT_FALSE(mod_plugin_id_set_frame(id, callback_a)) << id;
        // A refused id must not leave an empty entry behind, which a later query could take for a
        // known plug-in.
        EXPECT_FALSE(mod_plugin_has_handlers(id)) << id;
    }
}

TEST(PluginRegistry, FirstCallbackWinsAndNullCreatesNothing) {
    calls_a = calls_b = 0;
    // The null callback is refused before an entry is made, as the next check shows.
    EXPECT_FALSE(mod_plugin_id_set_activate("first.null", nullptr));
    EXPECT_FALSE(mod_plugin_has_handlers("first.null"));
    // A null id is refused too; the mod_plugin_on_ functions take C strings, so they can be handed
    // one.
    EXPECT_FALSE(mod_plugin_on_activate(nullptr, callback_a));
    EXPECT_TRUE(mod_plugin_on_activate("first.wins", callback_a));
    // Both families of registration functions fill the same slot: what mod_plugin_on_activate
    // stored cannot be replaced through mod_plugin_id_set_activate.
    EXPECT_FALSE(mod_plugin_id_set_activate("first.wins", callback_b));
    mod_plugin_call_activate("first.wins");
    EXPECT_EQ(calls_a, 1);
    EXPECT_EQ(calls_b, 0);
    // The three callbacks are separate slots.
    EXPECT_TRUE(mod_plugin_on_frame("first.wins", callback_b));
    EXPECT_TRUE(mod_plugin_on_restore("first.wins", callback_b));
    mod_plugin_call_frame("first.wins");
    mod_plugin_call_restore("first.wins");
    // One call came from the frame slot and one from the restore slot; the count was still 0 after
    // activation.
    EXPECT_EQ(calls_b, 2);
}

TEST(PluginRegistry, EntryHooksCompareTheLow29Bits) {
    EXPECT_TRUE(mod_plugin_id_add_pre_hook("entry.a", 0x80010000, hook_a));
    // Within one plug-in a pre hook also blocks a replacement at the same address: 0x80010000 and
    // 0x00010000 both reduce to 0x00010000. A plug-in that wants both kinds at one address cannot
    // register them separately.
    EXPECT_FALSE(mod_plugin_id_add_replace_hook("entry.a", 0x00010000, replace_a)) << "same low 29 bits";
    EXPECT_FALSE(mod_plugin_id_add_pre_hook("entry.a", 0xA0010000, hook_b));
    EXPECT_TRUE(mod_plugin_id_add_replace_hook("entry.b", 0x00010000, replace_a)) << "another plug-in may";
    EXPECT_FALSE(mod_plugin_id_add_pre_hook("entry.a", 0, hook_a));
    EXPECT_FALSE(mod_plugin_id_add_pre_hook("entry.a", 0x80020000, nullptr));
    EXPECT_TRUE(mod_plugin_id_add_pre_hook("entry.a", 0xFFFFFFF0, hook_a)) << "no range check";
    const std::vector<ModEntryHook> hooks = mod_plugin_collect_entry_hooks("entry.a");
    // Of six attempts for entry.a, two were stored, and they come back in the order of
    // registration.
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].address, 0x80010000u) << "stored as registered";
    EXPECT_EQ(hooks[0].pre, hook_a);
    EXPECT_EQ(hooks[0].replace, nullptr);
    EXPECT_EQ(hooks[1].address, 0xFFFFFFF0u);
    ASSERT_EQ(mod_plugin_collect_entry_hooks("entry.b").size(), 1u);
    EXPECT_EQ(mod_plugin_collect_entry_hooks("entry.b")[0].replace, replace_a);
}

TEST(PluginRegistry, AddressHookWindowAndUniqueness) {
    struct Row {
        const char* id;
        u32 address;
        bool stored;
    };
    // The order of the rows matters: the 0x0F000000 and 0xAF000000 attempts of addr.b fail because
    // addr.a took that word in the first row. Unlike entry hooks, address hooks are unique across
    // plug-ins. The last row shows that the neighbouring word is still free.
    const Row rows[] = {
        {"addr.a", 0x8F000000, true},   // first word of the window through KSEG0
        {"addr.a", 0xAFFFFFFC, true},   // last word through KSEG1
        {"addr.b", 0x0F000000, false},  // taken by addr.a, in any mirror
        {"addr.b", 0xAF000000, false},
        {"addr.b", 0x9F000000, false},  // physical 0x1F000000
        {"addr.b", 0x8EFFFFFC, false},  // just below the window
        {"addr.b", 0xCF000000, false},  // above KSEG1
        {"addr.b", 0x8F000002, false},  // not a word
        {"addr.b", 0x0F000004, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(mod_plugin_id_add_address_hook(r.id, r.address, hook_a), r.stored) << std::hex << r.address;
    const std::vector<ModAddressHook> hooks = mod_plugin_collect_address_hooks("addr.a");
    ASSERT_EQ(hooks.size(), 2u);
    // Address hooks are stored as physical addresses, unlike entry hooks: 0x8F000000 becomes
    // 0x0F000000 and 0xAFFFFFFC becomes 0x0FFFFFFC.
    EXPECT_EQ(hooks[0].address, 0x0F000000u);
    EXPECT_EQ(hooks[1].address, 0x0FFFFFFCu);
    EXPECT_EQ(mod_plugin_collect_address_hooks("addr.b").size(), 1u);
}

TEST(PluginRegistry, InstructionHooks) {
    // Physical 0x007FFFFC is the last word of an 8 MiB RAM; the next line tries 0x00800000, one
    // word further, and is refused.
    EXPECT_TRUE(mod_plugin_id_add_instruction_hook("insn.a", 0x807FFFFC, 0x1234, hook_a));
    EXPECT_FALSE(mod_plugin_id_add_instruction_hook("insn.a", 0x80800000, 0, hook_a));
    EXPECT_TRUE(mod_plugin_id_add_instruction_hook("insn.a", 0xA0000000, 0, hook_a));
    // A different expected word does not make a different row: within a plug-in the address alone
    // decides.
    EXPECT_FALSE(mod_plugin_id_add_instruction_hook("insn.a", 0x00000000, 0x99, hook_b)) << "same physical word";
    EXPECT_FALSE(mod_plugin_id_add_instruction_hook("insn.a", 0x00000102, 0, hook_a)) << "unaligned";
    EXPECT_FALSE(mod_plugin_id_add_instruction_hook("insn.a", 0xC0000000, 0, hook_a));
    EXPECT_TRUE(mod_plugin_id_add_instruction_hook("insn.b", 0x007FFFFC, 7, hook_b)) << "another plug-in may";
    const std::vector<ModInstructionHook> hooks = mod_plugin_collect_instruction_hooks("insn.a");
    ASSERT_EQ(hooks.size(), 2u);
    // Stored without the segment bits, like address hooks, and in the order of registration.
    EXPECT_EQ(hooks[0].address, 0x007FFFFCu);
    EXPECT_EQ(hooks[0].word, 0x1234u);
    EXPECT_EQ(hooks[1].address, 0u);
}

TEST(PluginRegistry, WhatTheQueriesList) {
    EXPECT_TRUE(mod_plugin_id_set_restore("list.restore", callback_a));
    EXPECT_TRUE(mod_plugin_id_add_instruction_hook("list.restore", 0x100, 0, hook_a));
    // Having handlers and being listed are separate questions: this id has a restore callback and
    // an instruction hook, yet the list leaves it out.
    EXPECT_TRUE(mod_plugin_has_handlers("list.restore"));
    EXPECT_FALSE(listed("list.restore")) << "restore and instruction hooks alone are not listed";
    EXPECT_TRUE(mod_plugin_id_add_pre_hook("list.entry", 0x80001000, hook_a));
    EXPECT_TRUE(mod_plugin_id_add_address_hook("list.address", 0x0F100000, hook_a));
    EXPECT_TRUE(mod_plugin_id_set_frame("list.frame", callback_a));
    // The first three ids each have one kind of registration that is enough to be listed; the psx
    // ids are registered outside this test.
    for (const char* id : {"list.entry", "list.address", "list.frame", "psx.fast-loading", "psx.cd-speed",
                           "psx.pgxp", "psx.bezel", "psx.8mb-ram", "psx.hd-textures"})
        EXPECT_TRUE(listed(id)) << id;
    const std::vector<std::string> ids = mod_plugin_registered_ids();
    // The order must hold for the whole list, including ids that other tests added earlier in the
    // same process.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(PluginRegistry, UnknownIdsCreateNothing) {
    calls_a = 0;
    // Calling a callback of an id nobody registered does nothing, and neither the calls nor the
    // collect queries may create an entry for it.
    mod_plugin_call_activate("unknown.id");
    mod_plugin_call_frame("unknown.id");
    mod_plugin_call_restore("unknown.id");
    EXPECT_FALSE(mod_plugin_has_handlers("unknown.id"));
    EXPECT_TRUE(mod_plugin_collect_entry_hooks("unknown.id").empty());
    EXPECT_TRUE(mod_plugin_collect_address_hooks("unknown.id").empty());
    EXPECT_TRUE(mod_plugin_collect_instruction_hooks("unknown.id").empty());
    EXPECT_EQ(calls_a, 0);
    // A refused registration leaves no entry behind either.
    EXPECT_FALSE(mod_plugin_id_add_address_hook("unknown.id", 0x0F000001, hook_a));
    EXPECT_FALSE(mod_plugin_id_add_instruction_hook("unknown.id", 0x00800000, 0, hook_a));
    EXPECT_FALSE(mod_plugin_id_add_pre_hook("unknown.id", 0, hook_a));
}

}  // namespace
}  // namespace plugin_registry_test
