// The translation's state, shared by its loader, dispatch hook, patches and
// diagnostics. Only the textures/xlate*.cpp files include this.
#pragma once

#include "textures/xlate.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The recent scratch ring: a register pointing into one of these ranges is
// the hook's own output.
inline constexpr u32 XLATE_RECENT_SLOTS = 32;
inline constexpr u32 XLATE_RECENT_SPAN = 516;

struct XlateState {
    std::mutex mutex;
    // Tables of the current load.
    std::unordered_map<u64, XlateEntry> table;
    std::vector<XlateGlyphLabel> labels;
    std::vector<XlateVramPatch> patches;
    std::vector<XlateInplaceMessage> messages;
    std::vector<XlateSeparator> separators;
    int labels_pending = 0;
    int messages_pending = 0;
    int separators_pending = 0;
    // Kept across loads.
    std::unordered_map<u64, XlateCapture> captures;
    // Settings.
    std::string language = "en";
    std::string directory;  // empty: no base folder given
    // Counters.
    u64 calls = 0;
    u64 hits = 0;
    u64 vram_applied = 0;
    u64 reloads = 0;
    u32 recent[XLATE_RECENT_SLOTS] = {};
    u32 recent_next = 0;
};

XlateState& xlate_state();

// Guest RAM: the 8 MiB window of any segment. The bytes of [addr, addr+len)
// when the range lies inside it, else null.
u8* xlate_ram_span(u32 addr, u32 len);

// UTF-8 to code points: 1- to 3-byte sequences; a bad or cut sequence counts
// as one space and consumes one byte.
std::vector<u32> xlate_utf8_code_points(const std::string& text);
// The Shift JIS full-width code of a character (0x8140 for anything unlisted).
u16 xlate_ascii_to_fullwidth(u32 code_point);

// The RAM patches of one pass (labels, messages, separators), mutex held.
void xlate_patch_ram_locked(XlateState& st);
// The VRAM patches, mutex held.
int xlate_apply_vram_patches_locked(XlateState& st, int x, int y, int width, int height, bool force);
// The reload, mutex held.
void xlate_reload_locked(XlateState& st);
