// The RAM patches (fixed-width labels, whole messages, message separators)
// and the VRAM glyph patches.
#include "textures/xlate_state.h"
#include "textures/xlate_dispatch.h"

#include "core/memory/code_validity.h"
#include "core/memory/bus.h"
#include "gpu/renderer.h"

#include <cstring>

namespace {

// Writes bytes to RAM at a guest address already checked by xlate_ram_span,
// and to the reference text image, so the patch is not taken for modified code.
void write_ram(u32 addr, u8* dst, const u8* bytes, u32 length, u32 image_length) {
    // Runs first because the next call passes dst itself, which must already hold the new bytes.
    std::memcpy(dst, bytes, length);
    mem_patch_text_image(addr & 0x1FFFFFFFu, dst, image_length);
}

// The caller must have checked that the whole length of bytes lies in RAM at ram; no bounds are
// tested here.
bool holds(const u8* ram, const std::vector<u8>& bytes) {
    return std::memcmp(ram, bytes.data(), bytes.size()) == 0;
}

// A character with no listed code arrives as 0x8140 and goes out as 0x40, 0x81.
void put_fullwidth_le(std::vector<u8>& out, u32 cp) {
    const u16 code = xlate_ascii_to_fullwidth(cp);
    out.push_back(static_cast<u8>(code));
    out.push_back(static_cast<u8>(code >> 8));
}

// A label's text in full-width codes, low byte first, padded with full-width
// spaces to the width rounded down to even.
std::vector<u8> encode_label(const XlateGlyphLabel& label) {
    // A width of 7 becomes 6, room for three codes.
    const u32 even = label.width & ~1u;
    std::vector<u8> out;
    for (u32 cp : xlate_utf8_code_points(label.text)) {
        // Text that is too long is cut between codes, so half a code is never written.
        if (out.size() + 2 > even) break;
        put_fullwidth_le(out, cp);
    }
    // Padding covers what remains of the old label when the new text is shorter. The byte pair is
    // 0x8140, low byte first.
    while (out.size() + 2 <= even) {
        out.push_back(0x40);
        out.push_back(0x81);
    }
    return out;
}

// A label is written only while its source bytes are in RAM. Until then it counts as pending and
// later passes try it again; once patched it is skipped.
void patch_labels(XlateState& st) {
    int pending = 0;
    for (XlateGlyphLabel& label : st.labels) {
        if (label.patched) continue;
        u8* ram = label.text.empty() || label.width == 0 ? nullptr : xlate_ram_span(label.addr, label.width);
        if (!ram || !holds(ram, label.src)) {
            ++pending;
            continue;
        }
        const std::vector<u8> bytes = encode_label(label);
        // A width of 1 leaves no room for a code: nothing is written, yet the label is still
        // marked patched so it is not retried.
        if (!bytes.empty()) write_ram(label.addr, ram, bytes.data(), static_cast<u32>(bytes.size()),
                                      static_cast<u32>(bytes.size()));
        label.patched = true;
    }
    st.labels_pending = pending;
}

// A message's text: control characters as the game's codes, the rest as
// full-width codes low byte first.
std::vector<u8> encode_message(const std::string& text) {
    // Each code point yields exactly two bytes, control characters included, so the result has
    // even length. patch_messages relies on this when it trims by two.
    std::vector<u8> out;
    for (u32 cp : xlate_utf8_code_points(text)) {
        if (cp == 0x0D) out.insert(out.end(), {0x10, 0xFC});
        else if (cp == 0x0C) out.insert(out.end(), {0x30, 0xFC});
        else if (cp == 0x0A) out.insert(out.end(), {0xFE, 0xFF});
        else put_fullwidth_le(out, cp);
    }
    return out;
}

void patch_messages(XlateState& st) {
    int pending = 0;
    for (XlateInplaceMessage& m : st.messages) {
        if (m.patched) continue;
        const u32 src_len = static_cast<u32>(m.src.size());
        // The message and the two bytes after it (the terminator's room).
        u8* ram = m.text.empty() || m.src.empty() ? nullptr : xlate_ram_span(m.addr, src_len + 2);
        if (!ram || !holds(ram, m.src)) {
            ++pending;
            continue;
        }
        std::vector<u8> bytes = encode_message(m.text);
        while (bytes.size() > src_len) bytes.resize(bytes.size() >= 2 ? bytes.size() - 2 : 0);
        if (!bytes.empty()) {
            // Padding places the terminator at the end of the old text. With XLATE_TERM_NONE a
            // shorter text is left unpadded, and the old bytes after it stay.
            if (m.term != XLATE_TERM_NONE)
                while (bytes.size() + 2 <= src_len) bytes.insert(bytes.end(), {0x40, 0x81});
            // Taken before the terminator is added. The image update then covers two more bytes,
            // read back from RAM, so it holds whatever the terminator step left there. Since
            // length is at most src_len, this stays inside the checked span.
            const u32 length = static_cast<u32>(bytes.size());
            if (m.term == XLATE_TERM_FOUND) bytes.push_back(0x00);
            else if (m.term == XLATE_TERM_FFFF) bytes.insert(bytes.end(), {0xFF, 0xFF});
            std::memcpy(ram, bytes.data(), bytes.size());
            mem_patch_text_image(m.addr & 0x1FFFFFFFu, ram, length + 2);
        }
        m.patched = true;
    }
    st.messages_pending = pending;
}

// The span call serves only as a range check here; the write goes through the base that the caller
// passed in.
void apply_separators(XlateState& st, u8* base) {
    int pending = 0;
    for (XlateSeparator& sep : st.separators) {
        if (sep.applied) continue;
        u8* ram = xlate_ram_span(sep.addr, 2) ? base + (sep.addr & 0x1FFFFFFFu) : nullptr;
        // Only a full-width space (0x8140, low byte first) is replaced. Anything else means the
        // text is not there yet, and the separator stays pending.
        if (!ram || ram[0] != 0x40 || ram[1] != 0x81) {
            ++pending;
            continue;
        }
        static constexpr u8 kSeparator[2] = {0xFF, 0xFF};
        write_ram(sep.addr, ram, kSeparator, 2, 2);
        sep.applied = true;
    }
    st.separators_pending = pending;
}

// The source pixels are stored row by row, so column 2 of row 1 in a patch 4 wide is src[6].
bool vram_holds(const XlateVramPatch& p) {
    for (int row = 0; row < p.h; ++row)
        for (int col = 0; col < p.w; ++col)
            if (backend_vram_read(p.x + col, p.y + row) != p.src[static_cast<size_t>(row * p.w + col)]) return false;
    return true;
}

}  // namespace

// A kind with nothing pending costs one comparison. A list whose count is 0 is not looked at, so
// the counts must be set when the lists are filled.
void xlate_patch_ram_locked(XlateState& st) {
    if (st.labels_pending > 0) patch_labels(st);
    if (st.messages_pending > 0) patch_messages(st);
    if (st.separators_pending > 0) apply_separators(st, mem_ram_base());
}

// Takes the mutex itself, so a caller must not already hold it. Unlike the locked pass, it scans
// the list whatever the pending count says.
void xlate_apply_msg_separators(u8* ram) {
    if (!ram) return;
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    apply_separators(st, ram);
}

int xlate_apply_vram_patches_locked(XlateState& st, int x, int y, int width, int height, bool force) {
    int applied = 0;
    for (XlateVramPatch& p : st.patches) {
        // The patch must lie wholly inside the rectangle: with x 640 and width 64, a patch 4 wide
        // fits at 700 but not at 701.
        const bool inside = x <= p.x && y <= p.y && p.x + p.w <= x + width && p.y + p.h <= y + height;
        if (!force && !inside) continue;
        // Checked even with force. Patches carry no done flag, because a new upload can bring the
        // source pixels back, and the patch must then be applied again.
        if (!vram_holds(p)) continue;
        for (int row = 0; row < p.h; ++row)
            for (int col = 0; col < p.w; ++col)
                backend_poke(p.x + col, p.y + row, p.dst[static_cast<size_t>(row * p.w + col)]);
        ++p.applied;
        ++st.vram_applied;
        ++applied;
    }
    return applied;
}

int xlate_apply_vram_patches(int x, int y, int width, int height, int force) {
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    return xlate_apply_vram_patches_locked(st, x, y, width, height, force != 0);
}

int xlate_vram_upload_hook(int x, int y, int w, int h) {
    // Tested before locking, so uploads do not touch the mutex while patching is off.
    if (!xlate_hook_flags.apply) return 0;
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    if (st.patches.empty()) return 0;
    return xlate_apply_vram_patches_locked(st, x, y, w, h, false);
}
