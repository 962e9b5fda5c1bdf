// A machine snapshot taken apart into its header and sections and put back
// together, so tests can drop, repeat, reorder or damage sections of a
// stream the writer made.
#pragma once

#include "core/cpu/context.h"
#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "media/cdrom.h"
#include "media/spu.h"
#include "shell/savestate/savestate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace snapshot_stream {

using Bytes = std::vector<u8>;

// Bytes 78 56 34 12 give 0x12345678. The top byte is cast first because a u8 promotes to int, and
// 0x80 or more shifted by 24 would reach the sign bit.
inline u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32(p[3]) << 24); }
inline void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The fields mirror the stored section header, so bytes() can write an unmodified section back as
// it was read.
struct Section {
    u32 tag;
    u32 compressed;
    Bytes payload;  // as stored (a compressed one with its length word)

    // The payload as the device sees it.
    Bytes plain() const {
        // A compressed payload starts with its unpacked length, which sizes the output; the zlib
        // stream follows at offset 4. The expectation is non-fatal, so the buffer is returned even
        // when unpacking fails.
        if (!compressed) return payload;
        Bytes out(le32(payload.data()));
        uLongf n = out.size();
        EXPECT_EQ(uncompress(out.data(), &n, payload.data() + 4, payload.size() - 4), Z_OK);
        return out;
    }
};

struct Stream {
    Bytes header;
    std::vector<Section> sections;

    // Cuts a well-formed stream: the walk follows the length words without checking them against
    // the buffer, so damage belongs in the parsed sections or in the bytes made from them, not in
    // the input here.
    static Stream parse(const Bytes& b) {
        Stream s;
        s.header.assign(b.begin(), b.begin() + SNAPSHOT_HEADER_SIZE);
        size_t pos = SNAPSHOT_HEADER_SIZE;
        while (pos < b.size()) {
            Section sec{le32(&b[pos]), le32(&b[pos + 4]), {}};
            const size_t n = le32(&b[pos + 8]);
            pos += SNAPSHOT_SECTION_HEADER_SIZE;
            sec.payload.assign(b.begin() + pos, b.begin() + pos + n);
            pos += n;
            s.sections.push_back(std::move(sec));
        }
        EXPECT_EQ(s.sections.size(), le32(&s.header[28])) << "the header counts every section";
        return s;
    }

    // The section count and the payload lengths are worked out anew, so a stream with dropped,
    // repeated or resized sections still agrees with its own header. A test that wants a wrong
    // count or length must patch the returned bytes. The last word of each section header is
    // written as 0.
    Bytes bytes() const {
        Bytes out = header;
        put32(out.data() + 28, static_cast<u32>(sections.size()));
        for (const Section& sec : sections) {
            u8 head[16] = {};
            put32(head, sec.tag);
            put32(head + 4, sec.compressed);
            put32(head + 8, static_cast<u32>(sec.payload.size()));
            out.insert(out.end(), head, head + 16);
            out.insert(out.end(), sec.payload.begin(), sec.payload.end());
        }
        return out;
    }

    // Gives the first match when a tag is repeated. The pointer goes into the vector, so adding or
    // dropping sections can invalidate it.
    const Section* find(u32 tag) const {
        for (const Section& s : sections)
            if (s.tag == tag) return &s;
        return nullptr;
    }
    void drop(u32 tag) {
        std::erase_if(sections, [&](const Section& s) { return s.tag == tag; });
    }
    // Replaces a section's payload by plain bytes (stored uncompressed).
    void set_plain(u32 tag, const Bytes& plain) {
        // Repeated sections with this tag are all replaced; a tag that is absent changes nothing
        // and reports nothing.
        for (Section& s : sections)
            if (s.tag == tag) {
                s.compressed = 0;
                s.payload = plain;
            }
    }
    u32 version() const { return le32(&header[4]); }
    void set_version(u32 v) { put32(header.data() + 4, v); }
};

// A snapshot of the current machine from the writer.
inline Bytes take(CpuContext* ctx, bool raw = false, u32 bios = 0x1234ABCDu, u32 entry = 0x80010000u) {
    // The writer hands over a malloc-style buffer, which is copied and freed here so that tests
    // hold plain vectors.
    u8* buf = nullptr;
    size_t size = 0;
    const int ok = raw ? savestate_write_mem_raw(ctx, bios, entry, &buf, &size)
                       : savestate_write_mem(ctx, bios, entry, &buf, &size);
    EXPECT_EQ(ok, 1);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// The default bios and entry match those of take(), so a plain round trip agrees on both; pass
// another value to test a mismatch.
inline int load(const Bytes& b, CpuContext* ctx, u32 bios = 0x1234ABCDu, u32 entry = 0x80010000u) {
    return savestate_read(b.data(), b.size(), bios, entry, ctx);
}

// Everything the snapshot holds that a test compares: the memories and the
// registers.
struct MachineImage {
    Bytes ram, scratch, vram, spu_ram;
    Bytes regs;

    // Registers are compared as the first CPU_SNAPSHOT_BLOCK_SIZE raw bytes of the context; what
    // lies behind them is left out of the comparison.
    static MachineImage of(const CpuContext& ctx) {
        MachineImage m;
        m.ram.assign(mem_ram_base(), mem_ram_base() + mem_ram_size());
        m.scratch.assign(mem_scratchpad_base(), mem_scratchpad_base() + 1024);
        const u8* v = reinterpret_cast<const u8*>(gpu_vram());
        m.vram.assign(v, v + SNAPSHOT_VRAM_BYTES);
        m.spu_ram.assign(spu_ram_ptr(), spu_ram_ptr() + spu_ram_size());
        const u8* r = reinterpret_cast<const u8*>(&ctx);
        m.regs.assign(r, r + CPU_SNAPSHOT_BLOCK_SIZE);
        return m;
    }
    bool operator==(const MachineImage&) const = default;
    // The parts that differ, for failure messages.
    std::string diff(const MachineImage& o) const {
        std::string out;
        if (ram != o.ram) out += " RAM";
        if (scratch != o.scratch) out += " scratchpad";
        if (vram != o.vram) out += " VRAM";
        if (spu_ram != o.spu_ram) out += " SPU-RAM";
        if (regs != o.regs) out += " registers";
        return out;
    }
};

}  // namespace snapshot_stream
