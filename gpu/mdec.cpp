// The MDEC: command and parameter FIFO, decode commands, output FIFO, status
// and control, DMA pacing and activity. A command executes completely when
// its last parameter halfword arrives; all pacing comes from the DMA channels.
#include "gpu/mdec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/clock/clock.h"
#include "gpu/mdec_dsp.h"
#include "gpu/mdec_internal.h"

// Collects command words, decodes or loads tables once the last parameter is in, and hands decoded
// bytes out as 32-bit words. A word from the port or DMA starts a command in start_command or is
// stored by push_word; execute then runs the command at once and end_command returns to idle.
// Output waits in output_buf until read_data or mdec_dma_read_block drains it, and block DMA input
// is held back meanwhile. A new decode drops output not yet read. It all works on the one state in
// g_mdec, with the time of the last colour decode kept as an atomic for other threads.
MdecModule g_mdec;

namespace {

// Null selects clock_now. It is atomic because mdec_active_within, which may run on the watchdog
// thread, reads it through mdec_now.
std::atomic<u64 (*)()> g_cycle_source{nullptr};

// A bit field of a register word.
template <unsigned Lo, unsigned Width>
struct Field {
    // The mask in put keeps an oversized value from spilling into neighbouring fields. For command
    // 0x30000000, Op is 0x30000000 >> 29 = 1, a decode, and Depth is (0x30000000 >> 27) & 3 = 6 &
    // 3 = 2, 24-bit output.
    static constexpr u32 kMask = (1u << Width) - 1u;
    static constexpr u32 get(u32 word) { return (word >> Lo) & kMask; }
    static constexpr u32 put(u32 value) { return (value & kMask) << Lo; }
};

namespace command_word {
using Op = Field<29, 3>;
using Depth = Field<27, 2>;
using Signed = Field<26, 1>;
using Bit15 = Field<25, 1>;
using WordCount = Field<0, 16>;      // decode: parameter words
using ChromaFollows = Field<0, 1>;   // quantization: a chroma table follows
}  // namespace command_word

namespace control_word {
using Reset = Field<31, 1>;
using EnableDmaIn = Field<30, 1>;
using EnableDmaOut = Field<29, 1>;
}  // namespace control_word

namespace status_word {
using OutputEmpty = Field<31, 1>;
using InputFull = Field<30, 1>;
using Busy = Field<29, 1>;
using DataInRequest = Field<28, 1>;
using DataOutRequest = Field<27, 1>;
using Depth = Field<25, 2>;
using Signed = Field<24, 1>;
using Bit15 = Field<23, 1>;
using CurrentBlock = Field<16, 3>;
using WordsMissing = Field<0, 16>;
}  // namespace status_word

enum Opcode : u32 { OP_DECODE = 1, OP_SET_QUANT = 2, OP_SET_SCALE = 3 };
enum OutputDepth : u8 { DEPTH_4 = 0, DEPTH_8 = 1, DEPTH_24 = 2, DEPTH_15 = 3 };

MdecState& st() { return g_mdec.s; }

bool output_pending(const MdecState& s) { return s.output_pos < s.output_size; }
bool collecting(const MdecState& s) { return s.busy && s.input_count < s.expected_halfwords; }

u32 build_status(const MdecState& s) {
    using namespace status_word;
    const bool pending = output_pending(s);
    const bool wants_more = collecting(s);
    // The missing words are reported less one: with 64 halfwords wanted and none in, (64 + 1) >> 1
    // = 32 words reads as 31, and with nothing wanted the field is 0xFFFF. Pending output sets the
    // input-full bit and withholds the input request.
    return OutputEmpty::put(!pending) |
           InputFull::put(pending || (s.busy && !wants_more)) |
           Busy::put(s.busy) |
           DataInRequest::put(s.enable_dma_in && !pending && (!s.busy || wants_more)) |
           DataOutRequest::put(pending && s.enable_dma_out) |
           Depth::put(s.output_depth) | Signed::put(s.output_signed) | Bit15::put(s.output_bit15) |
           CurrentBlock::put(s.current_block) |
           WordsMissing::put(wants_more ? ((s.expected_halfwords - s.input_count + 1) >> 1) - 1 : 0xFFFF);
}

template <typename T>
bool grow(T*& buf, u32& capacity, u32 need, u32 initial) {
    if (capacity >= need) return true;
    // Sized in 64 bits so that doubling cannot wrap: a need of 0x90000000 steps to 0x100000000,
    // past the 32-bit limit, and falls back to the exact need. Otherwise the size rounds up, such
    // as 5000 from 4096 to 8192.
    u64 size = capacity != 0 ? capacity : initial;
    while (size < need) size *= 2;
    if (size > 0xFFFFFFFFu) size = need;
    void* p = std::realloc(buf, static_cast<size_t>(size) * sizeof(T));
    // A failed realloc leaves the old block alone, so buf and capacity stay valid.
    if (p == nullptr) return false;
    buf = static_cast<T*>(p);
    capacity = static_cast<u32>(size);
    return true;
}

void end_command(MdecState& s) {
    s.expected_halfwords = 0;
    s.input_count = 0;
    s.busy = 0;
}

// The fast arithmetic is checked against its reference forms once in the
// process, before the first decode command uses it: most runs never decode,
// and the check costs more than the rest of the start-up's device resets.
void check_fast_arithmetic_once() {
    static const bool agrees = mdec::self_test();
    if (!agrees) std::abort();
}

// The parameter words of command 1 as decoded output.
void execute_decode(MdecState& s) {
    check_fast_arithmetic_once();
    const u32 n = s.input_count;
    ++g_mdec.decode_count;
    s.output_size = s.output_pos = 0;
    s.decode_macroblocks = s.decode_blocks = s.decode_stop_reason = s.decode_input_pos = 0;
    s.decode_input_end = n;
    s.dma_out_words = s.dma_read_underflows = 0;

    mdec::IdctMatrix m;
    mdec::idct_prepare(s.scale_table, m);
    const s16* in = s.input_buf;
    u32 c = 0;

    if (s.output_depth == DEPTH_4 || s.output_depth == DEPTH_8) {
        // Monochrome: one block at a time, 64 bytes each (depth 0 is not packed).
        const u8 flip = s.output_signed ? 0 : 0x80;
        mdec::Block b;
        while (c < n) {
            // Nothing but the padding that fills out the last word: no block.
            u32 rest = c;
            while (rest < n && static_cast<u16>(in[rest]) == mdec::kEndOfBlock) ++rest;
            if (rest == n) {
                c = n;
                break;
            }
            mdec::decode_block(in, n, c, s.quant_luma, b);
            ++s.decode_blocks;
            mdec::idct(m, b);
            if (mdec_reserve_output(s.output_size + 64)) {
                // Taken after the reserve, which may move the buffer.
                u8* out = s.output_buf + s.output_size;
                // Unsigned output flips the top bit, which adds 128: -128 (0x80) becomes 0, 0
                // becomes 0x80 and 127 becomes 0xFF.
                for (int i = 0; i < 64; ++i) out[i] = static_cast<u8>(b.v[i]) ^ flip;
                s.output_size += 64;
            }
            ++s.decode_macroblocks;
        }
        s.decode_stop_reason = 1;
        s.decode_input_pos = c;
        // Leaves before last_decode_cycle is stored, so a monochrome decode counts in decode_count
        // but not as activity in mdec_active_within.
        return;
    }

    // Colour: Cr, Cb, Y1, Y2, Y3, Y4 per 16x16 macroblock.
    const u32 bytes = s.output_depth == DEPTH_24 ? 768 : 512;
    mdec::Block blocks[6];
    while (c < n) {
        int got = 0;
        for (; got < 6; ++got) {
            const u8* q = got < 2 ? s.quant_chroma : s.quant_luma;
            if (!mdec::decode_block(in, n, c, q, blocks[got])) break;
            ++s.decode_blocks;
            mdec::idct(m, blocks[got]);
        }
        // An incomplete macroblock yields no output. got is the index of the block that failed, so
        // a failure on the first, Cr, gives reason 2.
        if (got < 6) {
            s.decode_stop_reason = 2u + static_cast<u32>(got);  // 3 = Cb ... 7 = Y4
            break;
        }
        if (mdec_reserve_output(s.output_size + bytes)) {
            u8* out = s.output_buf + s.output_size;
            if (s.output_depth == DEPTH_24) {
                mdec::macroblock_rgb24(blocks, s.output_signed ? 0 : 0x80, out);
            } else {
                // 0x4210 is the top bit of each 5-bit channel, bits 4, 9 and 14. Here the signed
                // case carries the flip, while for 24-bit output the unsigned case does. With bit
                // 15 also wanted the mask is 0xC210.
                const u16 xor15 = static_cast<u16>((s.output_bit15 ? 0x8000 : 0) ^ (s.output_signed ? 0x4210 : 0));
                mdec::macroblock_rgb15(blocks, xor15, out);
            }
            s.output_size += bytes;
        }
        ++s.decode_macroblocks;
    }
    if (s.decode_stop_reason == 0) s.decode_stop_reason = 1;
    s.decode_input_pos = c;
    g_mdec.last_decode_cycle.store(static_cast<s64>(mdec_now()), std::memory_order_relaxed);
}

// Runs the command whose last parameter halfword has arrived.
void execute(MdecState& s) {
    switch (command_word::Op::get(s.command)) {
    case OP_DECODE:
        execute_decode(s);
        break;
    case OP_SET_QUANT:
        // Halfword m holds bytes 2m (low) and 2m + 1 (high).
        for (u32 i = 0; i < 64; ++i) {
            const u16 h = static_cast<u16>(s.input_buf[i / 2]);
            s.quant_luma[i] = static_cast<u8>(i & 1 ? h >> 8 : h);
        }
        if (command_word::ChromaFollows::get(s.command)) {
            for (u32 i = 0; i < 64; ++i) {
                const u16 h = static_cast<u16>(s.input_buf[32 + i / 2]);
                s.quant_chroma[i] = static_cast<u8>(i & 1 ? h >> 8 : h);
            }
        } else {
            // Without a chroma table in the command, the luma one serves both.
            std::memcpy(s.quant_chroma, s.quant_luma, 64);
        }
        break;
    case OP_SET_SCALE:
        // The table is stored transposed and divided by 8: j = 1 goes to index 8, j = 10 to 8 * 2
        // + 1 = 17, and a value of 0x5A82 becomes 0xB50.
        for (u32 j = 0; j < 64; ++j) s.scale_table[8 * (j % 8) + j / 8] = static_cast<s16>(s.input_buf[j] >> 3);
        break;
    default:
        break;
    }
    // Comes last because a decode takes its length from input_count, which this clears.
    end_command(s);
}

// Stores the halfwords of one parameter word; the high one only while the
// command still wants it.
void push_word(MdecState& s, u32 w) {
    s.input_buf[s.input_count++] = static_cast<s16>(w);
    if (s.input_count < s.expected_halfwords) s.input_buf[s.input_count++] = static_cast<s16>(w >> 16);
}

void start_command(MdecState& s, u32 w) {
    using namespace command_word;
    s.command = w;
    s.output_bit15 = static_cast<u8>(Bit15::get(w));
    s.output_signed = static_cast<u8>(Signed::get(w));
    s.output_depth = static_cast<u8>(Depth::get(w));
    s.current_block = 4;
    s.input_count = 0;
    s.busy = 1;
    s.input_full = 0;
    switch (Op::get(w)) {
    case OP_DECODE: s.expected_halfwords = 2 * WordCount::get(w); break;
    case OP_SET_QUANT: s.expected_halfwords = ChromaFollows::get(w) ? 64 : 32; break;
    case OP_SET_SCALE: s.expected_halfwords = 64; break;
    default: s.expected_halfwords = 0; break;
    }
    // A command with no parameters to wait for, or whose buffer cannot be had, ends here; the next
    // word is then taken as a new command.
    if (s.expected_halfwords == 0 || !mdec_reserve_input(s.expected_halfwords)) end_command(s);
}

u32 read_data(MdecState& s) {
    u32 p = s.output_pos;
    const u32 n = s.output_size;
    const bool had_output = p < n;
    u32 word = 0;
    // Low byte first, with zeros where the output runs out: last bytes AA BB CC give 0x00CCBBAA.
    // An empty buffer returns 0 and counts as an underflow.
    for (u32 shift = 0; shift < 32 && p < n; shift += 8) word |= static_cast<u32>(s.output_buf[p++]) << shift;
    ++s.dma_out_words;
    if (!had_output) ++s.dma_read_underflows;
    if (p >= n) {
        s.output_size = 0;
        s.output_pos = 0;
    } else {
        s.output_pos = p;
    }
    return word;
}

void control_write(MdecState& s, u32 v) {
    if (control_word::Reset::get(v)) {
        // Drops pending output and a half-collected command; keeps the
        // storage and the tables.
        MdecState kept = s;
        // The buffers must be carried over from the copy, or their pointers would be lost.
        // decode_count and last_decode_cycle sit outside this state and survive a reset.
        s = MdecState{};
        s.input_buf = kept.input_buf;
        s.input_capacity = kept.input_capacity;
        s.output_buf = kept.output_buf;
        s.output_capacity = kept.output_capacity;
        std::memcpy(s.quant_luma, kept.quant_luma, 64);
        std::memcpy(s.quant_chroma, kept.quant_chroma, 64);
        std::memcpy(s.scale_table, kept.scale_table, sizeof s.scale_table);
        s.output_depth = DEPTH_15;
        s.current_block = 4;
    }
    // Set after the reset, so one word can both reset and switch DMA on.
    s.enable_dma_in = static_cast<u8>(control_word::EnableDmaIn::get(v));
    s.enable_dma_out = static_cast<u8>(control_word::EnableDmaOut::get(v));
}

}  // namespace

u64 mdec_now() {
    u64 (*source)() = g_cycle_source.load(std::memory_order_relaxed);
    return source != nullptr ? source() : clock_now();
}

void mdec_set_cycle_source(u64 (*now)()) { g_cycle_source.store(now, std::memory_order_relaxed); }

bool mdec_reserve_input(u32 halfwords) {
    return grow(st().input_buf, st().input_capacity, halfwords, 256);
}

bool mdec_reserve_output(u32 bytes) { return grow(st().output_buf, st().output_capacity, bytes, 4096); }

u32 mdec_read(u32 address) {
    MdecState& s = st();
    if ((address & 7) == 0) return read_data(s);
    s.last_status = build_status(s);
    return s.last_status;
}

void mdec_write(u32 address, u32 value) {
    if ((address & 7) == 0)
        mdec_write_command(value);
    else
        control_write(st(), value);
}

void mdec_write_command(u32 word) {
    MdecState& s = st();
    if (collecting(s)) {
        push_word(s, word);
        if (s.input_count >= s.expected_halfwords) execute(s);
        return;
    }
    start_command(s, word);
}

// Ignores enable_dma_in, unlike the request bit in the status word.
int mdec_dma_in_ready() {
    const MdecState& s = st();
    return !output_pending(s) && (!s.busy || s.input_count < s.expected_halfwords);
}

int mdec_dma_out_ready() { return output_pending(st()); }

void mdec_dma_write_word(u32 word) { mdec_write_command(word); }

u32 mdec_dma_write_block(const u32* words, u32 count) {
    MdecState& s = st();
    u32 taken = 0;
    while (taken < count) {
        // Stops once a finished command has left output to read, so the result may be less than
        // count and the caller keeps the rest.
        if (output_pending(s) || (s.busy && s.input_count >= s.expected_halfwords)) break;
        if (!s.busy) {
            mdec_write_command(words[taken++]);
            continue;
        }
        // Rounded up, so 5 halfwords left need 3 words. Capping m at this keeps the word after the
        // last parameter from being swallowed: it starts the next command.
        const u32 wanted = (s.expected_halfwords - s.input_count + 1) >> 1;
        const u32 m = count - taken < wanted ? count - taken : wanted;
        for (u32 i = 0; i < m; ++i) push_word(s, words[taken + i]);
        taken += m;
        if (s.input_count >= s.expected_halfwords) execute(s);
    }
    return taken;
}

u32 mdec_dma_read_word() { return read_data(st()); }

u32 mdec_dma_read_block(u32* words, u32 count) {
    MdecState& s = st();
    // Whole words first, then at most one partial word through the port path.
    const u32 whole = std::min(count, (s.output_size - s.output_pos) / 4);
    if (whole != 0) {
        const u8* p = s.output_buf + s.output_pos;
        for (u32 i = 0; i < whole; ++i, p += 4)
            words[i] = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
                       static_cast<u32>(p[3]) << 24;
        s.dma_out_words += whole;
        s.output_pos += 4 * whole;
        if (s.output_pos >= s.output_size) s.output_size = s.output_pos = 0;
    }
    u32 n = whole;
    while (n < count && output_pending(s)) words[n++] = read_data(s);
    return n;
}

void mdec_dma_start_hook(u32) {}
void mdec_dma_start_hook_out(u32) {}
void mdec_dma_done_hook(u32, u32) {}

void mdec_count_dma_words(u32, u32 words) { st().dma_in_words += words; }

u32 mdec_decode_count() { return g_mdec.decode_count; }

int mdec_active_within(u32 n) {
    const s64 last = g_mdec.last_decode_cycle.load(std::memory_order_relaxed);
    if (last < 0) return 0;
    const u64 now = mdec_now();
    if (now < static_cast<u64>(last)) return 0;
    // 0x29580 is half of 0x52B00, so the window is n and a half steps: n = 2 gives 846720 cycles.
    // The product is taken in 64 bits, so a large n cannot overflow it.
    return now - static_cast<u64>(last) <= static_cast<u64>(n) * 0x52B00u + 0x29580u;
}

s64 mdec_cycles_since_decode() {
    const s64 last = g_mdec.last_decode_cycle.load(std::memory_order_relaxed);
    if (last < 0) return -1;
    const u64 now = mdec_now();
    // A clock that now reads earlier than the stored time is reported as no decode; at 900 with
    // 1000 stored, the subtraction would otherwise give -100.
    if (now < static_cast<u64>(last)) return -1;
    return static_cast<s64>(now - static_cast<u64>(last));
}

void mdec_init() {
    MdecState& s = st();
    std::free(s.input_buf);
    std::free(s.output_buf);
    // Has to follow the frees, as it wipes the buffer pointers. Unlike a reset through the control
    // port, this gives the storage up, and the next command allocates again.
    s = MdecState{};
    g_mdec.last_decode_cycle.store(MDEC_NO_DECODE, std::memory_order_relaxed);
    std::memset(s.quant_luma, 1, 64);
    std::memset(s.quant_chroma, 1, 64);
    s.output_depth = DEPTH_15;
    s.current_block = 4;
    // The self-test of the fast arithmetic runs before the first decode
    // command (check_fast_arithmetic_once), on its own matrix.
}
