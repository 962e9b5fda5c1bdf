// Game text translation. Translation files ("translations/*.toml" below a base
// folder) give, per language, texts recognised by the hash of their Shift JIS
// bytes, fixed-width labels and whole messages to overwrite in RAM, message
// separators, and pre-rendered glyphs to replace in VRAM. The loader builds
// the tables; the dispatch hook (textures/xlate_dispatch.h), the RAM patches
// and the VRAM upload hook apply them; xlate_diag reports them as JSON.
// Everything runs on the emulation thread under one translation mutex.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <string>
#include <vector>

// Translation files larger than this are refused by the reader.
inline constexpr size_t XLATE_FILE_MAX_BYTES = size_t{16} << 20;
// Distinct captured strings kept at most.
inline constexpr size_t XLATE_CAPTURE_MAX = 60000;
// Bytes of a captured string kept for the report.
inline constexpr u32 XLATE_CAPTURE_BYTES = 96;
// The RAM patches run on every dispatch whose count is a multiple of this.
inline constexpr u64 XLATE_PATCH_PERIOD = 512;
// Longest string scanned, and longest replacement written, in bytes.
inline constexpr u32 XLATE_SCAN_MAX = 512;
// Seed of the source hash (FNV-1a 64 over the source bytes).
inline constexpr u64 XLATE_HASH_SEED = 0x14650FB0739D0383ull;

// Terminator modes of an entry: none, as found (a zero byte unless the string
// ended with FF FF), FF FF.
inline constexpr u8 XLATE_TERM_NONE = 0;
inline constexpr u8 XLATE_TERM_FOUND = 1;
inline constexpr u8 XLATE_TERM_FFFF = 2;

struct XlateEntry {
    std::string text;  // UTF-8; empty = known but never applied
    u8 term = XLATE_TERM_FOUND;
};

struct XlateGlyphLabel {
    u32 addr = 0;
    u32 width = 0;
    std::vector<u8> src;
    std::string text;
    bool patched = false;
};

struct XlateVramPatch {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<u16> src;
    std::vector<u16> dst;
    u64 applied = 0;
};

struct XlateInplaceMessage {
    u32 addr = 0;
    std::vector<u8> src;
    std::string text;
    u8 term = XLATE_TERM_FOUND;
    bool patched = false;
};

struct XlateSeparator {
    u32 addr = 0;
    bool applied = false;
};

// One distinct string seen at dispatch while capture is on.
struct XlateCapture {
    u8 bytes[XLATE_CAPTURE_BYTES];
    u8 stored = 0;   // bytes kept
    u16 len = 0;     // full length
    u8 term = 1;     // 1 zero byte, 2 FF FF
    bool translated = false;
    u32 addr = 0, pc = 0, ra = 0;
    u32 frame = 0;   // frame number at capture
    u64 hits = 0;
};

// ---- files and loader ------------------------------------------------------

// Hexadecimal text to bytes: digit pairs from the start, up to the first pair
// that is not two hexadecimal digits; a single trailing digit is ignored.
std::vector<u8> xlate_hex_bytes(const std::string& text);
// An even, non-zero number of bytes to 16-bit words, low byte first; anything
// else gives no words.
std::vector<u16> xlate_hex_words(const std::vector<u8>& bytes);
// The source hash of a string's bytes (its terminator excluded).
u64 xlate_source_hash(const u8* bytes, size_t length);

// Start-up: the language (PSX_LANG, else the configured one when not empty),
// the folder base_dir/"translations" (when base_dir is not empty), the capture
// switch (PSX_XLATE_CAPTURE "0" or "1"), then a reload. Null counts as empty.
void xlate_load(const char* base_dir, const char* language);
// After the mods: the language PSX_LANG, else the given one; reloads when it
// changed.
void xlate_select_language(const char* language);
// Rebuilds every table from the files and prints the summary line.
void xlate_reload();
// Program-start state: no tables, no captures, language "en", capture and
// application off, counters zero, no folder.
void xlate_static_init();

// ---- application -----------------------------------------------------------

// Re-applies the patches inside a finished CPU-to-VRAM upload; the count applied.
int xlate_vram_upload_hook(int x, int y, int w, int h);
// Applies the VRAM patches inside the rectangle (every one when forced) whose
// source words VRAM holds; the number applied. The caller holds no lock.
int xlate_apply_vram_patches(int x, int y, int width, int height, int force);
// Applies the pending message separators to RAM (the guest's main RAM base).
void xlate_apply_msg_separators(u8* ram);

// Diagnostics: "stats" (also for a null command), "glyph", "reload",
// "vpatch", "todo" (untranslated captures) or anything else (every capture).
// Writes JSON into the buffer, NUL-terminated; the length written, 0 without
// a buffer, with size 0, or when not even an empty reply fits.
size_t xlate_diag(const char* command, char* buffer, size_t size);

// ---- read-back for the shell and tests ---------------------------------------

struct XlateStats {
    std::string language;
    std::string directory;
    bool apply = false;
    bool capture = false;
    size_t table_entries = 0;
    size_t glyph_labels = 0, glyph_pending = 0;
    size_t vram_patches = 0;
    size_t msg_inplace = 0, msg_pending = 0;
    size_t separators = 0, separators_pending = 0;
    size_t captured = 0;
    u64 calls = 0, hits = 0, vram_applied = 0;
    u64 reloads = 0;
};
XlateStats xlate_stats();
// The captured record of a hash, or false.
bool xlate_captured(u64 hash, XlateCapture* out);
