// The kernel's table list (bios/kernel_table.inc) against the console's kernel
// documentation: every slot of the three tables has exactly one entry, the
// functions documented as essential or common are implemented in full, and
// the slots documented as "return 0" return 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace {

using u32 = std::uint32_t;

enum Kind { FAITHFUL, SIMPLE, STUB, ZERO, UNUSED };

struct Entry {
    char table;
    u32 first, last;
    Kind kind;
    const char* name;
};

const Entry kEntries[] = {
#define K(table, first, last, fn, kind, name) {#table[0], first, last, kind, name},
#include "kernel_table.inc"
#undef K
};

// Slot counts of the A, B and C tables.
const std::pair<char, u32> kTables[] = {{'A', 0xC0}, {'B', 0x100}, {'C', 0x80}};

const Entry* entry_of(char table, u32 n) {
    for (const Entry& e : kEntries)
        if (e.table == table && n >= e.first && n <= e.last) return &e;
    return nullptr;
}

TEST(KernelTable, EverySlotOfTheThreeTablesHasExactlyOneEntry) {
    for (auto [table, count] : kTables) {
        std::vector<int> covered(count, 0);
        for (const Entry& e : kEntries) {
            if (e.table != table) continue;
            ASSERT_LE(e.first, e.last) << table << " " << e.name;
            ASSERT_LT(e.last, count) << table << " " << e.name;
            for (u32 n = e.first; n <= e.last; ++n) ++covered[n];
        }
        for (u32 n = 0; n < count; ++n) EXPECT_EQ(covered[n], 1) << table << "(" << std::hex << n << ")";
    }
}

// The "Need" column of the kernel documentation: E (essential) and C (common).
// B(15h) and B(16h), documented as rare, are the pad interface several
// programs still read their pads with.
TEST(KernelTable, EssentialAndCommonFunctionsAreFaithful) {
    std::vector<std::pair<char, u32>> wanted;
    const auto add = [&](char table, std::initializer_list<u32> numbers) {
        for (u32 n : numbers) wanted.emplace_back(table, n);
    };
    add('A', {0x00, 0x01, 0x02, 0x03, 0x04, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x13, 0x14});
    for (u32 n = 0x15; n <= 0x30; ++n) add('A', {n});
    add('A', {0x31, 0x33, 0x34, 0x37, 0x38, 0x39, 0x3C, 0x3E, 0x3F, 0x41, 0x42, 0x43, 0x44, 0x49,
              0x4E, 0x51, 0x54, 0x55, 0x56, 0x70, 0x71, 0x72, 0x78, 0x7C, 0x7E, 0x81, 0x9F, 0xA4,
              0xA5, 0xA6, 0xAB, 0xAC, 0xB4});
    for (u32 n = 0x02; n <= 0x10; ++n) add('B', {n});
    add('B', {0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x32, 0x33, 0x34, 0x35, 0x36,
              0x3D, 0x3F, 0x41, 0x42, 0x43, 0x44, 0x45, 0x4A, 0x4B, 0x4C, 0x4E, 0x4F, 0x50, 0x54,
              0x56, 0x57, 0x5B, 0x5C, 0x5D});
    add('C', {0x02, 0x03, 0x06, 0x0A});
    for (auto [table, n] : wanted) {
        const Entry* e = entry_of(table, n);
        ASSERT_NE(e, nullptr) << table << "(" << std::hex << n << ")";
        EXPECT_EQ(e->kind, FAITHFUL) << table << "(" << std::hex << n << ") " << e->name;
    }
}

TEST(KernelTable, SlotsDocumentedAsReturnZeroReturnZero) {
    std::set<std::pair<char, u32>> zero;
    const auto range = [&](char table, u32 first, u32 last) {
        for (u32 n = first; n <= last; ++n) zero.emplace(table, n);
    };
    range('A', 0x57, 0x5A);
    range('A', 0x73, 0x77);
    range('A', 0x79, 0x7B);
    range('A', 0x7D, 0x7D);
    range('A', 0x7F, 0x80);
    range('A', 0x82, 0x8F);
    range('A', 0xB0, 0xB1);
    range('A', 0xB3, 0xB3);
    range('C', 0x0E, 0x11);
    range('C', 0x14, 0x14);
    for (auto [table, count] : kTables)
        for (u32 n = 0; n < count; ++n) {
            const Entry* e = entry_of(table, n);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind == ZERO, zero.count({table, n}) == 1) << table << "(" << std::hex << n << ") " << e->name;
        }
}

}  // namespace
