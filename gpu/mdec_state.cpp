// The MDEC's snapshot section and diagnostics record. The layout is written
// once (header_fields, payload_fields) and walked by the writer, the reader
// and the size count alike.
#include "core/snapshot_io.h"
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
    io.u32v(x.version);
    io.u32v(s.command);
    io.u32v(s.expected_halfwords);
    io.u32v(s.last_status);
    io.u32v(s.decode_macroblocks);
    io.u32v(s.decode_blocks);
    io.u32v(s.decode_stop_reason);
    io.u32v(s.decode_input_pos);
    io.u32v(s.decode_input_end);
    io.u32v(s.dma_in_words);
    io.u32v(s.dma_out_words);
    io.u32v(s.dma_read_underflows);
    io.u32v(s.output_pos);
    io.reserved(8);
    io.u8v(s.output_bit15);
    io.u8v(s.output_signed);
    io.u8v(s.output_depth);
    io.u8v(s.current_block);
    io.u8v(s.busy);
    io.u8v(s.input_full);
    io.u8v(s.enable_dma_in);
    io.u8v(s.enable_dma_out);
    io.array(s.quant_luma);
    io.array(s.quant_chroma);
    io.array(s.scale_table);
    io.u32v(s.input_count);
    io.u32v(s.output_size);
    io.s64v(x.age);
}

constexpr u32 header_size() {
    snap::Sizer sizer;
    MdecState s{};
    HeaderExtras x{};
    header_fields(sizer, s, x);
    return static_cast<u32>(sizer.size());
}
static_assert(header_size() == MDEC_STATE_HEADER_SIZE);

// After the header: the parameter FIFO's halfwords, then every output byte
// (read or not). A FIFO without storage saves as zeros.
template <typename Io>
void payload_fields(Io& io, MdecState& s) {
    if (s.input_buf == nullptr) {
        io.reserved(2ull * s.input_count);
    } else {
        for (u32 i = 0; i < s.input_count; ++i) io.s16v(s.input_buf[i]);
    }
    if (s.output_buf == nullptr)
        io.reserved(s.output_size);
    else
        io.bytes(s.output_buf, s.output_size);
}

u64 blob_size(const MdecState& s) {
    return MDEC_STATE_HEADER_SIZE + 2ull * s.input_count + s.output_size;
}

// Reads the header into `s` (a copy of the live state) and checks every count
// against the blob; false when the blob is refused.
bool parse_header(const u8* data, u32 size, MdecState& s, HeaderExtras& x) {
    if (data == nullptr || size < MDEC_STATE_HEADER_SIZE) return false;
    snap::Reader reader(data);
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
    snap::Writer writer(buffer);
    header_fields(writer, s, x);
    payload_fields(writer, s);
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
    snap::Reader payload(data + MDEC_STATE_HEADER_SIZE);
    payload_fields(payload, next);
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
