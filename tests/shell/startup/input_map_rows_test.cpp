// The default input mapping table is the one of the start-up module: its
// rows, names and bits as the start-up defaults give them.
#include "input/input_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Rows are compared by position, so the order of the table is pinned along with its contents. The
// four ls_ rows have no mask of their own; their dpad_alias repeats the bit of the matching
// direction, as ls_up 0x0010 does for up. The rs_ rows carry neither bit.
TEST(ShellInputMap, DefaultTableHasTheStartupModulesRowsAndBits) {
    const struct {
        const char* name;
        u16 bit;
        u16 digital_bit;
    } want[24] = {
        {"up", 0x0010, 0},      {"down", 0x0040, 0},    {"left", 0x0080, 0},     {"right", 0x0020, 0},
        {"cross", 0x4000, 0},   {"circle", 0x2000, 0},  {"square", 0x8000, 0},   {"triangle", 0x1000, 0},
        {"l1", 0x0400, 0},      {"r1", 0x0800, 0},      {"l2", 0x0100, 0},       {"r2", 0x0200, 0},
        {"l3", 0x0002, 0},      {"r3", 0x0004, 0},      {"start", 0x0008, 0},    {"select", 0x0001, 0},
        {"ls_up", 0, 0x0010},   {"ls_down", 0, 0x0040}, {"ls_left", 0, 0x0080},  {"ls_right", 0, 0x0020},
        {"rs_up", 0, 0},        {"rs_down", 0, 0},      {"rs_left", 0, 0},       {"rs_right", 0, 0},
    };
    input_mapping_reset();
    const InputMapping& m = input_default_mapping();
    // The want table has 24 entries and the loop stops there, so a table that grew would leave
    // rows unchecked; this stops the build instead.
    static_assert(INPUT_MAPPING_ROWS == 24);
    for (int i = 0; i < 24; ++i) {
        const InputMapRow& row = m.rows[i];
        EXPECT_STREQ(row.name, want[i].name) << "row " << i + 1;
        EXPECT_EQ(row.mask, want[i].bit) << want[i].name;
        EXPECT_EQ(row.dpad_alias, want[i].digital_bit) << want[i].name;
        EXPECT_TRUE(row.sources.empty()) << want[i].name;
    }
}

}  // namespace
