// Checks every snapshot section passes, written once for all of them.
//
// A section's layout is checked field by field against a table written from
// the section's own layout (name, offset, width, the value the state held when
// it was saved), never against a checksum of whatever the writer produced:
//
//     snapshot_section::expect_fields(saved, {{"texpage_x", 0, 4, s.texpage_x}, ...}, 0, 288);
//
// and a section's loader by three checks, given the module's save, load and
// reset as a `Section`:
// - `expect_round_trip`: save, reset, load, save again gives the same bytes;
// - `expect_refused`: a bad section is refused and the state is as it was;
// - `fuzz_loads` (in a test named with "Fuzz"): a fixed number of rounds of
//   damage to a good section, each either refused with nothing changed or
//   applied whole, leaving the same state whatever the state before it.
#pragma once

#include <gtest/gtest.h>

#include "fuzz_loop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace snapshot_section {

using Bytes = std::vector<uint8_t>;

// One field of a layout: its place, its width in bytes (1 to 8) and the value
// the state held (little-endian in the section; a signed value as its two's
// complement, so -5 in 4 bytes reads back as 0xFFFFFFFB).
struct Field {
    std::string name;
    size_t offset;
    size_t width;
    uint64_t value;
};

// The table must cover [begin, end) field after field, with no gap or
// overlap, so a field the table forgot shows as a failure too.
inline void expect_fields(const Bytes& saved, const std::vector<Field>& fields, size_t begin,
                          size_t end) {
    size_t at = begin;
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, at) << f.name << ": the table has a gap or an overlap before it";
        at = f.offset + f.width;
        ASSERT_LE(at, saved.size()) << f.name << " lies past the section's end";
        uint64_t got = 0;
        for (size_t i = 0; i < f.width; ++i) got |= uint64_t{saved[f.offset + i]} << (8 * i);
        const uint64_t mask = f.width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * f.width)) - 1;
        EXPECT_EQ(got, f.value & mask) << f.name << " at offset " << f.offset;
    }
    EXPECT_EQ(at, end) << "the table does not reach the end of the block";
}

// Where two sections differ: "" when they are equal, else the size or the
// first differing byte, which names the field in the section's layout.
inline std::string difference(const Bytes& got, const Bytes& want) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    return "";
}

// A module's section: its writer, its loader (1 applied, 0 refused) and a
// reset to the module's freshly started state.
struct Section {
    std::function<Bytes()> save;
    std::function<int(const Bytes&)> load;
    std::function<void()> reset;
};

// Save, reset, load, save again: the same bytes.
inline void expect_round_trip(const Section& s) {
    const Bytes saved = s.save();
    s.reset();
    ASSERT_EQ(s.load(saved), 1) << "the section the module saved was refused";
    EXPECT_EQ(difference(s.save(), saved), "") << "the loaded section saves differently";
}

// A bad section is refused, and the state is the one before the load.
inline void expect_refused(const Section& s, const Bytes& bad) {
    const Bytes before = s.save();
    EXPECT_EQ(s.load(bad), 0) << "a bad section was applied";
    EXPECT_EQ(difference(s.save(), before), "") << "a refused section changed the state";
}

// Default damage: 1 to 8 bytes set to random values; one round in eight
// also cuts the section short.
inline void damage_bytes(Bytes& b, std::mt19937& rng) {
    for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n)
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) b.resize(rng() % b.size());
}

// Bounded mutation: `rounds` damaged copies of `good`, from a fixed seed. Each
// round starts from `good` loaded. A refused copy leaves the state as it was;
// an applied one is applied whole: loaded again after a reset it leaves the
// same state, so no field kept its value from before the load. `exercise`
// then runs the module on it, which must stay inside its memory. Returns how
// many copies were applied.
inline int fuzz_loads(const Section& s, const Bytes& good, uint64_t rounds, uint32_t seed,
                      const std::function<void(Bytes&, std::mt19937&)>& damage = damage_bytes,
                      const std::function<void()>& exercise = {}) {
    FuzzLoop loop(rounds, seed);
    std::mt19937 rng(loop.seed());
    const auto failures = [] {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failed_before = failures();
    int applied = 0;
    while (loop.next()) {
        if (s.load(good) != 1) {
            ADD_FAILURE() << "the good section was refused";
            break;
        }
        Bytes bad = good;
        damage(bad, rng);
        const Bytes before = s.save();
        if (s.load(bad) == 1) {
            ++applied;
            const Bytes after = s.save();
            s.reset();
            EXPECT_EQ(s.load(bad), 1) << "a section applied over one state is refused after a reset";
            EXPECT_EQ(difference(s.save(), after), "") << "what the load left depends on the state before it";
            if (exercise) exercise();
        } else {
            EXPECT_EQ(difference(s.save(), before), "") << "a refused section changed the state";
        }
        if (failures() != failed_before) break;  // one round's report, not thousands
    }
    return applied;
}

}  // namespace snapshot_section
