/*
 * Turns a PS-X EXE, from a file or a buffer, into an image whose header, payload size and BSS
 * placement agree. exe_load_file bounds the file size and hands the bytes to exe_parse_buffer,
 * which checks the header, copies the payload, takes the guard length and lets exe_check_bss
 * decide the valid flag. exe_check_text_size is a separate step for an image that is already
 * loaded, and it may shorten header and payload together. No state is kept between calls; a
 * failure shows in the return value or in valid, with its reason in message.
 */
#include "core/memory/exe_loader.h"

#include "core/snapshot_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Eight characters without a terminating zero, as in kGuardTag below, so both are compared with
// memcmp over sizeof and not as C strings.
constexpr char kMagic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
constexpr char kGuardTag[8] = {'K', 'L', 'V', 'N', 'G', 'R', 'D', '1'};
constexpr u32 kGuardTagOffset = 0x7E0;
constexpr u32 kGuardLengthOffset = 0x7E8;
constexpr u32 kMinFile = EXE_HEADER_SIZE + 4;  // 2052

// KUSEG, KSEG0 or KSEG1 with physical bits 23-28 clear.
bool in_main_ram(u32 a) {
    // The top three bits select the segment: 0x80010000 gives 4 (KSEG0), 0xA0010000 gives 5
    // (KSEG1).
    const u32 segment = a >> 29;
    return (segment == 0 || segment == 4 || segment == 5) && (a & 0x1F800000u) == 0;
}

// Meaningful only for addresses in_main_ram has accepted, since whatever is neither KUSEG nor
// KSEG0 is reported as KSEG1.
const char* segment_name(u32 a) {
    if (a < 0x20000000u) return "KUSEG";
    if (a >= 0x80000000u && a < 0xA0000000u) return "KSEG0";
    return "KSEG1";
}

// Lets unique_ptr close the file on each early return of exe_load_file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

PsxExeHeaderFields exe_header_fields(const std::array<u8, EXE_HEADER_SIZE>& h) {
    // The order follows the members of PsxExeHeaderFields; the words at 0x20 and 0x24 are skipped.
    return {snap::le32(&h[0x10]), snap::le32(&h[0x14]), snap::le32(&h[0x18]),
            snap::le32(&h[0x1C]), snap::le32(&h[0x28]), snap::le32(&h[0x2C])};
}

// Stops at the first rule broken. The message is not cleared on entry and may hold a warning on
// success, so callers must go by the result and not by an empty message.
bool exe_parse_header(const std::array<u8, EXE_HEADER_SIZE>& h, std::string& message) {
    if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
        const auto* text = reinterpret_cast<const char*>(h.data());
        // The eight bytes of a wrong magic need not contain a zero, so the length is capped.
        const std::string got(text, strnlen(text, 8));
        message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'", got);
        return false;
    }
    const PsxExeHeaderFields f = exe_header_fields(h);
    const u64 end = static_cast<u64>(f.t_addr) + f.t_size;
    if (!in_main_ram(f.t_addr)) {
        message = fmt::format(
            "Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
            "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
            f.t_addr);
        return false;
    }
    if (f.t_addr % 4 != 0) {
        message = fmt::format("Misaligned load address 0x{:08X}. Must be word-aligned (a multiple of 4)", f.t_addr);
        return false;
    }
    if (f.t_size == 0) {
        message = "Invalid file size: 0 bytes";
        return false;
    }
    if (f.t_size > EXE_MAX_PAYLOAD) {
        message = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", f.t_size);
        return false;
    }
    // The size is already at most 8 MiB, so this 32-bit sum cannot wrap. Ending exactly at the
    // limit is allowed: offset 0x10000 with size 0x7F0000 gives 0x800000 and passes.
    if ((f.t_addr & 0x7FFFFFu) + f.t_size > 0x800000u) {
        message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", f.t_addr, end,
                              (f.t_addr & 0xE0000000u) | 0x800000u);
        return false;
    }
    if (!in_main_ram(f.pc0)) {
        message = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", f.pc0);
        return false;
    }
    if (f.pc0 % 4 != 0) {
        message = fmt::format("Misaligned entry point 0x{:08X}. Must be word-aligned (a multiple of 4)", f.pc0);
        return false;
    }
    // The range test below compares raw addresses, which means something only when both lie in the
    // same segment.
    if ((f.pc0 >> 29) != (f.t_addr >> 29)) {
        message = fmt::format(
            "Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; an image "
            "has one link segment",
            f.pc0, segment_name(f.pc0), f.t_addr, segment_name(f.t_addr));
        return false;
    }
    // An entry point outside the payload is only a warning here; exe_check_text_size refuses it.
    if (f.pc0 < f.t_addr || f.pc0 >= end) {
        message = fmt::format(
            "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may indicate "
            "overlay-based loading.",
            f.pc0, f.t_addr, end);
    }
    return true;
}

u32 exe_guard_length(const std::array<u8, EXE_HEADER_SIZE>& h, u32 payload_size) {
    if (std::memcmp(&h[kGuardTagOffset], kGuardTag, sizeof kGuardTag) != 0) return 0;
    const u32 length = snap::le32(&h[kGuardLengthOffset]);
    // The payload must hold the guarded length and four bytes more, so a length of 4096 needs at
    // least 4100 bytes. A record that fails counts as no record.
    const bool valid = length >= 1 && length <= 4096 && length % 4 == 0 &&
                       static_cast<u64>(payload_size) >= static_cast<u64>(length) + 4;
    return valid ? length : 0;
}

// Parses the header again, so it can be called on an image that did not come from
// exe_parse_buffer.
bool exe_check_bss(const PsxExeImage& image, std::string& message) {
    if (!exe_parse_header(image.header, message)) return false;
    const PsxExeHeaderFields f = exe_header_fields(image.header);
    if (image.payload.size() != f.t_size) {
        message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", f.t_size,
                              image.payload.size());
        return false;
    }
    if (f.b_size == 0) return true;
    // Segment bits are dropped so that a BSS and a load address given through different segments
    // still compare by physical address.
    const u32 b = f.b_addr & 0x1FFFFFFFu;
    const u32 t = f.t_addr & 0x1FFFFFFFu;
    const u64 e = static_cast<u64>(t) + f.t_size;
    if (b >= e) return true;
    const u64 b_end = static_cast<u64>(f.b_addr) + f.b_size;
    const u64 t_end = static_cast<u64>(f.t_addr) + f.t_size;
    if (b >= t) {
        // The size check above keeps b - t inside the payload. With t = 0x10000, size 0x2000 and b
        // = 0x11800, the bytes from offset 0x1800 to the end must be zero.
        const bool zero = std::all_of(image.payload.begin() + (b - t), image.payload.end(),
                                      [](u8 byte) { return byte == 0; });
        if (zero) return true;
        message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                              f.b_addr, b_end, f.t_addr, t_end);
        return false;
    }
    message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", f.b_addr,
                          b_end, f.t_addr, t_end);
    return false;
}

PsxExeImage exe_parse_buffer(const u8* begin, const u8* end, std::string& message) {
    PsxExeImage image;
    // A null or reversed range counts as empty and fails the minimum size test.
    const u64 n = begin && end > begin ? static_cast<u64>(end - begin) : 0;
    if (n < kMinFile) {
        message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", n);
        return image;
    }
    std::copy(begin, begin + EXE_HEADER_SIZE, image.header.begin());
    if (!exe_parse_header(image.header, message)) return image;
    const u32 t_size = exe_header_fields(image.header).t_size;
    // The match must be exact, so trailing bytes are refused as well as missing ones.
    if (n != EXE_HEADER_SIZE + static_cast<u64>(t_size)) {
        message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                              EXE_HEADER_SIZE + static_cast<u64>(t_size), t_size, n);
        return image;
    }
    image.payload.assign(begin + EXE_HEADER_SIZE, end);
    image.guard_length = exe_guard_length(image.header, t_size);
    // The payload and guard length are already filled in when this fails, so a caller must look at
    // valid before using them.
    image.valid = exe_check_bss(image, message);
    return image;
}

PsxExeImage exe_load_file(const std::string& path, std::string& message) {
    PsxExeImage image;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        message = fmt::format("Failed to open file: {}", path);
        return image;
    }
    std::FILE* f = file.get();
    if (std::fseek(f, 0, SEEK_END) != 0) {
        message = "Failed to read file";
        return image;
    }
    const long length = std::ftell(f);
    if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        message = "Failed to read file";
        return image;
    }
    const u64 n = static_cast<u64>(length);
    if (n < kMinFile) {
        message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", n);
        return image;
    }
    // An outsized file is judged by its header alone and never read whole.
    if (n > EXE_HEADER_SIZE + static_cast<u64>(EXE_MAX_PAYLOAD)) {
        if (std::fread(image.header.data(), 1, EXE_HEADER_SIZE, f) != EXE_HEADER_SIZE) {
            message = "Failed to read file";
            return image;
        }
        // A header that passes allows at most EXE_MAX_PAYLOAD bytes, fewer than this file holds,
        // so a size mismatch is certain below.
        if (!exe_parse_header(image.header, message)) return image;
        const u32 t_size = exe_header_fields(image.header).t_size;
        message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                              EXE_HEADER_SIZE + static_cast<u64>(t_size), t_size, n);
        return image;
    }
    std::vector<u8> bytes(n);
    if (std::fread(bytes.data(), 1, n, f) != n) {
        message = "Failed to read file";
        return image;
    }
    return exe_parse_buffer(bytes.data(), bytes.data() + n, message);
}

// Changes the image only after every check has passed, so a refused size leaves it as it was.
bool exe_check_text_size(PsxExeImage& image, u32 s, std::string& message) {
    const PsxExeHeaderFields f = exe_header_fields(image.header);
    if (s == 0) {
        message = "game.text_size must be nonzero";
        return false;
    }
    if (s % 4 != 0) {
        message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", s);
        return false;
    }
    if (static_cast<u64>(f.t_addr & 0x1FFFFFFFu) + s > 0x800000u) {
        message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", s);
        return false;
    }
    // The entry must lie in bytes that are both declared and present, hence the smaller of the two
    // sizes.
    if (f.pc0 < f.t_addr || f.pc0 >= static_cast<u64>(f.t_addr) + std::min(s, f.t_size)) {
        message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", s, f.pc0);
        return false;
    }
    if (s > f.t_size) {
        // A larger size is accepted only as the payload size rounded up to 4 KiB: 0x1234 allows
        // 0x2000 and nothing else. The image is not padded.
        const u64 reservation = (static_cast<u64>(f.t_size) + 4095) & ~u64{4095};
        if (s == reservation) return true;
        message = fmt::format(
            "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded "
            "reservation",
            s, f.t_size);
        return false;
    }
    if (s == f.t_size) return true;
    if (s % 4096 != 0) {
        message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", s);
        return false;
    }
    if (image.payload.size() != f.t_size) {
        message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                              image.payload.size(), f.t_size);
        return false;
    }
    // Stores the new size little-endian in the t_size field, so that it still equals the payload
    // size, as exe_check_bss demands; 0x12000 becomes 00 20 01 00.
    for (int i = 0; i < 4; ++i) image.header[0x1C + i] = static_cast<u8>(s >> (8 * i));
    image.payload.resize(s);
    // The guard length was checked against the full payload, so it is not carried over to the
    // shortened one.
    image.guard_length = 0;
    return true;
}
