// The self-check's digests. Device blobs are written by their owners' save
// operations into scratch buffers that grow to the largest size seen and are
// kept, so a recorded frame allocates nothing once the window is under way.
#include "shell/savestate/rb_digest.h"

#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/mdec.h"
#include "input/sio_state.h"
#include "kelvane/abi.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "shell/netplay/netplay_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Reduces parts of the machine to CRC-32 values, then combines some of them by running a second
// CRC over those words, so that a differing core or devices value can be traced to the part behind
// it. Device state goes through device_blob into that device's own scratch buffer and from there
// into the CRC, while CPU, clock and dirty words are fed one by one. selfcheck_digest_frame
// gathers the results into one record. The scratch buffers are shared by all calls without a lock,
// so digests must not run concurrently.
constexpr u32 kVramBytes = 1024 * 512 * 2;
constexpr u32 kGpuTailZeroed = 12;  // the GPU blob's last 12 bytes are taken as zero

struct Scratch {
    u8* data = nullptr;
    u32 capacity = 0;
};

// Grows the buffer to at least size bytes; null on failure.
u8* reserve(Scratch& s, u32 size) {
    if (size > s.capacity) {
        // realloc leaves the old block valid when it fails, so data and capacity are changed only
        // after success.
        void* grown = std::realloc(s.data, size);
        if (!grown) return nullptr;
        s.data = static_cast<u8*>(grown);
        s.capacity = size;
    }
    return s.data;
}

Scratch g_gpu, g_spu, g_mdec, g_cd, g_dma, g_sio;

// A device's blob in its scratch buffer; null (size 0) when it has no state
// or the buffer cannot grow.
template <typename Save>
const u8* device_blob(Scratch& s, u32 size, Save save) {
    if (size == 0) return nullptr;
    u8* buf = reserve(s, size);
    if (!buf) return nullptr;
    save(buf);
    return buf;
}

// The running register starts at all ones and is inverted once at the end; between the two, any
// number of chunks can be chained through it.
u32 finish(u32 reg) { return reg ^ 0xFFFFFFFFu; }
u32 crc_start() { return 0xFFFFFFFFu; }

u32 update_word(u32 reg, u32 v) {
    // Splitting the word low byte first makes the digest independent of the host's byte order:
    // 0x11223344 is fed as 44 33 22 11.
    const u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
    return crc32_update(reg, b, 4);
}

u32 update_u64(u32 reg, u64 v) {
    reg = update_word(reg, static_cast<u32>(v));
    return update_word(reg, static_cast<u32>(v >> 32));
}

u32 crc_words(const u32* words, u32 n) {
    u32 reg = crc_start();
    for (u32 i = 0; i < n; ++i) reg = update_word(reg, words[i]);
    return finish(reg);
}

bool spu_regs_only() {
    // The environment is read on the first call only, so a later change has no effect and the
    // notice is printed at most once. Only the exact text "1" turns it on.
    static const int on = [] {
        const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
        const bool regs_only = v && std::strcmp(v, "1") == 0;
        if (regs_only)
            std::fprintf(stderr, "kelvane: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU RAM "
                                 "in spu/aux)\n");
        return regs_only ? 1 : 0;
    }();
    return on != 0;
}

u32 digest_cpu(const CpuContext* ctx) {
    u32 reg = crc_start();
    for (u32 i = 0; i < 32; ++i) reg = update_word(reg, ctx->gpr[i]);
    reg = update_word(reg, 0);  // pc: resume points differ between equal states
    reg = update_word(reg, ctx->hi);
    reg = update_word(reg, ctx->lo);
    // COP0 registers 12, 13 and 14 are status, cause and EPC; the other COP0 registers do not
    // enter the digest.
    for (u32 r : {12u, 13u, 14u}) reg = update_word(reg, ctx->cop0[r]);
    for (u32 i = 0; i < 32; ++i) reg = update_word(reg, ctx->gte_data[i]);
    for (u32 i = 0; i < 32; ++i) reg = update_word(reg, ctx->gte_ctrl[i]);
    return finish(reg);
}

u32 digest_clock() {
    u32 reg = crc_start();
    reg = update_u64(reg, clock_now());
    reg = update_word(reg, irq_stat());
    reg = update_word(reg, irq_mask());
    reg = update_word(reg, clock_vblank_progress());
    // The instruction cache tags count towards the clock digest, so a difference in cached lines
    // alone shows up as a clock difference.
    const u32* tags = cpu_icache_tags();
    for (u32 i = 0; i < CPU_ICACHE_WORDS; ++i) reg = update_word(reg, tags[i]);
    return finish(reg);
}

u32 digest_timers() {
    u8 blob[TIMER_STATE_SIZE];
    timer_save_state(blob);
    return crc32(blob, sizeof blob);
}

u32 digest_dirty() {
    u32 reg = crc_start();
    const u32 n = mem_dirty_word_count();
    for (u32 i = 0; i < n; ++i) reg = update_word(reg, mem_dirty_word(i));
    return finish(reg);
}

// A missing blob gives 0, the same value the other digests use for absent memory.
u32 blob_crc(const u8* blob, u32 size) { return blob ? crc32(blob, size) : 0; }

}  // namespace

u32 rb_digest_core_parts(const CpuContext* ctx, SelfcheckFrameRecord* out) {
    SelfcheckFrameRecord local{};
    SelfcheckFrameRecord& r = out ? *out : local;
    r.cpu = ctx ? digest_cpu(ctx) : 0;
    r.clk = digest_clock();
    r.tim = digest_timers();
    r.ram = mem_ram_base() ? crc32(mem_ram_base(), mem_ram_size()) : 0;
    r.dirty = digest_dirty();
    const bool hook = netplay_profile_has_digest_hook();
    r.title = hook ? netplay_profile_digest_hook() : 0;
    u32 reg = crc_start();
    for (u32 v : {r.cpu, r.clk, r.tim, r.ram, r.dirty}) reg = update_word(reg, v);
    // The title word enters the core digest only when a hook exists. Without one, title reads 0
    // and core covers just the five words above, so runs with and without a hook give different
    // core values for the same machine.
    if (hook) reg = update_word(reg, r.title);
    r.core = finish(reg);
    return r.core;
}

u32 rb_digest_core(const CpuContext* ctx) { return rb_digest_core_parts(ctx, nullptr); }

u32 rb_digest_gpu_vram() {
    u32 reg = crc_start();
    const u32 size = gpu_state_size();
    if (const u8* blob = device_blob(g_gpu, size, gpu_state_save)) {
        // `blob` points into g_gpu.data, so clearing the tail here changes what the CRC reads
        // next. A 100-byte blob has bytes 88 to 99 cleared; one of 12 bytes or fewer is cleared
        // whole.
        const u32 kept = size > kGpuTailZeroed ? size - kGpuTailZeroed : 0;
        std::memset(g_gpu.data + kept, 0, size - kept);
        reg = crc32_update(reg, blob, size);
    }
    // VRAM continues in the same register, so one value covers both; without a blob it covers VRAM
    // alone.
    if (const u16* vram = gpu_vram()) reg = crc32_update(reg, vram, kVramBytes);
    return finish(reg);
}

u32 rb_digest_spu_state() { return blob_crc(device_blob(g_spu, spu_state_size(), spu_state_save), spu_state_size()); }

u32 rb_digest_spu() {
    // The state digest goes in as one word and sound RAM follows, unless the environment switch
    // leaves RAM out.
    u32 reg = update_word(crc_start(), rb_digest_spu_state());
    if (!spu_regs_only() && spu_ram_ptr()) reg = crc32_update(reg, spu_ram_ptr(), spu_ram_size());
    return finish(reg);
}

u32 rb_digest_mdec() { return blob_crc(device_blob(g_mdec, mdec_state_size(), mdec_state_save), mdec_state_size()); }

u32 rb_digest_aux() {
    const u32 words[2] = {rb_digest_spu(), rb_digest_mdec()};
    return crc_words(words, 2);
}

u32 rb_digest_cdrom() {
    return blob_crc(device_blob(g_cd, cdrom_state_size(), cdrom_state_save), cdrom_state_size());
}

u32 rb_digest_scratchpad() { return mem_scratchpad_base() ? crc32(mem_scratchpad_base(), 1024) : 0; }

u32 rb_digest_dma() { return blob_crc(device_blob(g_dma, dma_state_size(), dma_save_state), dma_state_size()); }

namespace {

const u8* sio_blob(u32* size) {
    *size = sio_state_size();
    return device_blob(g_sio, *size, [](u8* b) { sio_state_save(b); });
}

}  // namespace

u32 rb_digest_sio() {
    u32 size = 0;
    const u8* blob = sio_blob(&size);
    if (!blob) return 0;
    SioStateLayout layout{};
    sio_state_describe(&layout);
    // The described end is used only when it lies within 1 to size; otherwise the whole blob is
    // hashed, which keeps the read inside the buffer.
    const u32 end = layout.tail_end > 0 && layout.tail_end <= size ? layout.tail_end : size;
    return crc32(blob, end);
}

void rb_digest_sio_parts(u32 out[RB_SIO_PARTS]) {
    // Zeroed first, so that each early return below leaves all five parts 0.
    for (u32 i = 0; i < RB_SIO_PARTS; ++i) out[i] = 0;
    u32 size = 0;
    const u8* blob = sio_blob(&size);
    if (!blob) return;
    SioStateLayout layout{};
    sio_state_describe(&layout);
    const u32 ends[RB_SIO_PARTS] = {layout.registers_end, layout.controllers_end, layout.cards_end, layout.engine_end,
                                    layout.tail_end};
    // The boundaries must end exactly at the blob's size and never step back, or the unsigned
    // ends[i] - begin would wrap to a huge length. Ends of 16, 40, 40, 90 and 120 are accepted:
    // the third part is empty and the fifth covers bytes 90 to 119.
    if (layout.tail_end != size) return;
    for (u32 i = 1; i < RB_SIO_PARTS; ++i)
        if (ends[i] < ends[i - 1]) return;
    u32 begin = 0;
    for (u32 i = 0; i < RB_SIO_PARTS; ++i) {
        out[i] = crc32(blob + begin, ends[i] - begin);
        begin = ends[i];
    }
}

u32 rb_digest_devices() {
    // The order of the words is part of the result: swapping two of them changes the digest even
    // when every device is equal. The braces also evaluate the calls from left to right.
    const u32 words[5] = {rb_digest_aux(), rb_digest_cdrom(), rb_digest_scratchpad(), rb_digest_dma(),
                          rb_digest_sio()};
    return crc_words(words, 5);
}

u32 rb_digest_core_cd(const CpuContext* ctx) {
    const u32 words[2] = {rb_digest_core(ctx), rb_digest_cdrom()};
    return crc_words(words, 2);
}

void selfcheck_digest_frame(const CpuContext* ctx, SelfcheckFrameRecord* out) {
    // `out` must not be null here, although rb_digest_core_parts itself accepts null.
    rb_digest_core_parts(ctx, out);
    out->av = rb_digest_gpu_vram();
    out->aux = rb_digest_aux();
    out->cd = rb_digest_cdrom();
    out->spad = rb_digest_scratchpad();
    out->dma = rb_digest_dma();
    // The record keeps SIO as five separate parts, not the single value that rb_digest_devices
    // mixes in, so a mismatch points to one block.
    rb_digest_sio_parts(out->sio);
}
