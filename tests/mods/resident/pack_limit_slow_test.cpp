// The data area's 2 GiB limit, reached for real: a blob that ends exactly at
// 0x80000000 is stored, one byte more is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "mods/resident/pack.h"

namespace resident_pack_limit_slow_test {

TEST(ResidentPackLimit, ABlobEndingAt2GiBIsStoredAndOneByteMoreIsRefused) {
    ResidentPackBuilder b;
    b.file_count = 1;
    const u8 five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(resident_pack_add_blob(&b, five, 5), 0u);
    // Zero pages from calloc: the input costs no memory until it is read.
    constexpr u32 kBig = 0x80000000u - 16;
    const std::unique_ptr<u8, decltype(&std::free)> big(static_cast<u8*>(std::calloc(kBig, 1)), &std::free);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(resident_pack_add_blob(&b, big.get(), kBig), 1u);
    EXPECT_EQ(b.pack.blobs[1].offset, 16u);
    EXPECT_EQ(b.pack.data.size(), 0x80000000ull);

    const u8 one = 9;
    try {
        resident_pack_add_blob(&b, &one, 1);
        ADD_FAILURE() << "a blob past 2 GiB was stored";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "pack size limit");
    }
    EXPECT_EQ(resident_pack_add_derived(&b, 0, 1, nullptr, &one, 1), 0);
    EXPECT_EQ(b.error, "pack size limit");
    EXPECT_EQ(b.pack.blobs.size(), 2u);
    // Bytes already held are still found without growing the area.
    EXPECT_EQ(resident_pack_add_blob(&b, five, 5), 0u);
}

}  // namespace resident_pack_limit_slow_test
