// Reports of the resident packs: their status records, the served-read ring,
// and the digest check of guest memory ranges.
#include "mods/resident/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/clock/clock.h"
#include "core/hash/hash.h"
#include "mods/mod_view.h"
#include "mods/resident/prepare.h"
#include "shell/frame/frame.h"

namespace {

// Turns the state of the resident packs into JSON text and tests guest memory against a digest.
// Reads are recorded into one process-wide ring, which the events report walks backwards and the
// reset empties through its counter; the status report draws instead on the prepared packs' own
// records. Both reports build the whole string first and hand it to one copy step that stores it
// complete or not at all. The ring has no lock, so recording, resetting and reporting must not
// overlap across threads.
struct EventRing {
    ResidentReadEvent slots[RESIDENT_EVENT_CAPACITY];
    // Events recorded since the last reset, not slots in use: it grows past the capacity, and both
    // the next slot and the next sequence number come from it.
    u64 count = 0;
};

EventRing& ring() {
    static EventRing r;
    return r;
}

int store(const std::string& text, char* out, u32 size) {
    // The strict comparison leaves room for the NUL: a text of 10 characters needs a size of at
    // least 11.
    if (!out || text.size() >= size) return 0;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

void resident_json_quote(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text ? text : ""; *p; ++p) {
        // Through a signed char a byte such as 0xC3 would be negative, pass for a control byte and
        // be escaped; unsigned, the bytes of UTF-8 text go through as they are.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

int resident_read_event_record(const char* op, s32 file, u32 lba, u32 bytes, int served) {
    EventRing& r = ring();
    const u64 n = r.count++;
    // The mask replaces a modulo because the capacity is a power of two: event 8192 lands in slot
    // 0 and overwrites event 0.
    r.slots[n & (RESIDENT_EVENT_CAPACITY - 1)] =
        ResidentReadEvent{n, host_frame_counter(), clock_now(), op && *op ? op : "?", file, lba, bytes,
                          served ? 1u : 0u};
    return served ? 1 : 0;
}

// The slots keep their old contents, but with a count of 0 none can be reached; sequence numbers
// start again at 0.
void resident_events_reset() { ring().count = 0; }

int resident_status_json(char* out, u32 size) {
    std::string text = "[";
    for (const auto& record : resident_status_list()) {
        const ResidentPackStatus& r = *record;
        if (text.size() > 1) text += ',';
        text += "{\"title\":";
        resident_json_quote(text, r.title.c_str());
        text += ",\"format\":";
        resident_json_quote(text, r.format.c_str());
        text += ",\"state\":";
        resident_json_quote(text, r.state.c_str());
        text += ",\"error\":";
        resident_json_quote(text, r.error.c_str());
        text += ",\"path\":";
        resident_json_quote(text, r.path.c_str());
        // A record may hold no pack; its counts then read 0 while title, state and error are still
        // listed.
        const ResidentPack* p = r.pack.get();
        char tail[256];
        std::snprintf(tail, sizeof tail,
                      ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                      p ? static_cast<u32>(p->files.size()) : 0u, p ? p->modified_count : 0u,
                      p ? static_cast<u32>(p->derived.size()) : 0u, p ? static_cast<u32>(p->blobs.size()) : 0u,
                      p ? static_cast<unsigned long long>(p->data.size()) : 0ull, r.ms);
        text += tail;
    }
    text += ']';
    return store(text, out, size);
}

int resident_events_json(char* out, u32 size, u64 lowest_frame, u64 highest_frame, u32 most_entries) {
    const EventRing& r = ring();
    const u64 held = std::min<u64>(r.count, RESIDENT_EVENT_CAPACITY);
    std::vector<const ResidentReadEvent*> chosen;  // newest first
    // Walking back from the newest makes the limit drop the oldest matches. With a count of 8195,
    // the first step reads event 8194 in slot 2 and the last reads event 3 in slot 3.
    for (u64 back = 1; back <= held && chosen.size() < most_entries; ++back) {
        const ResidentReadEvent& e = r.slots[(r.count - back) & (RESIDENT_EVENT_CAPACITY - 1)];
        if (e.frame >= lowest_frame && e.frame <= highest_frame) chosen.push_back(&e);
    }
    char piece[96];
    std::snprintf(piece, sizeof piece, "{\"total\":%llu,\"capacity\":%u,\"entries\":[",
                  static_cast<unsigned long long>(r.count), RESIDENT_EVENT_CAPACITY);
    std::string text = piece;
    // Runs from the oldest chosen event to the newest, so index 0 is the last one printed and gets
    // no comma.
    for (size_t i = chosen.size(); i-- > 0;) {
        const ResidentReadEvent& e = *chosen[i];
        text += "{\"seq\":" + std::to_string(e.seq) + ",\"frame\":" + std::to_string(e.frame) +
                ",\"cycle\":" + std::to_string(e.cycle) + ",\"op\":";
        resident_json_quote(text, e.op);
        std::snprintf(piece, sizeof piece, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}%s", e.file, e.lba,
                      e.bytes, e.served, i ? "," : "");
        text += piece;
    }
    text += "]}";
    return store(text, out, size);
}

int resident_guest_ranges_match(const ResidentGuestRange* ranges, u32 count, const char* expected) {
    if (!ranges || !count || !expected) return 0;
    Sha256Context ctx;
    sha256_init(&ctx);
    u8 chunk[256];
    for (u32 i = 0; i < count; ++i) {
        const ResidentGuestRange& range = ranges[i];
        // A reversed range fails the whole check, while an empty one (first equal to end) adds no
        // bytes.
        if (range.end < range.first) return 0;
        for (u32 at = range.first; at != range.end;) {
            const u32 n = std::min<u32>(sizeof chunk, range.end - at);
            for (u32 k = 0; k < n; ++k) chunk[k] = static_cast<u8>(mod_view_read8(at + k));
            // One running digest covers all ranges, so boundaries leave no mark: [0, 4) followed
            // by [4, 8) hashes like [0, 8).
            sha256_update(&ctx, chunk, n);
            at += n;
        }
    }
    u8 digest[SHA256_DIGEST_SIZE];
    char text[SHA256_HEX_SIZE];
    sha256_final(&ctx, digest);
    sha256_to_hex(digest, text);
    return std::strcmp(text, expected) == 0 ? 1 : 0;
}
