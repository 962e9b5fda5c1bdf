// The replacement image decoding front: every refusal with its message, the
// limits at their edges, and decoding of each format to RGBA.
#include "hd_fixture.h"
#include "fuzz_loop.h"

#include "textures/hd_image.h"

#include <memory>
#include <random>

namespace hd_image_test {

using namespace hd_fixture;

// Expects a refusal and hands back its message. If the image is accepted, the test is marked as
// failed here and the caller's comparison still runs.
std::string inspect_error(const Bytes& data, size_t budget = kHdImageDefaultBudget) {
    HdImageInfo info;
    std::string error;
    EXPECT_FALSE(hd_image_inspect(data.data(), data.size(), budget, &info, &error));
    return error;
}

TEST(HdImageInspect, RefusalsCarryTheirMessages) {
    // One byte short of the full eight-byte signature, so it must not count as a PNG.
    const Bytes png_prefix = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A};
    Bytes bad_png = png_header_only(4, 4);
    // The width occupies bytes 16 to 19, after the 8-byte signature and the chunk's 4-byte length
    // and 4-byte type.
    bad_png[16] = 0;  // width 0: IHDR is refused
    bad_png[17] = bad_png[18] = bad_png[19] = 0;
    Bytes bad_webp = webp_lossless(rgba_ramp(2, 2), 2, 2);
    // Keeps the 12-byte RIFF/WEBP start, by which the format is still recognised, and two bytes of
    // the first chunk, too few for the dimensions.
    bad_webp.resize(14);
    const struct {
        const char* name;
        Bytes data;
        const char* message;
    } cases[] = {
        {"empty", {}, "texture image is empty"},
        {"one byte", {0x89}, "texture image must be PNG, JPEG, or WebP"},
        {"7-byte PNG prefix", png_prefix, "texture image must be PNG, JPEG, or WebP"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "texture image must be PNG, JPEG, or WebP"},
        {"PNG without a valid IHDR", bad_png, "malformed PNG texture image header"},
        {"JPEG marker only", {0xFF, 0xD8, 0xFF}, "malformed JPEG texture image header"},
        {"cut WebP", bad_webp, "malformed WebP texture image header"},
        {"animated WebP", webp_animated(4, 4), "animated WebP texture images are unsupported"},
        {"8193 x 1", png_header_only(8193, 1), "texture image dimensions exceed 8192 pixels per side"},
        {"8192 x 2049", png_header_only(8192, 2049), "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
    };
    // The two size cases sit one step past their limits: 8193 is one pixel too wide, and 8192 x
    // 2049 x 4 bytes is one row of 32768 bytes over 64 MiB.
    for (const auto& c : cases) EXPECT_EQ(inspect_error(c.data), c.message) << c.name;

    // 4 x 4 x 4 is 64 bytes, so 63 is one too few. The message has fixed text and names 64 MiB
    // whatever budget was passed.
    EXPECT_EQ(inspect_error(png_header_only(4, 4), 63), "texture image exceeds decoded RGBA budget (maximum 64 MiB)")
        << "a budget below width x height x 4 refuses even a small image";
    // Refused on its size alone: the contents are never read.
    const std::unique_ptr<u8[]> huge(new u8[kHdImageMaxEncodedBytes + 1]);
    std::string error;
    EXPECT_FALSE(hd_image_inspect(huge.get(), kHdImageMaxEncodedBytes + 1, kHdImageDefaultBudget, nullptr, &error));
    EXPECT_EQ(error, "texture image exceeds 64 MiB encoded limit");
}

// 8192 x 2048 x 4 bytes is exactly 64 MiB, so the budget itself is still allowed. That PNG has no
// image data at all, which shows that inspection goes by the header.
TEST(HdImageInspect, LimitsAndFormatsThatPass) {
    const struct {
        const char* name;
        Bytes data;
        u32 width, height, format;
    } cases[] = {
        {"8192 x 2048 (16 M pixels)", png_header_only(8192, 2048), 8192, 2048, HD_IMAGE_PNG},
        {"JPEG", jpeg_rgb(5, 3), 5, 3, HD_IMAGE_JPEG},
        {"WebP", webp_lossless(rgba_ramp(6, 2), 6, 2), 6, 2, HD_IMAGE_WEBP},
    };
    for (const auto& c : cases) {
        HdImageInfo info;
        std::string error;
        ASSERT_TRUE(hd_image_inspect(c.data.data(), c.data.size(), kHdImageDefaultBudget, &info, &error))
            << c.name << ": " << error;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.format, c.format) << c.name;
    }
    // Filled with old values beforehand, so that a refusal which left them untouched would be
    // noticed.
    HdImageInfo info{1, 2, 3};
    std::string error = "old";
    EXPECT_FALSE(hd_image_inspect_checked(nullptr, 0, kHdImageDefaultBudget, &info, &error));
    EXPECT_EQ(info.width, 0u) << "the checked form clears the info";
    EXPECT_EQ(error, "texture image is empty");
}

TEST(HdImageDecode, EveryFormatBecomesRgba) {
    // 35 pixels with alphas from 255 down to 221. None is fully transparent, which matters for the
    // exact comparison: libwebp's simple lossless encoder may change the colour under alpha 0.
    const Bytes ramp = rgba_ramp(7, 5);
    Image image;
    std::string error;
    for (const Bytes& data : {png_rgba(ramp, 7, 5), webp_lossless(ramp, 7, 5)}) {
        ASSERT_TRUE(hd_image_decode(data.data(), data.size(), kHdImageDefaultBudget, &image, &error)) << error;
        EXPECT_EQ(image.width, 7u);
        EXPECT_EQ(image.height, 5u);
        EXPECT_EQ(image.pixels, ramp) << "lossless formats decode pixel-exact";
    }
    // Each grey sample is repeated in red, green and blue, with alpha 255 added.
    const Bytes grey = png_grey({0, 50, 100, 150, 200, 250}, 3, 2);
    ASSERT_TRUE(hd_image_decode(grey.data(), grey.size(), kHdImageDefaultBudget, &image, &error)) << error;
    EXPECT_EQ(image.pixels, (Bytes{0, 0, 0, 255, 50, 50, 50, 255, 100, 100, 100, 255,  //
                                   150, 150, 150, 255, 200, 200, 200, 255, 250, 250, 250, 255}));
    // The indices pick three-byte entries: index 1 is bytes 3 to 5 of the palette, (40, 50, 60).
    const Bytes palette = png_palette({1, 0, 2, 1}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, 2, 2);
    ASSERT_TRUE(hd_image_decode(palette.data(), palette.size(), kHdImageDefaultBudget, &image, &error)) << error;
    EXPECT_EQ(image.pixels,
              (Bytes{40, 50, 60, 255, 10, 20, 30, 255, 70, 80, 90, 255, 40, 50, 60, 255}));
    const Bytes jpeg = jpeg_rgb(8, 8);
    ASSERT_TRUE(hd_image_decode(jpeg.data(), jpeg.size(), kHdImageDefaultBudget, &image, &error)) << error;
    ASSERT_EQ(image.pixels.size(), 8u * 8 * 4);
    EXPECT_NEAR(image.pixels[0], 0x80, 2) << "a flat grey JPEG stays grey";
    EXPECT_EQ(image.pixels[3], 255);
}

TEST(HdImageDecode, BrokenPayloadsFailAndLeaveTheImageEmpty) {
    // The signature and IHDR take 33 bytes and the IDAT chunk's length and type 8 more, so a cut
    // at 60 leaves 19 bytes of compressed pixels.
    Bytes png = png_rgba(rgba_ramp(16, 16), 16, 16);
    // Cut inside the IDAT chunk: the header still reads.
    Bytes truncated(png.begin(), png.begin() + 60);
    Image image;
    // Old contents are put in first to prove that a failed decode clears the image instead of
    // leaving the previous one.
    image.pixels = {1, 2, 3};
    image.width = 9;
    std::string error;
    EXPECT_FALSE(hd_image_decode(truncated.data(), truncated.size(), kHdImageDefaultBudget, &image, &error));
    EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
    EXPECT_TRUE(image.pixels.empty());
    EXPECT_EQ(image.width, 0u);

    Bytes webp = webp_lossless(rgba_ramp(16, 16), 16, 16);
    // Half the file keeps a readable header, so the failure must be reported for the payload and
    // not for the header.
    webp.resize(webp.size() / 2);
    EXPECT_FALSE(hd_image_decode(webp.data(), webp.size(), kHdImageDefaultBudget, &image, &error));
    EXPECT_EQ(error, "malformed WebP texture image payload");

    const Bytes animated = webp_animated(4, 4);
    // The counter must not move: an animated WebP is refused without a call to the stb decoder.
    const u64 before = hd_stb_decode_calls();
    EXPECT_FALSE(hd_image_decode(animated.data(), animated.size(), kHdImageDefaultBudget, &image, &error));
    EXPECT_EQ(error, "animated WebP texture images are unsupported");
    EXPECT_EQ(hd_stb_decode_calls(), before);
}

// Damages valid images at random and checks what must hold for any input: a decoded image has
// exactly width x height x 4 bytes, and a refused one has a message and no pixels.
TEST(HdImageFuzz, MutatedImagesNeverCrash) {
    const Bytes seeds[] = {png_rgba(rgba_ramp(9, 7), 9, 7), png_grey(Bytes(12, 7), 4, 3), jpeg_rgb(8, 8),
                           webp_lossless(rgba_ramp(5, 5), 5, 5)};
    FuzzLoop loop(300, 52);
    // All choices below come from this one generator, so the same seed repeats the same mutations.
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        Bytes data = seeds[rng() % std::size(seeds)];
        const int flips = 1 + static_cast<int>(rng() % 8);
        // One to eight single-bit flips, which may hit the same bit twice and undo each other.
        // They come before the cut, because the remainder by data.size() needs data that is not
        // empty.
        for (int i = 0; i < flips; ++i) data[rng() % data.size()] ^= static_cast<u8>(1u << (rng() % 8));
        // About one in four is also cut to a random shorter length, down to zero bytes, so the
        // empty input can occur too.
        if (rng() % 4 == 0) data.resize(rng() % data.size());
        Image image;
        std::string error;
        if (hd_image_decode(data.data(), data.size(), kHdImageDefaultBudget, &image, &error)) {
            EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height * 4);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(image.pixels.empty());
        }
    }
}

}  // namespace hd_image_test
