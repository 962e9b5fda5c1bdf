// The MDEC's snapshot section and diagnostics record. The header layout is
// written once (header_fields) and walked by the writer, the reader and the
// size count alike.
#include <cstring>

#include "gpu/mdec.h"
#include "gpu/mdec_internal.h"

namespace {

constexpr u32 kInputCountLimit = 0x400000;   // halfwords
constexpr u32 kOutputSizeLimit = 0x800000;   // bytes
constexpr u32 kExpectedLimit = 0x1FFFE;      // twice the largest decode word count
constexpr s64 kNoAge = -1;

// Header values that are not fields of MdecState.
struct HeaderExtras {
    u32 version;
    s64 age;  // guest cycles since the last colour decode, -1 for none
};

// The blob header, 340 bytes, little-endian.
template <typename Io>
constexpr void header_fields(Io& io, MdecState& s, HeaderExtras& x) {
    io.u32_(x.version);
    io.u32_(s.command);
    io.u32_(s.expected_halfwords);
    io.u32_(s.last_status);
    io.u32_(s.decode_macroblocks);
    io.u32_(s.decode_blocks);
    io.u32_(s.decode_stop_reason);
    io.u32_(s.decode_input_pos);
    io.u32_(s.decode_input_end);
    io.u32_(s.dma_in_words);
    io.u32_(s.dma_out_words);
    io.u32_(s.dma_read_underflows);
    io.u32_(s.output_pos);
    io.reserved(8);
    io.u8_(s.output_bit15);
    io.u8_(s.output_signed);
    io.u8_(s.output_depth);
    io.u8_(s.current_block);
    io.u8_(s.busy);
    io.u8_(s.input_full);
    io.u8_(s.enable_dma_in);
    io.u8_(s.enable_dma_out);
    for (u8& b : s.quant_luma) io.u8_(b);
    for (u8& b : s.quant_chroma) io.u8_(b);
    for (s16& v : s.scale_table) io.s16_(v);
    io.u32_(s.input_count);
    io.u32_(s.output_size);
    io.s64_(x.age);
}

struct SizeCount {
    u32 n = 0;
    constexpr void u8_(u8&) { n += 1; }
    constexpr void s16_(s16&) { n += 2; }
    constexpr void u32_(u32&) { n += 4; }
    constexpr void s64_(s64&) { n += 8; }
    constexpr void reserved(u32 bytes) { n += bytes; }
};

constexpr u32 header_size() {
    SizeCount count;
    MdecState s{};
    HeaderExtras x{};
    header_fields(count, s, x);
    return count.n;
}
static_assert(header_size() == MDEC_STATE_HEADER_SIZE);

struct Writer {
    u8* p;
    void put(u64 v, u32 bytes) {
        for (u32 i = 0; i < bytes; ++i) *p++ = static_cast<u8>(v >> (8 * i));
    }
    void u8_(u8& v) { put(v, 1); }
    void s16_(s16& v) { put(static_cast<u16>(v), 2); }
    void u32_(u32& v) { put(v, 4); }
    void s64_(s64& v) { put(static_cast<u64>(v), 8); }
    void reserved(u32 bytes) { put(0, bytes); }
};

struct Reader {
    const u8* p;
    u64 take(u32 bytes) {
        u64 v = 0;
        for (u32 i = 0; i < bytes; ++i) v |= static_cast<u64>(*p++) << (8 * i);
        return v;
    }
    void u8_(u8& v) { v = static_cast<u8>(take(1)); }
    void s16_(s16& v) { v = static_cast<s16>(static_cast<u16>(take(2))); }
    void u32_(u32& v) { v = static_cast<u32>(take(4)); }
    void s64_(s64& v) { v = static_cast<s64>(take(8)); }
    void reserved(u32 bytes) { p += bytes; }
};

u64 blob_size(const MdecState& s) {
    return MDEC_STATE_HEADER_SIZE + 2ull * s.input_count + s.output_size;
}

// Reads the header into `s` (a copy of the live state) and checks every count
// against the blob; false when the blob is refused.
bool parse_header(const u8* data, u32 size, MdecState& s, HeaderExtras& x) {
    if (data == nullptr || size < MDEC_STATE_HEADER_SIZE) return false;
    Reader reader{data};
    header_fields(reader, s, x);
    return (x.version == 1 || x.version == 2) && s.input_count <= kInputCountLimit &&
           s.output_size <= kOutputSizeLimit && s.output_pos <= s.output_size &&
           s.expected_halfwords <= kExpectedLimit && blob_size(s) <= size;
}

s64 decode_age() {
    const s64 last = g_mdec.last_decode_cycle.load(std::memory_order_relaxed);
    const u64 now = mdec_now();
    if (last < 0 || now < static_cast<u64>(last)) return kNoAge;
    return static_cast<s64>(now - static_cast<u64>(last));
}

s64 last_decode_from_age(const HeaderExtras& x) {
    // Version 1 wrote 1000 for "none". Ages below zero other than -1 never
    // come from a save; they are taken as "none" as well.
    if (x.age < 0 || (x.version == 1 && x.age == 1000)) return MDEC_NO_DECODE;
    const u64 now = mdec_now();
    if (now < static_cast<u64>(x.age)) return MDEC_NO_DECODE;
    return static_cast<s64>(now - static_cast<u64>(x.age));
}

}  // namespace

u32 mdec_state_size() {
    const u64 size = blob_size(g_mdec.s);
    return size > 0xFFFFFFFFu ? 0 : static_cast<u32>(size);
}

void mdec_state_save(u8* buffer) {
    if (buffer == nullptr || mdec_state_size() == 0) return;
    MdecState& s = g_mdec.s;
    HeaderExtras x{MDEC_STATE_VERSION, decode_age()};
    Writer writer{buffer};
    header_fields(writer, s, x);
    u8* p = writer.p;
    for (u32 i = 0; i < s.input_count; ++i) {
        const u16 h = s.input_buf != nullptr ? static_cast<u16>(s.input_buf[i]) : 0;
        *p++ = static_cast<u8>(h);
        *p++ = static_cast<u8>(h >> 8);
    }
    if (s.output_size != 0) {
        if (s.output_buf != nullptr)
            std::memcpy(p, s.output_buf, s.output_size);
        else
            std::memset(p, 0, s.output_size);
    }
}

int mdec_state_check(const u8* data, u32 size) {
    MdecState s{};
    HeaderExtras x{};
    return parse_header(data, size, s, x) ? 1 : 0;
}

int mdec_state_load(const u8* data, u32 size) {
    MdecState next = g_mdec.s;
    HeaderExtras x{};
    if (!parse_header(data, size, next, x)) return 0;

    // Both FIFOs are allocated before any field changes, so a failed
    // allocation leaves the decoder as it was.
    auto max3 = [](u32 a, u32 b, u32 c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); };
    if (!mdec_reserve_input(max3(next.input_count, next.expected_halfwords, 1))) return 0;
    if (!mdec_reserve_output(next.output_size > 1 ? next.output_size : 1)) return 0;

    MdecState& s = g_mdec.s;
    next.input_buf = s.input_buf;
    next.input_capacity = s.input_capacity;
    next.output_buf = s.output_buf;
    next.output_capacity = s.output_capacity;
    const u8* p = data + MDEC_STATE_HEADER_SIZE;
    for (u32 i = 0; i < next.input_count; ++i, p += 2)
        next.input_buf[i] = static_cast<s16>(static_cast<u16>(p[0] | p[1] << 8));
    std::memcpy(next.output_buf, p, next.output_size);
    s = next;
    g_mdec.last_decode_cycle.store(last_decode_from_age(x), std::memory_order_relaxed);
    return 1;
}

void mdec_get_diag(MdecStateInfo* info) {
    if (info == nullptr) return;
    const MdecState& s = g_mdec.s;
    *info = MdecStateInfo{
        s.command,         s.expected_halfwords, s.input_count,        s.output_size,
        s.output_pos,      s.output_depth,       s.output_signed,      s.output_bit15,
        s.busy,            s.input_full,         s.enable_dma_in,      s.enable_dma_out,
        s.last_status,     s.decode_macroblocks, s.decode_blocks,      s.decode_stop_reason,
        s.decode_input_pos, s.decode_input_end,  s.dma_in_words,       s.dma_out_words,
        s.dma_read_underflows,
    };
}

u64 mdec_trace_count() { return 0; }

u32 mdec_trace_get(u64, u64, MdecTraceEntry*, u32) { return 0; }

void mdec_trace_clear_stub() {}
