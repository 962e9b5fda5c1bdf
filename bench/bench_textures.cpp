// Texture packs: the per-draw lookup with a ready upload-hash match, the
// tracker's write handling with 1,000 tracked uploads (outside every upload
// and cutting one), recording an upload, decoding a replacement image, and
// texture dumping (noting a draw, capturing uploads, writing dump files);
// hash-named packs: the lookup on a 500-entry pack (a cold candidate
// collection, a memo hit, one ready image, a cached composition) and the
// composition build with and without the linear filter.
#include "bench/bench.h"

#include "gl/png_writer.h"

#include "textures/hd_image.h"
#include "textures/hd_named_state.h"
#include "textures/hd_session.h"
#include "textures/hd_session_state.h"
#include "textures/hd_track.h"
#include "textures/hd_upload_tracker.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// An RGBA PNG of w x h from the runtime's PNG writer (stored deflate blocks).
std::vector<u8> stored_png(u32 w, u32 h) {
    std::vector<u8> rgba;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) rgba.insert(rgba.end(), {u8(x), u8(y), u8(x ^ y), 255});
    std::FILE* f = std::tmpfile();
    if (!f) return {};
    png_write_rgba(f, rgba.data(), w, h);
    // The write leaves the position at the end of the file, so ftell gives the PNG's size. A short
    // read returns an empty vector, as a failed tmpfile does, and closing the file also deletes
    // it.
    std::vector<u8> bytes(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

// Runs the body in batches until a quarter of a second has passed, so one clock read is spread
// over 1024 calls. The argument restarts at 0 with each batch; the bodies that take it modulo 16
// or 128 still cycle evenly, since both divide 1024.
template <typename Body>
double ns_per_call(Body body) {
    constexpr int kBatch = 1024;
    const double start = bench::now_seconds();
    double elapsed = 0;
    u64 calls = 0;
    do {
        for (int i = 0; i < kBatch; ++i) body(i);
        calls += kBatch;
        elapsed = bench::now_seconds() - start;
    } while (elapsed < 0.25);
    return elapsed * 1e9 / static_cast<double>(calls);
}

// Lays 8 x 8 uploads in rows of 40 without overlap: number 41 goes to (8, 8). A count of 1000
// fills 25 rows, x 0 to 319 and y 0 to 199, and the callers choose their write positions by that
// area. The caller frees the tracker.
HdUploadTracker* tracker_with_uploads(int count) {
    HdUploadTracker* t = hd_upload_tracker_create();
    std::vector<u16> texels(64, 1);
    for (int i = 0; i < count; ++i)
        hd_upload_tracker_record(t, u32(i % 40) * 8, u32(i / 40) * 8, 8, 8, texels.data(), texels.size(), nullptr);
    return t;
}

// A C16 replacement file of a sw x sh source whose texels hash to hash.
void add_named(const std::filesystem::path& folder, u8 kind, u64 hash, u16 sw, u16 sh, u16 x, u16 y, u16 w, u16 h,
               u32 image_w, u32 image_h) {
    HdReplacementKey key;
    key.kind = kind;
    key.mode = 2;
    key.texture_hash = hash;
    key.source_width = sw;
    key.source_height = sh;
    key.x = x, key.y = y, key.w = w, key.h = h;
    // The image's size is independent of the key's: the source rectangle and hash reach the pack
    // through the file name alone, so filler entries can make do with a 1 x 1 image.
    const std::vector<u8> png = stored_png(image_w, image_h);
    std::ofstream(folder / (hd_replacement_name_string(&key) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), long(png.size()));
}

// Holds the VRAM and the scratch folder that a named-pack session works on. Use the session only
// after open() returned true, and call close() when finished: it ends the session and unbinds the
// VRAM before it deletes the folder.
struct NamedScene {
    std::filesystem::path root;
    std::vector<u16> vram = std::vector<u16>(kHdVramWords, 0);

    // A pack of 500 entries: the 16 x 16 texture at (512, 0), two 8 x 16
    // halves at (576, 0) and (584, 0), and 497 others (texupload entries of
    // other hashes and texpage entries over page 8).
    bool open() {
        char pattern[] = "/tmp/kelvane-bench-named-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        root = pattern;
        const std::filesystem::path folder = root / "replacements";
        std::filesystem::create_directories(folder);
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 32; ++x) vram[y * 1024 + 512 + x] = u16(0x1000 + x * 33 + y);
        // The value depends on x, so the halves at 576 and 584 differ by 56 in every texel and get
        // separate hashes, which makes them two textures and not one used twice.
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 16; ++x) vram[y * 1024 + 576 + x] = u16(0x2000 + x * 7 + y * 5);
        const auto hash = [&](u32 x, u32 w) {
            // Hashes the texels as they now stand in VRAM, so the fills above must come first.
            // Changing the pattern afterwards would leave file names that no longer match the
            // uploads.
            return hd_hash_vram_rect(vram.data(), vram.size(), u16(x), 0, u16(w), 16);
        };
        add_named(folder, 0, hash(512, 16), 16, 16, 0, 0, 16, 16, 32, 32);
        add_named(folder, 0, hash(576, 8), 8, 16, 0, 0, 8, 16, 16, 32);
        add_named(folder, 0, hash(584, 8), 8, 16, 0, 0, 8, 16, 16, 32);
        for (u32 i = 0; i < 450; ++i) add_named(folder, 0, 0x5EED0000u + i, 16, 16, 0, 0, 16, 16, 1, 1);
        // The hash and the width both change with i, so the widths run from 8 to 54. Together with
        // the 3 real entries and the 450 above this makes 500.
        for (u32 i = 0; i < 47; ++i) add_named(folder, 1, 0xFACE0000u + i, 256, 256, 0, 0, 8 + i, 16, 1, 1);
        char error[256];
        hd_bind_vram(vram.data());
        if (!hd_session_open(root.c_str(), 1, 0, error, sizeof error)) {
            std::printf("textures/lookup_named: %s\n", error);
            return false;
        }
        // These rectangles must equal the ones hashed for the first three entries. An upload of
        // another size or position would cover other texels than those the file names stand for.
        hd_track_upload(512, 0, 16, 16);
        hd_track_upload(576, 0, 8, 16);
        hd_track_upload(584, 0, 8, 16);
        return true;
    }
    void close() {
        hd_session_close();
        hd_bind_vram(nullptr);
        std::filesystem::remove_all(root);
    }
};

// Looks the draw up until its replacement is decoded (bounded).
bool lookup_ready(u16 texpage, const s32 bounds[4], HdDrawReplacement* r) {
    // Up to 5000 tries with at least a millisecond between them, so an image that never becomes
    // ready costs some five seconds and then returns false. After true the caller has to release
    // r.
    for (int i = 0; i < 5000; ++i) {
        if (hd_lookup_draw(texpage, 0, 0, bounds, 0, 0, r)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A 15-bit draw of texels 0..u_max, rows 0..v_max of the page at page_x.
HdTextureUse page_use(const std::vector<u16>& vram, u16 page_x, u8 u_max, u8 v_max) {
    // page_x is a column of VRAM, such as 512, and not a page number. At 15 bits a texel is one
    // VRAM word, so u_max 15 spans 16 columns.
    HdTextureUse use;
    use.page_x = page_x;
    use.mode = 2;
    use.u_max = u_max;
    use.v_max = v_max;
    use.vram = vram.data();
    use.vram_words = vram.size();
    return use;
}

}  // namespace

BENCHMARK_FN("textures/lookup_upload_hash") {
    char pattern[] = "/tmp/kelvane-bench-hd-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    const std::filesystem::path pack = pattern;
    std::vector<u16> vram(kHdVramWords, 0);
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 16; ++x) vram[y * 1024 + 128 + x] = 0x7C1F;
    // The same 256 texels as the 16 x 16 block just written to VRAM. Their CRC becomes the file
    // name, so the two fill values have to stay equal for the upload to find its replacement.
    std::vector<u16> texels(256, 0x7C1F);
    char name[32];
    std::snprintf(name, sizeof name, "%08X-0.png", hd_texel_crc32(texels.data(), texels.size()));
    const std::vector<u8> png = stored_png(32, 32);
    std::ofstream(pack / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
    char error[256];
    hd_bind_vram(vram.data());
    if (!hd_session_open(pack.c_str(), 1, 0, error, sizeof error)) {
        std::printf("textures/lookup_upload_hash: %s\n", error);
        return;
    }
    hd_track_upload(128, 0, 16, 16);
    const s32 bounds[4] = {0, 0, 15, 15};
    HdDrawReplacement r;
    // Waits for the decoding here, outside the timed loop. The texpage value names page 2, at 2 *
    // 64 = 128 where the upload lies, with 2 in the colour mode bits for 15-bit texels.
    lookup_ready(2 | (2 << 7), bounds, &r);
    hd_release_draw_replacement(&r);
    // Each lookup is paired with a release, so the figure includes both and no references pile up
    // over the loop.
    const double ns = ns_per_call([&](int) {
        hd_lookup_draw(2 | (2 << 7), 0, 0, bounds, 0, 0, &r);
        hd_release_draw_replacement(&r);
    });
    bench::report("textured draw with a ready match", ns / 1000.0, "us (goal <= 2)");
    hd_session_close();
    hd_bind_vram(nullptr);
    std::filesystem::remove_all(pack);
}

BENCHMARK_FN("textures/tracker_invalidate") {
    HdUploadTracker* t = tracker_with_uploads(1000);
    // The uploads end at x 319 and y 199, so a write at (900, 400) touches none and the tracker
    // stays the same for every call.
    const double outside = ns_per_call([&](int) { hd_upload_tracker_invalidate(t, 900, 400, 8, 8); });
    bench::report("1,000 uploads, write outside the dirty bounds", outside, "ns (goal <= 20)");
    // Each write cuts one texel out of a different upload.
    const double start = bench::now_seconds();
    // Follows the grid of tracker_with_uploads, three texels in: i = 41 writes (11, 11), inside
    // the upload at (8, 8). An upload is whole only for its first cut, so this is a single pass
    // over the 1000 and not a repeating ns_per_call.
    for (int i = 0; i < 1000; ++i) hd_upload_tracker_invalidate(t, u32(i % 40) * 8 + 3, u32(i / 40) * 8 + 3, 1, 1);
    const double us = (bench::now_seconds() - start) * 1e6 / 1000;
    bench::report("1,000 uploads, write cutting one", us, "us (goal <= 5)");
    hd_upload_tracker_free(t);
}

BENCHMARK_FN("textures/tracker_record") {
    HdUploadTracker* t = tracker_with_uploads(1000);
    std::vector<u16> texels(256, 2);
    const double ns = ns_per_call([&](int i) {
        // The 16 places run from x 512 to 767 at y 256, clear of the 1000 earlier uploads. From
        // the 17th call on, each record lands on a rectangle recorded before, so the timing
        // includes replacing it.
        hd_upload_tracker_record(t, 512 + u32(i % 16) * 16, 256, 16, 16, texels.data(), texels.size(), nullptr);
    });
    bench::report("16 x 16 upload beside 1,000 others", ns / 1000.0, "us");
    hd_upload_tracker_free(t);
}

BENCHMARK_FN("textures/decode") {
    const std::vector<u8> png = stored_png(256, 256);
    Image image;
    std::string error;
    const double ns = ns_per_call([&](int) { hd_image_decode(png.data(), png.size(), kHdImageDefaultBudget, &image, &error); });
    // Bytes per nanosecond times 1000 is MB/s, counted on the decoded pixels and not on the file:
    // a decode of 1,000,000 ns gives about 262.
    bench::report("256 x 256 RGBA PNG", 256.0 * 256 * 4 / ns * 1e3, "MB/s decoded");
}

BENCHMARK_FN("textures/dump_note") {
    char pattern[] = "/tmp/kelvane-bench-dump-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    const std::filesystem::path pack = pattern;
    std::vector<u16> vram(kHdVramWords, 0);
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 4; ++x) vram[y * 1024 + 128 + x] = u16(x * 0x1111 + y);
    char error[256];
    hd_bind_vram(vram.data());
    if (!hd_session_open(pack.c_str(), 0, 1, error, sizeof error)) {
        std::printf("textures/dump_note: %s\n", error);
        return;
    }
    // The width is in VRAM words. Four words hold 16 texels at 4 bits each, which is the 0 to 15
    // range of the bounds below.
    hd_track_upload(128, 0, 4, 16);
    // A 4-bit page at x 128 with the CLUT at (0, 480); the record exists
    // after the first call and stays the same.
    const s32 bounds[4] = {0, 0, 15, 15};
    const s32 texpage = 2;
    hd_note_texpage_use(texpage, 0, 480, bounds, 0, 0);
    const double ns = ns_per_call([&](int) { hd_note_texpage_use(texpage, 0, 480, bounds, 0, 0); });
    bench::report("textured draw while dumping, records unchanged", ns / 1000.0, "us (goal <= 1)");
    hd_session_close();
    hd_bind_vram(nullptr);
    std::filesystem::remove_all(pack);
}

BENCHMARK_FN("textures/source_capture") {
    char pattern[] = "/tmp/kelvane-bench-capture-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    HdNamedPack* pack = nullptr;
    char error[256];
    if (!hd_named_pack_load(pattern, &pack, error, sizeof error)) {
        std::printf("textures/source_capture: %s\n", error);
        return;
    }
    std::vector<u16> vram(kHdVramWords, 0);
    // The factor is odd, so the low 16 bits take 65,536 different values before they repeat, which
    // is 64 rows of VRAM. No texel repeats within a 64 x 64 block, and the 16 blocks side by side
    // all differ.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = u16(i * 40503u);
    // 64 x 64 uploads over a grid of 128 places: each replaces the one
    // captured there before.
    const double ns = ns_per_call([&](int i) {
        // Sixteen places to a row and eight rows tile the whole 1024 x 512 VRAM: place 17 is at
        // (64, 64).
        const u32 place = u32(i) % 128;
        hd_dump_capture_upload(pack, place % 16 * 64, place / 16 * 64, 64, 64, vram.data(), vram.size());
    });
    bench::report("64 x 64 uploads captured (XXH3 included)", 1e9 / ns, "uploads/s");
    hd_named_pack_free(pack);
    std::filesystem::remove_all(pattern);
}

BENCHMARK_FN("textures/dump_write") {
    char pattern[] = "/tmp/kelvane-bench-write-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    const std::filesystem::path dir = pattern;
    Image image;
    image.width = image.height = 256;
    image.pixels.resize(256 * 256 * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = u8(i * 7);
    constexpr int kFiles = 64;
    const double start = bench::now_seconds();
    for (int i = 0; i < kFiles; ++i) hd_dump_write_file(dir / ("d" + std::to_string(i) + ".png"), image);
    const double seconds = bench::now_seconds() - start;
    // Counts raw pixel bytes, 262,144 for each file, whatever size the files have on disk.
    bench::report("256 x 256 RGBA dump files", kFiles * image.pixels.size() / seconds / 1e6, "MB/s written");
    std::filesystem::remove_all(dir);
}

BENCHMARK_FN("textures/lookup_named") {
    NamedScene scene;
    if (!scene.open()) return;
    // Borrowed from the open session, so it must not be used after scene.close().
    HdNamedPack* pack = hd_module().session->named;
    const HdTextureUse use = page_use(scene.vram, 512, 15, 15);
    HdCandidate out[64];
    size_t count = 0;
    const double cold = ns_per_call([&](int) {
        hd_lookup_reset(pack);
        hd_pack_collect_candidates(pack, &use, 0, out, 64, &count);
    });
    bench::report("cold candidate collection (no memo, no region hashes)", cold / 1000.0, "us");
    const double warm = ns_per_call([&](int) {
        // Drops the remembered answers but keeps the region hashes, so the gap to the cold figure
        // is what hashing the regions costs. The memo loop after this one drops nothing and finds
        // the answer left by the last call here.
        hd_lookup_forget_answers(pack);
        hd_pack_collect_candidates(pack, &use, 0, out, 64, &count);
    });
    bench::report("candidate collection with the region hashes cached", warm / 1000.0, "us");
    const double memo = ns_per_call([&](int) { hd_pack_collect_candidates(pack, &use, 0, out, 64, &count); });
    bench::report("memo hit", memo / 1000.0, "us");

    // Page numbers count 64 columns: page 8 is at 512 with the single 16 x 16 texture, page 9 at
    // 576 with the two halves. The same 16 x 16 bounds therefore need one image on the first and a
    // composition of two on the second.
    const u16 page8 = 8 | (2 << 7), page9 = 9 | (2 << 7);
    const s32 bounds[4] = {0, 0, 15, 15};
    HdDrawReplacement r;
    // Both pages are brought to readiness before any timing, so the loops below measure neither
    // decoding nor the first composition. The release comes before the check because ready already
    // holds the result.
    for (const u16 page : {page8, page9}) {
        const bool ready = lookup_ready(page, bounds, &r);
        hd_release_draw_replacement(&r);
        if (!ready) {
            std::printf("textures/lookup_named: replacements never became ready\n");
            scene.close();
            return;
        }
    }
    const double single = ns_per_call([&](int) {
        hd_lookup_draw(page8, 0, 0, bounds, 0, 0, &r);
        hd_release_draw_replacement(&r);
    });
    bench::report("textured draw, one ready image (memo hit)", single / 1000.0, "us (goal <= 1)");
    const double composed = ns_per_call([&](int) {
        hd_lookup_draw(page9, 0, 0, bounds, 0, 0, &r);
        hd_release_draw_replacement(&r);
    });
    bench::report("textured draw, cached composition", composed / 1000.0, "us (goal <= 2)");
    scene.close();
}

BENCHMARK_FN("textures/compose") {
    NamedScene scene;
    if (!scene.open()) return;
    HdTextureSession* session = hd_module().session;
    // A 32 x 16 draw from the two halves of page 9 on: two images at four
    // times their size make a 128 x 64 composition.
    const HdTextureUse use = page_use(scene.vram, 576, 31, 15);
    HdCandidate c[2];
    for (int k = 0; k < 2; ++k) {
        c[k].entry = u64(k + 1);
        // The halves sit side by side: k = 0 covers u 0 to 7 and k = 1 covers u 8 to 15. At 8 x 16
        // source texels each, the 32 x 64 images below are four times as large.
        c[k].u_offset = c[k].u_start = 8 * k;
        c[k].width = c[k].u_size = 8;
        c[k].height = c[k].v_size = 16;
    }
    std::vector<u8> pixels(32 * 64 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = u8(i * 7 + (i % 4 == 3 ? 255 : 0));
    // Both references share one pixel buffer, with rows of 32 * 4 = 128 bytes, so pixels has to
    // outlive the builds.
    const HdImageRef images[2] = {{pixels.data(), 32, 64, 128, nullptr}, {pixels.data(), 32, 64, 128, nullptr}};
    u16 clut[256];
    std::vector<u64> signature;
    hd_composition_signature(&signature, &use, c, 2, clut);
    for (const bool linear : {false, true}) {
        // The build call takes no filter argument, so the choice is made in the open session's
        // config, and it must be set before the builds start.
        session->named->config.replacement_scale_linear_filter = linear;
        u64 pixels_built = 0, serial = 0;
        const double start = bench::now_seconds();
        double elapsed = 0;
        do {
            std::vector<u64> unique = signature;
            // The serial gives each build in this loop a signature of its own. The copy is needed
            // because the build takes the vector by move, while the base signature serves every
            // round.
            unique.push_back(++serial);
            const auto built = hd_composition_build(&use, c, images, 2, std::move(unique), clut);
            // Counts the pixels produced, 128 x 64 = 8192 for a full build. A build that returns
            // nothing adds no pixels, though its time still counts.
            if (built) pixels_built += u64{built->width} * built->height;
            elapsed = bench::now_seconds() - start;
        } while (elapsed < 0.5);
        bench::report(linear ? "build with the linear filter" : "build, nearest", double(pixels_built) / elapsed / 1e6,
                      "Mpixel/s");
    }
    scene.close();
}
