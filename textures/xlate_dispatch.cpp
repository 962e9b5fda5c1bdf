// The dispatch hook's work: argument registers pointing at Shift JIS strings
// in RAM are captured for translators and replaced by their translation,
// written to scratch slots below the guest stack; every 512th dispatch the
// RAM patches run.
#include "textures/xlate_dispatch.h"
#include "textures/xlate_state.h"

#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "shell/frame/frame.h"

#include <cstring>

namespace {

constexpr u32 kRamWindow = MEM_RAM_STORAGE;  // 8 MiB
constexpr u32 kRegA0 = 4, kRegSp = 29, kRegRa = 31;
// Each register replaced in one dispatch gets its own scratch slot, this far
// apart (a replacement is at most 512 bytes and its 2-byte terminator).
constexpr u32 kSlotStride = 520;
constexpr u32 kScratchBelowSp = 2304;
constexpr u32 kMinStack = 0x80001000u;

constexpr bool is_lead(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
constexpr bool is_trail(u8 b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
constexpr bool is_single_char(u8 b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }
constexpr bool is_text_start(u8 b) { return is_single_char(b) || is_lead(b); }

// One string found at a register.
struct Scan {
    u32 phys = 0;      // physical start
    u32 length = 0;    // bytes before the terminator
    u8 kind = 1;       // 1 zero byte (or the window's end), 2 FF FF
    u32 doubles = 0;   // double-byte characters
    u32 singles = 0;   // counted single-byte characters
    u32 kanji_like = 0;  // doubles with a lead of 81-83, 88-9F or E0-EA
    u32 kana = 0;      // doubles with lead 83, or lead 82 and trail above 4E
    bool control = false;  // an uncounted single byte below 0x20 other than 0A and 10
};

// Scans at most 512 bytes from phys; false when the string does not end.
bool scan_string(const u8* ram, u32 phys, Scan& s) {
    s.phys = phys;
    const u32 limit = phys + XLATE_SCAN_MAX;
    u32 p = phys;
    for (;;) {
        if (p >= kRamWindow) break;  // the window's end closes the string
        if (p >= limit) return false;
        const u8 b = ram[p];
        if (b == 0x00) break;
        if (b == 0xFF && p + 1 < kRamWindow && ram[p + 1] == 0xFF) {
            s.kind = 2;
            break;
        }
        if (is_lead(b) && p + 1 < kRamWindow && is_trail(ram[p + 1])) {
            const u8 t = ram[p + 1];
            ++s.doubles;
            if (b <= 0x83 || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA)) ++s.kanji_like;
            if (b == 0x83 || (b == 0x82 && t > 0x4E)) ++s.kana;
            p += 2;
            continue;
        }
        if (is_single_char(b)) ++s.singles;
        else if (b < 0x20 && b != 0x0A && b != 0x10) s.control = true;
        ++p;
    }
    s.length = p - phys;
    return true;
}

bool in_recent(const XlateState& st, u32 phys) {
    for (u32 a : st.recent)
        if (a && phys - (a & 0x1FFFFFFFu) < XLATE_RECENT_SPAN) return true;
    return false;
}

// Step 4: strings that start a string, at least 4 bytes of mostly Japanese
// text, are recorded once and counted on every sighting.
void capture(XlateState& st, const u8* ram, const Scan& s, u64 hash, u32 h, u32 pc, u32 ra) {
    const bool starts = s.phys == 0 || ram[s.phys - 1] == 0x00 ||
                        (s.phys >= 2 && ram[s.phys - 1] == 0xFF && ram[s.phys - 2] == 0xFF);
    if (!starts || s.length < 4) return;
    const u32 n = s.doubles, k = s.kanji_like;
    if (s.kana < 2 || n == 0 || 5 * k < 4 * n || 4 * k < s.length) return;
    std::lock_guard lock(st.mutex);
    const auto it = st.captures.find(hash);
    if (it != st.captures.end()) {
        XlateCapture& c = it->second;
        ++c.hits;
        c.addr = h, c.pc = pc, c.ra = ra;
        return;
    }
    if (st.captures.size() >= XLATE_CAPTURE_MAX) return;
    XlateCapture c;
    c.stored = static_cast<u8>(s.length < XLATE_CAPTURE_BYTES ? s.length : XLATE_CAPTURE_BYTES);
    std::memcpy(c.bytes, ram + s.phys, c.stored);
    c.len = static_cast<u16>(s.length);
    c.term = s.kind;
    c.translated = st.table.count(hash) != 0;
    c.addr = h, c.pc = pc, c.ra = ra;
    c.frame = static_cast<u32>(frame_counter);
    c.hits = 1;
    st.captures.emplace(hash, c);
}

// Steps 6 and 7: the translation as Shift JIS bytes; false when it does not
// fit 512 bytes.
bool encode_replacement(const std::string& text, u8 mode, bool little_endian, u8* out, u32* length) {
    u32 n = 0;
    auto put = [&](u8 a, u8 b) {
        if (n + 2 > XLATE_SCAN_MAX) return false;
        out[n++] = a;
        out[n++] = b;
        return true;
    };
    for (u32 cp : xlate_utf8_code_points(text)) {
        if (cp == 0x0A) {
            if (mode == XLATE_TERM_FFFF && !put(0xFE, 0xFF)) return false;
            continue;
        }
        if (cp == 0x0D) {
            if (!put(0x10, 0xFC)) return false;
            continue;
        }
        if (cp == 0x0C) {
            if (!put(0x30, 0xFC)) return false;
            continue;
        }
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        else if (cp == 0x3000) cp = 0x20;
        const u16 code = xlate_ascii_to_fullwidth(cp);
        const u8 hi = static_cast<u8>(code >> 8), lo = static_cast<u8>(code);
        if (!(little_endian ? put(lo, hi) : put(hi, lo))) return false;
    }
    *length = n;
    return true;
}

// Steps 5 to 9 for one register; true when it was pointed at a replacement.
bool replace(XlateState& st, const Scan& s, u64 hash, CpuContext* ctx, u32 reg, u32 slot) {
    std::lock_guard lock(st.mutex);
    const auto it = st.table.find(hash);
    if (it == st.table.end() || it->second.text.empty()) return false;
    if (s.control && s.kind != 2 && env_raw("PSX_XLATE_ALLOW_NUL").value_or("") != "1") return false;
    u8 mode = it->second.term;
    if (mode == XLATE_TERM_FOUND) mode = s.kind;
    u8 bytes[XLATE_SCAN_MAX];
    u32 length = 0;
    const bool le = env_raw("PSX_XLATE_LE").value_or("") == "1";
    if (!encode_replacement(it->second.text, mode, le, bytes, &length)) return false;
    const u32 sp = ctx->gpr[kRegSp];
    if (sp < kMinStack) return false;
    const u32 scratch = (sp & ~7u) - kScratchBelowSp + slot * kSlotStride;
    u8* dst = xlate_ram_span(scratch, length + 2);
    if (!dst) return false;
    std::memcpy(dst, bytes, length);
    if (mode == XLATE_TERM_FFFF) dst[length] = dst[length + 1] = 0xFF;
    else dst[length] = 0x00;
    st.recent[st.recent_next++ % XLATE_RECENT_SLOTS] = scratch;
    ctx->gpr[reg] = scratch;
    ++st.hits;
    return true;
}

}  // namespace

u8* xlate_ram_span(u32 addr, u32 len) {
    const u32 phys = addr & 0x1FFFFFFFu;
    if (phys >= kRamWindow || len > kRamWindow - phys) return nullptr;
    return mem_ram_base() + phys;
}

std::vector<u32> xlate_utf8_code_points(const std::string& text) {
    std::vector<u32> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const u8*>(text.data());
    const size_t n = text.size();
    auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    for (size_t i = 0; i < n;) {
        const u8 b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
            out.push_back((b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            out.push_back((b & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu));
            i += 3;
        } else {
            out.push_back(0x20);
            i += 1;
        }
    }
    return out;
}

u16 xlate_ascii_to_fullwidth(u32 cp) {
    if (cp >= '0' && cp <= '9') return static_cast<u16>(0x824F + (cp - '0'));
    if (cp >= 'A' && cp <= 'Z') return static_cast<u16>(0x8260 + (cp - 'A'));
    if (cp >= 'a' && cp <= 'z') return static_cast<u16>(0x8281 + (cp - 'a'));
    switch (cp) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    default: return 0x8140;
    }
}

void xlate_dispatch_work(CpuContext* ctx, u32 pc) {
    XlateState& st = xlate_state();
    const u64 n = st.calls++;
    const bool apply = xlate_hook_flags.apply;
    if (apply && n % XLATE_PATCH_PERIOD == 0) {
        std::lock_guard lock(st.mutex);
        xlate_patch_ram_locked(st);
    }
    u8* ram = mem_ram_base();
    u32 slot = 0;
    for (u32 reg = kRegA0; reg < kRegA0 + 4; ++reg) {
        const u32 h = ctx->gpr[reg];
        if (h & 0x1F800000u) continue;
        const u32 phys = h & 0x1FFFFFFFu;
        if (!is_text_start(ram[phys]) || in_recent(st, phys)) continue;
        Scan s;
        if (!scan_string(ram, phys, s)) continue;
        if (s.doubles <= 1 && s.doubles + s.singles <= 2) continue;
        const u64 hash = xlate_source_hash(ram + s.phys, s.length);
        if (xlate_hook_flags.capture) capture(st, ram, s, hash, h, pc, ctx->gpr[kRegRa]);
        if (apply && replace(st, s, hash, ctx, reg, slot)) ++slot;
    }
}
