// The PS-X EXE loader: parses and validates the game's executable (a
// 2048-byte header followed by the payload the console copies to RAM). Every
// rejection is one message text; nothing is printed here.
#pragma once

#include "kelvane/types.h"

#include <array>
#include <string>
#include <vector>

constexpr u32 EXE_HEADER_SIZE = 2048;
constexpr u32 EXE_MAX_PAYLOAD = 0x800000;

struct PsxExeImage {
    std::array<u8, EXE_HEADER_SIZE> header{};
    std::vector<u8> payload;
    u32 guard_length = 0;  // 0 when there is no valid guard record
    bool valid = false;
};

// The header fields this loader interprets.
struct PsxExeHeaderFields {
    u32 pc0;
    u32 gp0;
    u32 t_addr;
    u32 t_size;
    u32 b_addr;
    u32 b_size;
};
PsxExeHeaderFields exe_header_fields(const std::array<u8, EXE_HEADER_SIZE>& header);

PsxExeImage exe_load_file(const std::string& path, std::string& message);
PsxExeImage exe_parse_buffer(const u8* begin, const u8* end, std::string& message);
bool exe_parse_header(const std::array<u8, EXE_HEADER_SIZE>& header, std::string& message);
bool exe_check_bss(const PsxExeImage& image, std::string& message);
u32 exe_guard_length(const std::array<u8, EXE_HEADER_SIZE>& header, u32 payload_size);
// Validates a text size from the game description; may shorten the image.
bool exe_check_text_size(PsxExeImage& image, u32 text_size, std::string& message);
