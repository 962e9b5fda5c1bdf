// Block decoders over zlib, liblzma, libzstd and libFLAC.
#include "media/chd/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/cd_sector.h"
#include "media/chd/chd_bits.h"

namespace {

// Decodes one compressed hunk per call. chd_decode_block picks a decoder by the codec's
// four-character code; the plain codecs write straight into dst, while the CD codecs decode sector
// data and subcode into two separate buffers and then weave them together frame by frame. The
// library states and those buffers live in ChdCodecs and are reused from hunk to hunk, so one
// ChdCodecs can serve only one call at a time. Each decoder checks that it produced exactly the
// byte count asked for, so a short result is a failure.
constexpr u32 kFrameBytes = 2448;
// A CD frame is a raw sector followed by these 96 bytes: 2352 + 96 = 2448. interleave_frames steps
// by the sum and fills by the parts, so the three sizes must agree.
constexpr u32 kSubcodeBytes = 96;

}  // namespace

// Owns its library handles and releases them in the destructor. It is passed around by pointer
// only; a copy would release the same handles twice.
struct ChdCodecs {
    z_stream inflater{};
    // Set only when inflateInit2 succeeded. It guards both inflate_raw and the inflateEnd call in
    // the destructor.
    bool inflater_ready = false;
    ZSTD_DCtx* zstd = nullptr;
    lzma_stream lzma = LZMA_STREAM_INIT;  // kept so its allocations are reused
    std::vector<u8> scratch;  // sector part of the CD codecs
    std::vector<u8> subcode;

    ~ChdCodecs() {
        if (inflater_ready) inflateEnd(&inflater);
        if (zstd) ZSTD_freeDCtx(zstd);
        lzma_end(&lzma);
    }
};

ChdCodecs* chd_codecs_create() {
    ChdCodecs* c = new ChdCodecs;
    // Negative window bits select raw deflate: a 32 KiB window and no zlib header or checksum. A
    // failure here is not reported by this function; it only makes the codecs that need deflate
    // return false later.
    c->inflater_ready = inflateInit2(&c->inflater, -15) == Z_OK;
    c->zstd = ZSTD_createDCtx();
    return c;
}

void chd_codecs_destroy(ChdCodecs* codecs) { delete codecs; }

// Takes the data a byte at a time, most significant bit first, through a table of 256 remainders.
// Empty input returns the start value 0xFFFF; the ASCII digits "123456789" give 0x29B1.
u16 chd_crc16(const u8* data, size_t length) {
    static const auto table = [] {
        std::vector<u16> t(256);
        for (u32 i = 0; i < 256; ++i) {
            u32 crc = i << 8;
            // The bit test sees crc before the shift. For i = 1 the value starts at 0x0100,
            // reaches 0x8000 after seven shifts, and the eighth gives 0x11021, which the cast
            // below cuts to 0x1021.
            for (int k = 0; k < 8; ++k) crc = (crc << 1) ^ ((crc & 0x8000) ? 0x1021u : 0u);
            t[i] = static_cast<u16>(crc);
        }
        return t;
    }();
    u16 crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) crc = static_cast<u16>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

namespace {

bool inflate_raw(ChdCodecs* c, const u8* src, size_t length, u8* dst, size_t out_bytes) {
    // The reset keeps the allocated window but sets total_out back to zero, which the size check
    // at the end relies on.
    if (!c->inflater_ready || inflateReset(&c->inflater) != Z_OK) return false;
    c->inflater.next_in = const_cast<Bytef*>(src);
    c->inflater.avail_in = static_cast<uInt>(length);
    c->inflater.next_out = dst;
    c->inflater.avail_out = static_cast<uInt>(out_bytes);
    int rc = inflate(&c->inflater, Z_FINISH);
    // A stream that ends early fails on total_out. One that needs more room than out_bytes stops
    // with Z_BUF_ERROR and fails on rc.
    return (rc == Z_STREAM_END || rc == Z_OK) && c->inflater.total_out == out_bytes;
}

// The block carries no LZMA header, so the decoder has to be told the properties that a header
// would hold. The preset fills every option field first, and the assignments after it override the
// ones that matter here.
bool lzma_raw(ChdCodecs* c, const u8* src, size_t length, u8* dst, size_t out_bytes) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 0)) return false;
    // No match can reach back further than the output already written, so a dictionary as large as
    // the output is enough. 4096 is the smallest size liblzma accepts.
    options.dict_size = std::max<u32>(4096, static_cast<u32>(out_bytes));
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.preset_dict = nullptr;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream& strm = c->lzma;
    // Initializing a stream that was used before restarts its counters and lets liblzma reuse its
    // memory.
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
    strm.next_in = src;
    strm.avail_in = length;
    strm.next_out = dst;
    strm.avail_out = out_bytes;
    lzma_ret rc = lzma_code(&strm, LZMA_RUN);
    // Raw LZMA data may lack an end marker, in which case a full output buffer leaves rc at
    // LZMA_OK. The output size is what decides.
    return (rc == LZMA_OK || rc == LZMA_STREAM_END) && strm.total_out == out_bytes;
}

bool zstd_raw(ChdCodecs* c, const u8* src, size_t length, u8* dst, size_t out_bytes) {
    if (!c->zstd) return false;
    size_t got = ZSTD_decompressDCtx(c->zstd, dst, out_bytes, src, length);
    // A valid frame that holds less than a hunk is no zstd error, hence the separate size check.
    return !ZSTD_isError(got) && got == out_bytes;
}

// The code table and the symbols share one bit stream: the import leaves the reader at the first
// symbol.
bool huff_decode(const u8* src, size_t length, u8* dst, size_t out_bytes) {
    ChdBitReader bits(src, length);
    ChdHuffman tree(256, 16);
    if (!tree.import_tree_huffman(bits)) return false;
    for (size_t i = 0; i < out_bytes; ++i) {
        int symbol = tree.decode(bits);
        if (symbol < 0) return false;
        dst[i] = static_cast<u8>(symbol);
    }
    // Past its end the reader supplies zeros, which may still decode to symbols, so a truncated
    // block shows up only here.
    return !bits.overflowed();
}

// Headerless FLAC frames, fed to libFLAC behind a synthetic STREAMINFO.
struct FlacJob {
    u8 header[42];
    const u8* src;
    size_t length;
    size_t handed = 0;  // bytes of header + src handed to the decoder
    u8* dst;
    // A frame in this struct is one stereo sample pair of 4 bytes, not a 2448-byte CD frame.
    size_t frames_wanted;
    size_t frames_done = 0;
    bool big_endian;
    // Set by the callbacks; flac_decode looks at it after each step.
    bool failed = false;
};

// Presents header and src as one continuous stream, and one request may cross the seam. With
// handed at 40, the next three bytes are header[40], header[41] and src[0].
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* ctx) {
    FlacJob& job = *static_cast<FlacJob*>(ctx);
    const size_t total = sizeof job.header + job.length;
    if (job.handed >= total) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    size_t n = std::min(*bytes, total - job.handed);
    for (size_t i = 0; i < n; ++i) {
        size_t at = job.handed + i;
        buffer[i] = at < sizeof job.header ? job.header[at] : job.src[at - sizeof job.header];
    }
    job.handed += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// libFLAC subtracts the bytes it has buffered but not used from this offset. Without this
// callback, flac_decode could not learn where the frames end.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* ctx) {
    *offset = static_cast<FlacJob*>(ctx)->handed;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* ctx) {
    FlacJob& job = *static_cast<FlacJob*>(ctx);
    // The loop below reads buffer[0] and buffer[1], and a mono frame has no second channel.
    if (frame->header.channels != 2) {
        job.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Samples beyond frames_wanted are dropped, so a long last block cannot run past dst.
    for (u32 i = 0; i < frame->header.blocksize && job.frames_done < job.frames_wanted; ++i) {
        u8* out = job.dst + job.frames_done * 4;
        for (int ch = 0; ch < 2; ++ch) {
            u16 s = static_cast<u16>(buffer[ch][i]);
            // Sample 0x1234 is stored as 12 34 when big_endian is set, otherwise as 34 12.
            out[ch * 2 + 0] = static_cast<u8>(job.big_endian ? s >> 8 : s);
            out[ch * 2 + 1] = static_cast<u8>(job.big_endian ? s : s >> 8);
        }
        ++job.frames_done;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC would search for the next frame and carry on after an error; the flag makes the whole
// block fail instead.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ctx) {
    static_cast<FlacJob*>(ctx)->failed = true;
}

// Builds 42 bytes: a 4-byte marker, a 4-byte block header and the 34-byte STREAMINFO. block_size
// is stored as both minimum and maximum and must fit in 16 bits. Fields left at zero, such as the
// frame sizes and the MD5, mean unknown.
void flac_header(u8 h[42], u32 block_size) {
    std::memset(h, 0, 42);
    std::memcpy(h, "fLaC", 4);
    h[4] = 0x80;  // last metadata block, STREAMINFO
    h[7] = 34;
    u8* si = h + 8;
    si[0] = static_cast<u8>(block_size >> 8);
    si[1] = static_cast<u8>(block_size);
    si[2] = si[0];
    si[3] = si[1];
    // 44100 Hz, 2 channels, 16 bits, unknown total.
    si[10] = 0x0A;
    si[11] = 0xC4;
    // The high four bits end the 20-bit rate (44100 is 0x0AC44). The low four, 0010, hold channels
    // minus one (001) and the top bit of the sample width minus one (01111), whose other bits open
    // the next byte.
    si[12] = 0x42;
    si[13] = 0xF0;
}

// Decodes samples into dst; *consumed gets the bytes of src the frames used.
bool flac_decode(const u8* src, size_t length, u8* dst, size_t out_bytes, u32 block_size, bool big_endian,
                 size_t* consumed) {
    FlacJob job{};
    flac_header(job.header, block_size);
    job.src = src;
    job.length = length;
    job.dst = dst;
    job.frames_wanted = out_bytes / 4;
    job.big_endian = big_endian;
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    if (!d) return false;
    FLAC__stream_decoder_set_md5_checking(d, false);
    bool ok = FLAC__stream_decoder_init_stream(d, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write,
                                               nullptr, flac_error, &job) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    for (int guard = 0; ok && !job.failed && job.frames_done < job.frames_wanted; ++guard) {
        if (guard > 65536) ok = false;
        // Each call handles one metadata block or one audio frame, so the first pass may yield no
        // samples. Running out of data is acceptable only once all the wanted samples have
        // arrived.
        if (!FLAC__stream_decoder_process_single(d) ||
            FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM)
            ok = job.frames_done >= job.frames_wanted;
        if (!ok) break;
    }
    ok = ok && !job.failed && job.frames_done == job.frames_wanted;
    if (ok && consumed) {
        FLAC__uint64 pos = 0;
        // The position counts the synthetic header too: 1042 means that 1000 bytes of src were
        // used. The upper bound lets the caller compute length - used without wrapping.
        ok = FLAC__stream_decoder_get_decode_position(d, &pos) && pos >= sizeof job.header &&
             pos - sizeof job.header <= length;
        if (ok) *consumed = static_cast<size_t>(pos - sizeof job.header);
    }
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
    return ok;
}

// Halves the count until it fits: a CD hunk of 8 frames has 8 * 588 = 4704 samples, which gives
// 2352 under a limit of 2352.
u32 flac_block_size(u32 samples, u32 limit) {
    while (samples > limit) samples /= 2;
    return samples;
}

// Joins F sector parts and subcode parts into 2448-byte frames.
void interleave_frames(const u8* sectors, const u8* subcode, u32 frames, u8* dst) {
    for (u32 f = 0; f < frames; ++f) {
        std::memcpy(dst + f * kFrameBytes, sectors + f * kCdRawSectorBytes, kCdRawSectorBytes);
        std::memcpy(dst + f * kFrameBytes + kCdRawSectorBytes, subcode + f * kSubcodeBytes, kSubcodeBytes);
    }
}

// The block holds a bitmap with one bit per frame, the big-endian byte count of the sector part,
// the sector part itself, and the subcode up to the end.
bool decode_cd_lossless(ChdCodecs* c, u32 codec, const u8* src, size_t length, u8* dst, u32 hunk_bytes) {
    const u32 frames = hunk_bytes / kFrameBytes;
    if (frames == 0 || hunk_bytes % kFrameBytes != 0) return false;
    const size_t ecc_bytes = (frames + 7) / 8;
    // The width of the count depends on the decoded hunk size: 8 frames (19584 bytes) use two
    // bytes, 27 frames (66096 bytes) use three.
    const size_t len_bytes = hunk_bytes < 65536 ? 2 : 3;
    if (length < ecc_bytes + len_bytes) return false;
    size_t base = 0;
    for (size_t i = 0; i < len_bytes; ++i) base = (base << 8) | src[ecc_bytes + i];
    const size_t header = ecc_bytes + len_bytes;
    // The length check above keeps this subtraction from wrapping, and this test keeps sub_data
    // inside the block.
    if (base > length - header) return false;
    const u8* base_data = src + header;
    const u8* sub_data = base_data + base;
    const size_t sub_length = length - header - base;
    c->scratch.resize(size_t{frames} * kCdRawSectorBytes);
    c->subcode.resize(size_t{frames} * kSubcodeBytes);
    bool ok = false;
    if (codec == chd_fourcc("cdzl")) {
        ok = inflate_raw(c, base_data, base, c->scratch.data(), c->scratch.size()) &&
             inflate_raw(c, sub_data, sub_length, c->subcode.data(), c->subcode.size());
    } else if (codec == chd_fourcc("cdlz")) {
        // Only the sector part is LZMA here; the subcode is raw deflate, as in cdzl.
        ok = lzma_raw(c, base_data, base, c->scratch.data(), c->scratch.size()) &&
             inflate_raw(c, sub_data, sub_length, c->subcode.data(), c->subcode.size());
    } else {
        ok = zstd_raw(c, base_data, base, c->scratch.data(), c->scratch.size()) &&
             zstd_raw(c, sub_data, sub_length, c->subcode.data(), c->subcode.size());
    }
    if (!ok) return false;
    interleave_frames(c->scratch.data(), c->subcode.data(), frames, dst);
    for (u32 f = 0; f < frames; ++f) {
        // Bits run from the lowest upwards: frame 10 is bit 2 of byte 1. A set bit means that the
        // sync pattern and ECC are rebuilt in dst instead of being taken from the decoded data.
        if (!(src[f / 8] & (1u << (f % 8)))) continue;
        u8* frame = dst + f * kFrameBytes;
        std::memcpy(frame, kCdSyncPattern, sizeof kCdSyncPattern);
        cd_write_ecc(frame);
    }
    return true;
}

// This form has no bitmap and no stored length. The subcode starts wherever the FLAC frames end,
// so the audio has to be decoded first.
bool decode_cdfl(ChdCodecs* c, const u8* src, size_t length, u8* dst, u32 hunk_bytes) {
    const u32 frames = hunk_bytes / kFrameBytes;
    if (frames == 0 || hunk_bytes % kFrameBytes != 0) return false;
    c->scratch.resize(size_t{frames} * kCdRawSectorBytes);
    c->subcode.resize(size_t{frames} * kSubcodeBytes);
    size_t used = 0;
    if (!flac_decode(src, length, c->scratch.data(), c->scratch.size(), flac_block_size(frames * 588, 2352), true,
                     &used))
        return false;
    if (!inflate_raw(c, src + used, length - used, c->subcode.data(), c->subcode.size())) return false;
    interleave_frames(c->scratch.data(), c->subcode.data(), frames, dst);
    return true;
}

}  // namespace

// dst may be partly written when this returns false. The hunk's CRC is not checked here.
bool chd_decode_block(ChdCodecs* c, u32 codec, const u8* src, size_t length, u8* dst, u32 hunk_bytes) {
    if (!c || !src || !dst) return false;
    if (codec == chd_fourcc("zlib")) return inflate_raw(c, src, length, dst, hunk_bytes);
    if (codec == chd_fourcc("lzma")) return lzma_raw(c, src, length, dst, hunk_bytes);
    if (codec == chd_fourcc("zstd")) return zstd_raw(c, src, length, dst, hunk_bytes);
    if (codec == chd_fourcc("huff")) return huff_decode(src, length, dst, hunk_bytes);
    if (codec == chd_fourcc("flac")) {
        // The first byte gives the byte order of the output samples, L for little and B for big
        // endian. The length test must come first so that src[0] exists.
        if (length < 1 || (src[0] != 'L' && src[0] != 'B') || hunk_bytes % 4 != 0) return false;
        return flac_decode(src + 1, length - 1, dst, hunk_bytes, flac_block_size(hunk_bytes / 4, 2048),
                           src[0] == 'B', nullptr);
    }
    if (codec == chd_fourcc("cdzl") || codec == chd_fourcc("cdlz") || codec == chd_fourcc("cdzs"))
        return decode_cd_lossless(c, codec, src, length, dst, hunk_bytes);
    if (codec == chd_fourcc("cdfl")) return decode_cdfl(c, src, length, dst, hunk_bytes);
    return false;
}
