/*
 * Makes the texture tests' input files in memory, so that no binary fixtures are needed. Ordinary
 * PNG, JPEG and WebP images come straight from stb_image_write and libwebp. The PNG kinds that
 * need exact control are put together chunk by chunk in a temporary file, in the order signature,
 * IHDR, data, IEND, and then read back as bytes. Most failures are reported through EXPECT checks,
 * which mark the running test as failed but let the helper go on and return.
 */
#include "hd_fixture.h"

#include "gl/png_writer.h"

#include <zlib.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace hd_fixture {

namespace {

// stb_image_write may deliver a file in several pieces, so each call adds to the end of the Bytes
// passed as context.
void append(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    const u8* p = static_cast<const u8*>(data);
    out->insert(out->end(), p, p + size);
}

// Writes chunks through the runtime's PNG chunk writer into memory.
class ChunkFile {
public:
    // The temporary file has no name to clean up and disappears when it is closed. The signature
    // goes in first because a PNG must start with it.
    ChunkFile() : file_(std::tmpfile()) {
        static const u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::fwrite(kSignature, 1, 8, file_);
    }
    ~ChunkFile() { std::fclose(file_); }
    void chunk(const char type[4], const Bytes& data) {
        png_write_chunk(file_, type, data.data(), static_cast<u32>(data.size()));
    }
    void ihdr(u32 width, u32 height, u8 colour_type) {
        // PNG stores sizes with the high byte first: 8193 becomes 0, 0, 0x20, 1. After them come
        // bit depth 8, the colour type, and zeros for compression, filter and no interlacing.
        Bytes d = {u8(width >> 24), u8(width >> 16), u8(width >> 8), u8(width),
                   u8(height >> 24), u8(height >> 16), u8(height >> 8), u8(height), 8, colour_type, 0, 0, 0};
        chunk("IHDR", d);
    }
    Bytes bytes() {
        std::fflush(file_);
        // The position after the last write is the file's length, so it must be read before
        // rewinding.
        const long size = std::ftell(file_);
        Bytes out(static_cast<size_t>(size));
        std::rewind(file_);
        EXPECT_EQ(std::fread(out.data(), 1, out.size(), file_), out.size());
        return out;
    }

private:
    std::FILE* file_;
};

// PNG wants a filter byte ahead of each row: two rows of two samples make six bytes before
// compression. samples must hold row_bytes * height bytes.
Bytes deflate_rows(const Bytes& samples, u32 row_bytes, u32 height) {
    Bytes raw;
    raw.reserve(size_t(row_bytes + 1) * height);
    for (u32 y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), samples.begin() + size_t(y) * row_bytes, samples.begin() + size_t(y + 1) * row_bytes);
    }
    // Starts as the worst-case size, which is what the buffer needs; compress2 then replaces it
    // with the real length and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED), Z_OK);
    out.resize(size);
    return out;
}

}  // namespace

// Alpha falls from 255 at pixel 0 to 0 at pixel 255, so a 16 x 16 ramp holds each alpha value
// once.
Bytes rgba_ramp(u32 width, u32 height) {
    Bytes out(size_t(width) * height * 4);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        out[i * 4 + 0] = u8(i);
        out[i * 4 + 1] = u8(i * 3);
        out[i * 4 + 2] = u8(i * 7);
        out[i * 4 + 3] = u8(255 - i);
    }
    return out;
}

Bytes png_rgba(const Bytes& rgba, u32 width, u32 height) {
    Bytes out;
    EXPECT_NE(stbi_write_png_to_func(append, &out, int(width), int(height), 4, rgba.data(), int(width * 4)), 0);
    return out;
}

Bytes jpeg_rgb(u32 width, u32 height) {
    // One flat grey, so that a lossy round trip can still be compared within a small tolerance.
    Bytes rgb(size_t(width) * height * 3, 0x80);
    Bytes out;
    EXPECT_NE(stbi_write_jpg_to_func(append, &out, int(width), int(height), 3, rgb.data(), 90), 0);
    return out;
}

Bytes png_grey(const Bytes& samples, u32 width, u32 height) {
    ChunkFile f;
    f.ihdr(width, height, 0);
    f.chunk("IDAT", deflate_rows(samples, width, height));
    f.chunk("IEND", {});
    return f.bytes();
}

Bytes png_palette(const Bytes& indices, const Bytes& rgb_palette, u32 width, u32 height) {
    ChunkFile f;
    f.ihdr(width, height, 3);
    // The palette has three bytes per entry and must come before the image data.
    f.chunk("PLTE", rgb_palette);
    f.chunk("IDAT", deflate_rows(indices, width, height));
    f.chunk("IEND", {});
    return f.bytes();
}

Bytes png_header_only(u32 width, u32 height) {
    ChunkFile f;
    f.ihdr(width, height, 6);
    f.chunk("IEND", {});
    return f.bytes();
}

Bytes webp_lossless(const Bytes& rgba, u32 width, u32 height) {
    u8* data = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(rgba.data(), int(width), int(height), int(width * 4), &data);
    Bytes out(data, data + size);
    // libwebp allocated the buffer, so its bytes are copied out before it is freed here.
    WebPFree(data);
    return out;
}

Bytes webp_animated(u32 width, u32 height) {
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(int(width), int(height), &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    int timestamp = 0;
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Has to be set before WebPPictureAlloc, which uses it to decide whether to allocate the
        // argb buffer filled below.
        picture.use_argb = 1;
        picture.width = int(width);
        picture.height = int(height);
        WebPPictureAlloc(&picture);
        // The first frame is solid red, the second solid green, both opaque.
        for (int i = 0; i < picture.width * picture.height; ++i) picture.argb[i] = frame ? 0xFF00FF00u : 0xFFFF0000u;
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A null frame ends the animation. Its timestamp, 200, gives the second frame its 100 ms.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

u32 reference_crc(const std::vector<u16>& halfwords) {
    Bytes bytes;
    // Low byte first: 0x1234 is added as 0x34, 0x12.
    for (u16 h : halfwords) bytes.insert(bytes.end(), {u8(h), u8(h >> 8)});
    return static_cast<u32>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives empty Bytes, not an error.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

ScratchDir::ScratchDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/kelvane-hd-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace hd_fixture
