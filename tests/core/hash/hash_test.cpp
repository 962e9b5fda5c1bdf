/*
 * Checks the checksum and digest routines against published values, against slower or portable
 * reference forms, and against themselves when one input is fed in pieces. Small helpers at the
 * top turn a digest into hex text, so that a failed comparison prints something readable, and make
 * repeatable input from a fixed seed. The file digest cases write real files into a temporary
 * directory and compare the result with the in-memory digest of the same bytes. No case relies on
 * another having run before it.
 */
#include "core/hash/hash.h"
#include "core/hash/sha256_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// The high nibble comes first and letters are lower case, so byte 0x5A becomes "5a"; the expected
// digests below must be spelled the same way to compare equal.
std::string hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string sha256_hex(const void* data, u64 length) {
    u8 out[SHA256_DIGEST_SIZE];
    sha256(data, length, out);
    return hex(out, sizeof out);
}

// Takes the length from the string object rather than from a terminating zero, so zero bytes
// inside the text would be hashed too.
std::string sha256_hex(const std::string& s) { return sha256_hex(s.data(), s.size()); }

// The standard fixes the output of mt19937 for a given seed, so a failing input can be reproduced
// on another machine. The cast keeps the low 8 bits of a 32-bit draw.
std::vector<u8> pseudo_random_bytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v) b = u8(rng());
    return v;
}

// Bit-at-a-time CRC-32, the definition the sliced tables must agree with.
u32 crc32_bitwise(const u8* p, size_t n) {
    // The register starts as all ones and is inverted on return. With no input the two cancel out,
    // which gives the 0 expected for an empty buffer.
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// ---- CRC-32 ---------------------------------------------------------------

TEST(Crc32, PublishedCheckValues) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    // A null pointer is acceptable when the length is 0 and must give the same result as an empty
    // string.
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    const char* fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32(fox, std::strlen(fox)), 0x414FA339u);
}

TEST(Crc32, SlicedEqualsBitwiseForEveryLengthAndAlignment) {
    const auto data = pseudo_random_bytes(300, 1);
    // Lengths go 0 to 40 one by one, then 77, 114 and on in steps of 37, which covers short tails
    // densely and longer runs sparsely. The eight offsets shift the start through the positions
    // within an 8-byte word.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n = 0; n + offset <= data.size(); n += (n < 40 ? 1 : 37))
            ASSERT_EQ(crc32(data.data() + offset, n), crc32_bitwise(data.data() + offset, n))
                << "offset " << offset << " length " << n;
}

TEST(Crc32, ChainedUpdatesEqualOneCall) {
    const auto data = pseudo_random_bytes(100, 2);
    // The update form works on the raw register: the caller supplies the all-ones start and does
    // the final inversion. That is why the result of one call can be passed straight in as the
    // start of the next.
    const u32 whole = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    // Both ends are included, so an empty first or second piece must leave the register unchanged.
    for (size_t split = 0; split <= data.size(); ++split) {
        const u32 first = crc32_update(0xFFFFFFFFu, data.data(), split);
        ASSERT_EQ(crc32_update(first, data.data() + split, data.size() - split), whole) << split;
    }
    EXPECT_EQ(whole ^ 0xFFFFFFFFu, crc32(data.data(), data.size()));
}

// ---- SHA-256 --------------------------------------------------------------

TEST(Sha256, Fips180Examples) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes fit one block, but the padding and length do not fit behind them, so a second block
    // is processed.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

TEST(Sha256, MillionA) {
    const std::string a(1000000, 'a');
    EXPECT_EQ(sha256_hex(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The same through a context fed in uneven pieces.
    Sha256Context ctx;
    sha256_init(&ctx);
    // The piece size runs 1, 4, 13, 40, 121, 364, 93 and so on, staying within 1 to 1000, so
    // updates end at varied places inside a 64-byte block. The position must advance before the
    // size changes, because it moves by the piece just fed. The last piece is cut to what is left.
    for (size_t pos = 0, piece = 1; pos < a.size(); pos += piece, piece = piece * 3 % 1000 + 1)
        sha256_update(&ctx, a.data() + pos, std::min(piece, a.size() - pos));
    u8 out[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, out);
    EXPECT_EQ(hex(out, sizeof out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding boundary: 55 bytes still fit the length in the
// last block, 56..63 need a second one.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // A block holds 64 bytes, and padding needs one marker byte plus an 8-byte length: 55 + 1 + 8
    // = 64. Lengths 119 and 120 repeat the 55 and 56 cases one block later.
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha256_hex(std::string(c.length, 'a')), c.digest) << c.length;
}

TEST(Sha256, EverySplitOfAStreamGivesTheOneShotDigest) {
    const auto data = pseudo_random_bytes(200, 3);
    const std::string expected = sha256_hex(data.data(), data.size());
    // The 200 bytes make three full blocks and 8 bytes more. Splits at 0 and 200 make one of the
    // two updates empty.
    for (size_t split = 0; split <= data.size(); ++split) {
        Sha256Context ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, data.data(), split);
        sha256_update(&ctx, data.data() + split, data.size() - split);
        u8 out[SHA256_DIGEST_SIZE];
        sha256_final(&ctx, out);
        ASSERT_EQ(hex(out, sizeof out), expected) << split;
        // The total counts message bytes and still holds that count after the final step; padding
        // is not included.
        EXPECT_EQ(ctx.total, data.size());
    }
}

// The hardware form is used exactly where the CPU has the SHA extensions (as
// the compiler's own CPU check sees it), and there it agrees with the portable
// one over many blocks and chaining states (the published vectors above run
// through the form in use).
TEST(Sha256, HardwareCompressionMatchesPortable) {
    // Three separate feature bits must be set together; a CPU with SHA but without one of the
    // others counts as having no hardware form.
    const bool cpu_has_sha = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
                             __builtin_cpu_supports("ssse3");
    ASSERT_EQ(sha256_hardware_available(), cpu_has_sha);
    if (!cpu_has_sha) return;  // the portable form is in use, and the vectors above checked it
    const auto data = pseudo_random_bytes(64 * 257, 4);
    u32 a[8], b[8];
    // Both states start equal, with eight different words from 0x01234567 up to 0x091A2B38, so
    // mixed-up state words would show.
    for (int i = 0; i < 8; ++i) a[i] = b[i] = 0x01234567u * u32(i + 1);
    // The states are not reset between rounds: the result of one run is the start of the next. A
    // mismatch therefore ends the test, since later rounds would differ as well.
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{3}, size_t{251}}) {
        sha256_blocks_hardware(a, data.data(), blocks);
        sha256_blocks_portable(b, data.data(), blocks);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << blocks;
    }
}

// ---- File digest ----------------------------------------------------------

class FileSha256 : public ::testing::Test {
protected:
    // The process id and the test name keep runs in parallel processes from writing into, or
    // removing, one another's directory.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvane_hash_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write_file(const char* name, const std::vector<u8>& bytes) {
        const std::string path = (dir_ / name).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The ASSERT macros return without a value, so they cannot be used in a function that
        // returns a string.
        EXPECT_NE(f, nullptr);
        if (!bytes.empty()) EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(FileSha256, MatchesBufferDigestAcrossChunkBoundaries) {
    constexpr size_t MiB = 0x100000;
    // Covers an empty file, a single byte, a whole number of MiB and a length with a 12345-byte
    // tail. The same file is rewritten in each round, as mode "wb" truncates it.
    for (size_t size : {size_t{0}, size_t{1}, 2 * MiB, 2 * MiB + 12345}) {
        const auto bytes = pseudo_random_bytes(size, u32(size));
        const std::string path = write_file("data.bin", bytes);
        u8 out[SHA256_DIGEST_SIZE];
        ASSERT_EQ(file_sha256(path.c_str(), out), FILE_SHA256_OK) << size;
        EXPECT_EQ(hex(out, sizeof out), sha256_hex(bytes.data(), bytes.size())) << size;
    }
}

TEST_F(FileSha256, FailuresLeaveTheOutputUntouched) {
    u8 out[SHA256_DIGEST_SIZE];
    // A known fill pattern makes a stray write visible. Both failing calls share the buffer, so
    // the loop at the end checks them together.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(file_sha256((dir_ / "missing.bin").c_str(), out), FILE_SHA256_OPEN_FAILED);
    // A folder opens but cannot be read.
    EXPECT_EQ(file_sha256(dir_.c_str(), out), FILE_SHA256_READ_FAILED);
    for (u8 b : out) ASSERT_EQ(b, 0x5A);
}

// ---- FNV-1a ---------------------------------------------------------------

TEST(Fnv1a, PublishedVectors) {
    // With no input the hash is its own start value, so this also pins down the default seed.
    EXPECT_EQ(fnv1a32("", 0), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32("a", 1), 0xE40C292Cu);
    EXPECT_EQ(fnv1a32("foobar", 6), 0xBF9CF968u);
    EXPECT_EQ(fnv1a64("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171F73967E8ull);
}

TEST(Fnv1a, SeedContinuesAHash) {
    // FNV-1a has no closing step, so the hash of "foo" is exactly the state needed to go on with
    // "bar".
    EXPECT_EQ(fnv1a32("bar", 3, fnv1a32("foo", 3)), fnv1a32("foobar", 6));
    EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3)), fnv1a64("foobar", 6));
    // With a start value other than the default, hashing one byte must equal one step from that
    // value.
    const u64 seed = 0x14650FB0739D0383ull;
    EXPECT_EQ(fnv1a64("x", 1, seed), fnv1a64_step(seed, 'x'));
}

}  // namespace
