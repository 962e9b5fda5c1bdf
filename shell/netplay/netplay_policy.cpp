// The netplay facade's session policy functions: start-error texts, the BIOS
// agreement between peers, seat assignment and small decisions. Pure; they
// work without the netplay library (see netplay.h).
#include "shell/netplay/netplay.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns codes, addresses, BIOS records and seat lists into texts or decisions, with no state kept
// between calls. Text results go into the caller's buffer, cut to its size, and a null buffer or a
// size of 0 is tolerated. BIOS handling takes two steps: netplay_bios_agreement fills a verdict,
// and netplay_bios_disagreement_text explains it from the same records, since the verdict refers
// to them by index. Seat assignment checks everything itself and reports the first problem it
// meets.
constexpr size_t kMaxHost = 63;
// A longer system text is dropped whole, not cut.
constexpr size_t kMaxSystemText = 80;

// Host and port of a "host:port" text split at its last ':'; both empty
// without a ':' or with a longer host. An empty host is every address.
void split_bind_address(const char* bind, std::string* host, std::string* port) {
    host->clear();
    port->clear();
    // The last colon is used, so a host that contains colons stays whole: "[::1]:7777" splits into
    // "[::1]" and "7777".
    const char* colon = bind ? std::strrchr(bind, ':') : nullptr;
    if (!colon || static_cast<size_t>(colon - bind) > kMaxHost) return;
    host->assign(bind, colon);
    port->assign(colon + 1);
    if (host->empty()) *host = "0.0.0.0";
}

// Tabs, line breaks and any byte of a multi-byte UTF-8 character make this false, so such system
// texts are left out of the one-line message. The pointer must not be null.
bool printable_ascii(const char* text) {
    for (const char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) return false;
    return true;
}

// "(system error N: text)" with a short printable text, else "(system error N)".
std::string system_part(int system_error, const char* system_text) {
    // Large enough for the longest case: 80 characters of text plus the fixed words and an
    // 11-character number come to 108.
    char part[128];
    if (system_text && *system_text && std::strlen(system_text) <= kMaxSystemText && printable_ascii(system_text))
        std::snprintf(part, sizeof part, "(system error %d: %s)", system_error, system_text);
    else
        std::snprintf(part, sizeof part, "(system error %d)", system_error);
    return part;
}

// An identity of 0 counts as no identity, even with a dump present.
bool usable(const NetplayBiosRecord& r) { return r.present && r.has_dump && r.identity != 0; }

}  // namespace

// Platforms number the same failure differently, so several numbers share a kind. The result does
// not depend on the platform of the build, and 0 means no special sentence applies.
int netplay_socket_error_kind(int system_error) {
    switch (system_error) {
    case 48:
    case 98:
    case 10048:
        return 1;  // address in use
    case 13:
    case 10013:
        return 2;  // access denied
    case 49:
    case 99:
    case 10049:
        return 3;  // address not available
    default:
        return 0;
    }
}

void netplay_start_error_text(int code, int library_present, const char* bind_address, const char* peer_address,
                              int stage, int system_error, const char* system_text, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    const char* bind = bind_address ? bind_address : "";
    const char* peer = peer_address ? peer_address : "";
    std::string host, port;
    split_bind_address(bind, &host, &port);
    const std::string sys = system_part(system_error, system_text);
    // A missing library comes before any code. Otherwise only code -3 looks at the stage, -4 has
    // one sentence, and the rest show their number.
    if (!library_present) {
        std::snprintf(buffer, size, "This build has no netplay: it was built without the netplay library.");
    } else if (code == -3) {
        switch (stage) {
        case 1:
            if (netplay_socket_error_kind(system_error) == 2)
                std::snprintf(buffer, size,
                              "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system "
                              "does not allow this port. Choose another port and start again.",
                              port.c_str(), host.c_str(), system_error);
            else if (netplay_socket_error_kind(system_error) == 1)
                std::snprintf(buffer, size,
                              "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                              "operating system holds that port. Choose another port and start again.",
                              port.c_str(), host.c_str(), system_error);
            else if (netplay_socket_error_kind(system_error) == 3)
                std::snprintf(buffer, size,
                              "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                              "computer's addresses. Check the listen address and start again.",
                              host.c_str(), system_error);
            else
                std::snprintf(buffer, size, "Netplay could not open UDP port %.5s on %.15s %s.", port.c_str(),
                              host.c_str(), sys.c_str());
            break;
        case 2:
            std::snprintf(buffer, size,
                          "Netplay could not start: \"%.60s\" is not an address and a port to listen on.", bind);
            break;
        case 3:
            std::snprintf(buffer, size, "Netplay could not open a network socket %s.", sys.c_str());
            break;
        case 4:
            std::snprintf(buffer, size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                          peer);
            break;
        default:
            std::snprintf(buffer, size, "Netplay could not start its connection on %.60s.", bind);
            break;
        }
    } else if (code == -4) {
        std::snprintf(buffer, size, "Netplay could not start the online connection.");
    } else {
        std::snprintf(buffer, size, "Netplay could not start (code %d).", code);
    }
}

// The verdict starts as OpenBIOS with both seats at -1, which is also the answer for no records.
// Equal usable dumps normally give agreement on that identity. Otherwise the players fall back to
// OpenBIOS if every present record has it, and conflict if one does not.
void netplay_bios_agreement(NetplayBiosVerdict* verdict, const NetplayBiosRecord* records, int count) {
    if (!verdict) return;
    *verdict = NetplayBiosVerdict{NETPLAY_BIOS_OPENBIOS, 0, -1, -1};
    if (!records || count <= 0) return;
    bool all_open = true, any_a = false, b_without_a = false, ended = false;
    int reference = -1;
    // The flags need every record, while the identity comparison stops at the first problem. That
    // is why `ended` skips the rest of the body instead of leaving the loop.
    for (int i = 0; i < count; ++i) {
        const NetplayBiosRecord& r = records[i];
        if (r.present) {
            all_open = all_open && r.has_openbios;
            any_a = any_a || r.flag_a;
            b_without_a = b_without_a || (r.flag_b && !r.flag_a && r.has_dump);
        }
        if (ended) continue;
        if (!usable(r)) {
            ended = true;
            // An unusable record is named alone: `second` stays -1, which later selects the
            // sentence about a missing dump.
            verdict->first = i;
        } else if (reference < 0) {
            // The first usable record is what the later ones are compared with. Identities X, X, Y
            // end with first 0 and second 2.
            reference = i;
        } else if (r.identity != records[reference].identity) {
            ended = true;
            verdict->first = reference;
            verdict->second = i;
        }
    }
    // Reaching here with `ended` false means all records are usable and equal. As count is above
    // 0, `reference` is a valid index.
    if (!ended) {
        // Even with equal dumps the OpenBIOS verdict stands when every record has OpenBIOS, at
        // least one has flag_a, and none has flag_b without flag_a.
        if (b_without_a || !any_a || !all_open) {
            verdict->verdict = NETPLAY_BIOS_AGREED;
            verdict->identity = records[reference].identity;
        }
        verdict->first = verdict->second = -1;
    } else if (!all_open) {
        verdict->verdict = NETPLAY_BIOS_CONFLICT;
    } else {
        // Everyone can fall back to OpenBIOS, so the differing seats are cleared and no one is
        // named.
        verdict->first = verdict->second = -1;
    }
}

void netplay_bios_disagreement_text(const NetplayBiosVerdict* verdict, const NetplayBiosRecord* records, int count,
                                    char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    // Cleared first, so every verdict other than a conflict gives an empty text.
    buffer[0] = '\0';
    if (!verdict || verdict->verdict != NETPLAY_BIOS_CONFLICT) return;
    // Rejects the -1 of an unnamed seat, null records and a count that does not cover the seat,
    // before the records are indexed.
    const auto inside = [&](int seat) { return records && seat >= 0 && seat < count; };
    if (inside(verdict->first) && inside(verdict->second)) {
        char a[32], b[32];
        netplay_bios_name(records[verdict->first].identity, a, sizeof a);
        netplay_bios_name(records[verdict->second].identity, b, sizeof b);
        std::snprintf(buffer, size,
                      "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same "
                      "BIOS dump.",
                      a, b);
    } else {
        std::snprintf(buffer, size,
                      "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                      "OpenBIOS.");
    }
}

void netplay_bios_name(u32 identity, char* buffer, size_t size) {
    static constexpr struct {
        u32 identity;
        const char* name;
    } kKnown[] = {
        {0x37157331u, "SCPH-1001"},
        {0x8D8CB7E4u, "SCPH-5501"},
        {0xD786F0B9u, "SCPH-5552"},
        {0xFF3EEB8Cu, "SCPH-5500"},
    };
    if (!buffer || size == 0) return;
    for (const auto& k : kKnown) {
        if (k.identity == identity) {
            std::snprintf(buffer, size, "%s", k.name);
            return;
        }
    }
    // An unlisted identity is shown in eight hex digits: 0x1234 becomes "BIOS 00001234".
    std::snprintf(buffer, size, "BIOS %08x", identity);
}

const char* netplay_bios_class_name(int kind) {
    if (kind == 0) return "openbios";
    if (kind == 1) return "scph1001";
    return "";
}

// The text form that netplay_parse_bios_id reads back: 0xAB12CD becomes "00ab12cd". Identity 0 is
// written as an empty text, which parses to 0 again.
void netplay_bios_id_text(u32 identity, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    if (identity == 0) buffer[0] = '\0';
    else std::snprintf(buffer, size, "%08x", identity);
}

// Accepts exactly eight hex digits with blanks around them, and no "0x". Zero is the answer for
// every failure and also for "00000000", so callers cannot tell these apart.
u32 netplay_parse_bios_id(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    u32 value = 0;
    for (int i = 0; i < 8; ++i, ++p) {
        const int c = static_cast<unsigned char>(*p);
        // The terminating zero is not a hex digit, so a short text stops here before anything past
        // its end is read.
        if (!std::isxdigit(c)) return 0;
        // Each digit moves the earlier ones up by four bits: "1a" gives 1, then 0x1A. Eight digits
        // fill the 32 bits exactly.
        value = value << 4 | static_cast<u32>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Anything left after the trailing blanks, such as a ninth digit, makes the whole text
    // invalid.
    return *p ? 0 : value;
}

// Gives each seat a slot from 1 to slot_count - 1, and all of those must be filled; slot 0 is
// never given out. With 3 slots and offset 1, seats {1, 0} receive slots 2 and 1. On failure
// out_extra holds the seat index, or the slot for an empty slot, and out_slots may already be
// partly written.
int netplay_assign_seats(const s32* ids, int by_id, int slot_count, int offset, const s32* seats, int seat_count,
                         s32* out_slots, s32* out_extra) {
    if (out_extra) *out_extra = -1;
    // The limit of 32 slots matches the size of `taken`. An id list is required only when seats
    // are looked up by id, and the offset is checked only when they are not.
    if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !out_slots ||
        (by_id && !ids) || (!by_id && offset != 0 && offset != 1))
        return NETPLAY_SEATS_BAD_ARGUMENTS;
    bool taken[32] = {};
    const auto fail = [&](int code, int about) {
        if (out_extra) *out_extra = about;
        return code;
    };
    for (int s = 0; s < seat_count; ++s) {
        const s32 value = seats[s];
        int slot = -1;
        if (value < 0) return fail(NETPLAY_SEATS_NO_SLOT, s);
        if (by_id) {
            // The search starts at 1, so an id found only in slot 0 counts as having no slot. If
            // an id is listed twice, the lowest slot wins.
            for (int k = 1; k < slot_count && slot < 0; ++k)
                if (ids[k] == value) slot = k;
            if (slot < 0) return fail(NETPLAY_SEATS_NO_SLOT, s);
        } else {
            // Checked before adding, because INT_MAX plus an offset of 1 would overflow a signed
            // int.
            if (value > INT_MAX - offset) return fail(NETPLAY_SEATS_NO_SLOT, s);
            slot = value + offset;
            if (slot == 0 || slot >= slot_count) return fail(NETPLAY_SEATS_NO_SLOT, s);
        }
        for (int e = 0; e < s; ++e)
            if (seats[e] == value) return fail(NETPLAY_SEATS_DUPLICATE, s);
        if (taken[slot]) return fail(NETPLAY_SEATS_DUPLICATE, s);
        taken[slot] = true;
        out_slots[s] = slot;
    }
    // With 4 slots and seats in 1 and 3 only, this reports slot 2.
    for (int k = 1; k < slot_count; ++k)
        if (!taken[k]) return fail(NETPLAY_SEATS_SLOT_EMPTY, k);
    return NETPLAY_SEATS_OK;
}

const char* netplay_seat_result_name(int code) {
    switch (code) {
    case NETPLAY_SEATS_OK:
        return "ok";
    case NETPLAY_SEATS_BAD_ARGUMENTS:
        return "bad arguments";
    case NETPLAY_SEATS_NO_SLOT:
        return "a connected seat holds no session slot";
    case NETPLAY_SEATS_DUPLICATE:
        return "two connections for one seat";
    case NETPLAY_SEATS_SLOT_EMPTY:
        return "a session slot has no connection";
    default:
        return "unknown";
    }
}

// A start of 0 means nothing is being timed, and a clock reading before the start gives false
// instead of wrapping. The limit itself counts as reached: start 1000 and limit 500 give true from
// 1500.
bool netplay_held_for(u64 start_ms, u64 now_ms, u64 limit_ms) {
    return start_ms != 0 && now_ms >= start_ms && now_ms - start_ms >= limit_ms;
}

// The tests run in order of priority: `a` decides alone, then `b` or pad type 2, then `c` or `d`.
// With pad type 1 and only `f` set the result is 1; setting `a` as well makes it 2. A result of -1
// comes only from the first and third tests.
int netplay_input_source(int pad_type, int a, int b, int c, int d, int e, int f) {
    if (a) return pad_type != 2 && f ? 2 : -1;
    if (b || pad_type == 2) return 0;
    if (c || d) return e ? 0 : -1;
    return pad_type == 1 && f ? 1 : 0;
}

int netplay_report_openbios(char* buffer, size_t size, s32* a, s32* b) {
    // Nine bytes hold the eight letters and the terminator. A smaller buffer is refused instead of
    // receiving a cut name, and then neither number is written.
    if (!buffer || size < 9) return -1;
    std::memcpy(buffer, "openbios", 9);
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}
