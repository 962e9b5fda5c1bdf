// The translation's diagnostics command: its state, the label and VRAM patch
// lists and the captured strings as JSON. A list keeps only records that fit
// whole, so a small buffer gives a shorter list, never broken JSON.
#include "textures/xlate_state.h"
#include "textures/xlate_dispatch.h"

#include "diag/json_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Answers one text command by building a JSON reply in memory and copying it into the caller's
// buffer. xlate_diag takes the state mutex once and holds it until the reply is copied, so the
// helpers read XlateState without locking. Reply carries the size budget: lists spend it record by
// record through write_list, while the fixed replies are checked whole. Two commands change state
// as well as report it: "reload" rebuilds the tables and "vpatch" re-applies the VRAM patches when
// application is on.
std::string hex32(u32 v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A reply of at most `size - 1` characters.
class Reply {
public:
    explicit Reply(size_t size) : size_(size) {}
    // The strict comparison keeps one byte for the NUL: with size 10 and 4 characters held, 5 more
    // fit and 6 do not.
    bool fits(size_t more) const { return text_.size() + more < size_; }
    // Counts the NUL's byte too, so it is one more than the characters that can still be added. It
    // cannot wrap as long as every append is first checked with fits.
    size_t remaining() const { return size_ - text_.size(); }
    std::string& text() { return text_; }

private:
    size_t size_;
    std::string text_;
};

// Writes head, then each record (comma-separated) while the list's own stop
// rule allows and the record fits with the tail, then tail.
template <typename Each>
bool write_list(Reply& reply, std::string_view head, std::string_view tail, size_t stop_below, Each each) {
    // Head and tail are checked together before anything is written, so false means that not even
    // an empty list fits.
    if (!reply.fits(head.size() + tail.size())) return false;
    reply.text() += head;
    bool first = true;
    // Returning false tells the caller's loop to end. Later, shorter records are not tried, so the
    // list is cut at one point and has no gaps.
    each([&](const std::string& record) {
        // This can stop a list although the next record would fit. With size 300 and a limit of
        // 256, "[" leaves 299 and a 60-character record leaves 239, so the second record is
        // refused.
        if (reply.remaining() < stop_below) return false;
        const size_t more = record.size() + (first ? 0 : 1);
        // Keeping the tail's room free here is what lets the closing brackets be appended below
        // without a check.
        if (!reply.fits(more + tail.size())) return false;
        if (!first) reply.text() += ',';
        reply.text() += record;
        first = false;
        return true;
    });
    reply.text() += tail;
    return true;
}

std::string stats_json(const XlateState& st) {
    // The patched counts are summed from the records' own flags, while the pending values are the
    // stored counters.
    size_t glyph_patched = 0, msg_patched = 0;
    for (const auto& l : st.labels) glyph_patched += l.patched;
    for (const auto& m : st.messages) msg_patched += m.patched;
    JsonWriter w;
    w.begin_object()
        .key("lang").value(std::string_view(st.language))
        .key("apply").value(xlate_hook_flags.apply)
        .key("capture").value(xlate_hook_flags.capture)
        .key("table_entries").value(st.table.size())
        .key("distinct_captured").value(st.captures.size())
        .key("calls").value(static_cast<unsigned long long>(st.calls))
        .key("hits").value(static_cast<unsigned long long>(st.hits))
        .key("glyph_labels").value(st.labels.size())
        .key("glyph_patched").value(glyph_patched)
        .key("glyph_pending").value(st.labels_pending)
        .key("vram_patches").value(st.patches.size())
        .key("vram_applied").value(static_cast<unsigned long long>(st.vram_applied))
        .key("msg_inplace").value(st.messages.size())
        .key("msg_inplace_patched").value(msg_patched)
        .key("msg_inplace_pending").value(st.messages_pending)
        .end_object();
    return w.take();
}

// The text goes out under the key "en" whatever the language, as the loader has already chosen it.
bool glyph_list(const XlateState& st, Reply& reply) {
    return write_list(reply, "[", "]", 256, [&](auto&& add) {
        for (const XlateGlyphLabel& l : st.labels) {
            JsonWriter w;
            w.begin_object()
                .key("addr").value(hex32(l.addr))
                .key("width").value(l.width)
                .key("patched").value(l.patched)
                .key("en").value(std::string_view(l.text))
                .end_object();
            if (!add(w.str())) return;
        }
    });
}

bool vpatch_list(XlateState& st, Reply& reply) {
    // The _locked form is needed because xlate_diag already holds the mutex. The patches are
    // applied before the reply is sized, so that work stands even if the list is then refused.
    const int now = xlate_hook_flags.apply ? xlate_apply_vram_patches_locked(st, 0, 0, 0, 0, true) : 0;
    const std::string head = "{\"applied_now\":" + std::to_string(now) + ",\"patches\":[";
    return write_list(reply, head, "]}", 160, [&](auto&& add) {
        for (const XlateVramPatch& p : st.patches) {
            JsonWriter w;
            w.begin_object()
                .key("x").value(p.x).key("y").value(p.y).key("w").value(p.w).key("h").value(p.h)
                .key("applied").value(static_cast<unsigned long long>(p.applied))
                .end_object();
            if (!add(w.str())) return;
        }
    });
}

bool capture_list(const XlateState& st, Reply& reply, bool untranslated_only) {
    return write_list(reply, "[", "]", 512, [&](auto&& add) {
        for (const auto& [hash, c] : st.captures) {
            // Skipped before formatting, so translated strings use up none of the reply's room.
            if (untranslated_only && c.translated) continue;
            char hash_text[17];
            std::snprintf(hash_text, sizeof hash_text, "%016" PRIx64, hash);
            std::string bytes;
            static constexpr char kDigits[] = "0123456789abcdef";
            // Only the kept bytes are printed: a 200-byte string reports len 200 but gives 96
            // bytes, or 192 digits.
            for (u32 i = 0; i < c.stored; ++i) {
                bytes += kDigits[c.bytes[i] >> 4];
                bytes += kDigits[c.bytes[i] & 15];
            }
            JsonWriter w;
            w.begin_object()
                .key("hash").value(std::string_view(hash_text))
                .key("addr").value(hex32(c.addr))
                .key("pc").value(hex32(c.pc))
                .key("ra").value(hex32(c.ra))
                .key("len").value(static_cast<unsigned>(c.len))
                .key("count").value(static_cast<unsigned long long>(c.hits))
                .key("term").value(c.term == 2 ? "ffff" : "nul")
                .key("xl").value(c.translated)
                .key("hex").value(bytes)
                .end_object();
            if (!add(w.str())) return;
        }
    });
}

}  // namespace

size_t xlate_diag(const char* command, char* buffer, size_t size) {
    // A size of 1 passes, but leaves room only for the NUL, so the reply is an empty string.
    if (!buffer || size < 1) return 0;
    XlateState& st = xlate_state();
    std::lock_guard lock(st.mutex);
    // Only null means "stats"; an empty string falls through to the last branch and lists every
    // capture.
    const std::string_view cmd = command ? command : "stats";
    Reply reply(size);
    bool ok = true;
    if (cmd == "stats") {
        const std::string s = stats_json(st);
        ok = reply.fits(s.size());
        if (ok) reply.text() = s;
    } else if (cmd == "glyph") {
        ok = glyph_list(st, reply);
    } else if (cmd == "reload") {
        // The tables are rebuilt before the reply is sized, so a return of 0 does not mean that
        // the reload was skipped.
        xlate_reload_locked(st);
        const std::string s = "{\"reloaded\":true,\"entries\":" + std::to_string(st.table.size()) + "}";
        ok = reply.fits(s.size());
        if (ok) reply.text() = s;
    } else if (cmd == "vpatch") {
        ok = vpatch_list(st, reply);
    } else {
        ok = capture_list(st, reply, cmd == "todo");
    }
    if (!ok) reply.text().clear();
    std::memcpy(buffer, reply.text().data(), reply.text().size());
    // Each accepted reply is at most size - 1 characters long, which keeps this write inside the
    // buffer.
    buffer[reply.text().size()] = '\0';
    return reply.text().size();
}
