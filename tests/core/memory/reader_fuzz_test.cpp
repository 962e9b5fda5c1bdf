// Bounded fuzz of the readers of outside input: PS-X EXE images and the
// machine core's snapshot sections. Every verdict must be consistent and
// nothing may read or write outside its buffers (the sanitizers watch).
#include "core/cpu/context.h"
#include "core/memory/arena.h"
#include "core/memory/exe_loader.h"
#include "core/test_machine.h"
#include "fuzz_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace reader_fuzz_test {
namespace {

// Stores v lowest byte first. The caller must keep offset + 3 inside the vector, as operator[]
// does not check.
void put32(std::vector<u8>& b, u32 offset, u32 v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<u8>(v >> (8 * i));
}

u32 get32(const std::vector<u8>& b, u32 offset) {
    // The top byte is cast before its shift: a u8 is promoted to int, and a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<u32>(b[offset + 3]) << 24;
}

TEST(ReaderFuzz, ExeParseVerdictsStayConsistent) {
    FuzzLoop loop(20000, 1234);
    std::mt19937 rng(loop.seed());
    const u32 interesting[] = {0,           4,           0x800,       0x1000,      0x7FF000,   0x800000,
                               0x800004,    0x80010000u, 0x807FFFFCu, 0xA0000000u, 0x1F800000u, 0xFFFFFFFFu,
                               0x00010000u, 0x20000000u, 0x80000000u, 0xBFC00000u};
    while (loop.next()) {
        const u32 payload = rng() % 64;
        std::vector<u8> b(EXE_HEADER_SIZE + payload, 0);
        std::memcpy(b.data(), "PS-X EXE", 8);
        // One image in eight gets a damaged magic. The XOR operand lies in 1..255, never 0, so the
        // chosen byte really changes.
        if (rng() % 8 == 0) b[rng() % 8] ^= static_cast<u8>(1 + rng() % 255);
        for (u32 field : {0x10u, 0x18u, 0x1Cu, 0x28u, 0x2Cu, 0x7E8u}) {
            const u32 choice = rng() % 4;
            // A quarter of the values are fully random, a quarter come from the list, and half
            // fall in 0x80010000..0x8001003F, where only one in four is a multiple of 4.
            const u32 v = choice == 0 ? rng() : choice == 1 ? interesting[rng() % std::size(interesting)]
                                                            : 0x80010000u + (rng() % 0x40);
            put32(b, field, v);
        }
        // Comes after the field loop, which also writes 0x1C. A random size would almost never
        // match the payload, so half the rounds use payload - 1, payload or payload + 1; an empty
        // payload minus 1 wraps to 0xFFFFFFFF.
        if (rng() % 2) put32(b, 0x1C, payload + (rng() % 3) - 1);
        if (rng() % 4 == 0) std::memcpy(&b[0x7E0], "KLVNGRD1", 8);
        for (u32 i = 0; i < payload; ++i) b[EXE_HEADER_SIZE + i] = static_cast<u8>(rng() % 3 ? 0 : rng());

        std::string msg;
        PsxExeImage img = exe_parse_buffer(b.data(), b.data() + b.size(), msg);
        if (!img.valid) {
            EXPECT_FALSE(msg.empty());
            continue;
        }
        const PsxExeHeaderFields f = exe_header_fields(img.header);
        ASSERT_EQ(img.payload.size(), f.t_size);
        ASSERT_EQ(f.pc0 % 4, 0u);
        ASSERT_EQ(f.t_addr % 4, 0u);
        ASSERT_LE(img.guard_length, 4096u);
        // The guarded bytes plus four more must fit in the payload, so 63 bytes allow a guard of
        // at most 59. The limit of 4096 checked before keeps the sum from wrapping.
        ASSERT_TRUE(img.guard_length == 0 || img.guard_length + 4 <= f.t_size);
        ASSERT_EQ(f.t_size, get32(b, 0x1C));
        const u32 text = (rng() % 2) ? f.t_size & ~3u : (rng() % 4) * 0x1000;
        if (exe_check_text_size(img, text, msg)) ASSERT_LE(img.payload.size(), std::max(text, f.t_size));
    }
}

// Whole EXE files cut or extended on disk: the file loads exactly when it is
// 2048 + t_size bytes long, and the loaded payload is the file's tail.
TEST(ReaderFuzz, ExeFilesCutOrExtended) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kelvane_exe_fuzz_" + std::to_string(::getpid()) + ".exe");
    FuzzLoop loop(200, 5150);
    std::mt19937 rng(loop.seed());
    while (loop.next()) {
        const u32 t_size = 4 * (1 + rng() % 512);
        std::vector<u8> b(EXE_HEADER_SIZE + t_size);
        // The random fill has to come first; the magic and the fields below are then laid over it,
        // so that only the length can decide the verdict.
        for (u8& x : b) x = static_cast<u8>(rng());
        std::memcpy(b.data(), "PS-X EXE", 8);
        put32(b, 0x10, 0x80010000u);
        put32(b, 0x18, 0x80010000u);
        put32(b, 0x1C, t_size);
        put32(b, 0x2C, 0);
        switch (rng() % 4) {
        case 0: b.resize(rng() % b.size()); break;                       // cut anywhere
        case 1: b.resize(b.size() + 1 + rng() % 4096, 0); break;         // bytes appended
        // Gives 2050 to 2053 bytes. Only 2052 with a t_size of 4 is still a whole file.
        case 2: b.resize(EXE_HEADER_SIZE + 2 + rng() % 4); break;        // around the minimum
        default: break;                                                  // whole
        }
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        std::string msg;
        const PsxExeImage img = exe_load_file(path.string(), msg);
        ASSERT_EQ(img.valid, b.size() == EXE_HEADER_SIZE + t_size) << b.size() << " bytes: " << msg;
        if (img.valid)
            ASSERT_TRUE(std::equal(img.payload.begin(), img.payload.end(), b.begin() + EXE_HEADER_SIZE));
        else
            ASSERT_FALSE(msg.empty());
    }
    std::filesystem::remove(path);
}

TEST(ReaderFuzz, SnapshotSectionsRejectOrApplyWhole) {
    reset_machine();
    FuzzLoop loop(5000, 99);
    std::mt19937 rng(loop.seed());
    TestCpu cpu;
    // These two allocations fix the sizes a snapshot must name to be accepted: 64 and 32 bytes.
    ASSERT_NE(mem_arena_alloc_high(64, 0), 0u);
    ASSERT_NE(mem_arena_alloc_ext(32, 0), 0u);
    while (loop.next()) {
        std::vector<u8> bytes(rng() % 130);
        for (u8& x : bytes) x = static_cast<u8>(rng());
        // Random bytes would hardly ever form a valid header, so one is forged. With 130 possible
        // lengths, about one round in 520 has the right 112 bytes and the right sizes.
        if (bytes.size() >= 16 && rng() % 2) {
            put32(bytes, 0, 1);
            put32(bytes, 4, MEM_EXT_ARENA_SIZE);
            put32(bytes, 8, rng() % 2 ? 64 : static_cast<u32>(rng()));
            put32(bytes, 12, 32);
        }
        const u32 size = static_cast<u32>(bytes.size());
        const int arena_ok = mem_arena_load(bytes.data(), size);
        // The size is compared first, so get32 never indexes a buffer shorter than 112 bytes.
        EXPECT_EQ(arena_ok, size == 16 + 64 + 32 && get32(bytes, 8) == 64 ? 1 : 0);
        const bool timing_ok = cpu_timing_load(&cpu.ctx, bytes.data(), size);
        if (timing_ok) {
            ASSERT_LE(cpu.ctx.load_pending_reg, CPU_NO_REG);
            ASSERT_LE(cpu.ctx.load_absorb_index, CPU_NO_REG);
        }
        EXPECT_FALSE(cpu_load_state(&cpu.ctx, bytes.data(), size)) << "never 524 bytes here";
    }
    reset_machine();
}

}  // namespace
}  // namespace reader_fuzz_test
