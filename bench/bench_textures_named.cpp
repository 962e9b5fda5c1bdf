// Replacement from hash-named packs: the per-draw lookup on a 500-entry pack
// (a cold candidate collection, a memo hit, a single ready image and a
// cached composition), and the composition build with and without the
// linear filter.
#include "bench/bench.h"

#include "gl/png_writer.h"

#include "textures/hd_named_state.h"
#include "textures/hd_session.h"
#include "textures/hd_session_state.h"
#include "textures/hd_track.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Times body in batches of 256 so that the two clock reads are spread over many calls, and keeps
// adding batches until 0.25 s have passed. The first batch is unconditional, so calls is never 0
// at the division. Body gets 0 to 255, restarting with each batch. 1000 batches in 0.256 s give
// 0.256e9 / 256000 = 1000 ns.
template <typename Body>
double ns_per_call_named(Body body) {
    constexpr int kBatch = 256;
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

// Writes an opaque RGBA gradient. The folder must exist already: a file that can't be opened is
// skipped without a message. The u8 casts wrap x * 4 from 64 pixels on; the images here are at
// most 32 wide.
void write_png(const fs::path& path, u32 w, u32 h) {
    std::vector<u8> rgba;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) rgba.insert(rgba.end(), {u8(x * 4), u8(y * 4), u8(x ^ y), 255});
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        png_write_rgba(f, rgba.data(), w, h);
        std::fclose(f);
    }
}

// Names a C16 replacement of a w x h (words x rows) upload whose texels hash to hash.
void add_named(const fs::path& folder, u8 kind, u64 hash, u16 sw, u16 sh, u16 x, u16 y, u16 w, u16 h, u32 image_w,
               u32 image_h) {
    HdReplacementKey key;
    key.kind = kind;
    key.mode = 2;
    key.texture_hash = hash;
    key.source_width = sw;
    key.source_height = sh;
    key.x = x, key.y = y, key.w = w, key.h = h;
    // The key travels only in the file name, so the image may have another size than the texels it
    // replaces, such as 32 x 32 for a 16 x 16 source.
    write_png(folder / (hd_replacement_name_string(&key) + ".png"), image_w, image_h);
}

// Owns the pack folder and the VRAM words. The module is handed a raw pointer to vram, so the
// scene must outlive the session, and close() has to be called by hand because there is no
// destructor.
struct NamedScene {
    fs::path root;
    std::vector<u16> vram = std::vector<u16>(kHdVramWords, 0);

    // A pack of 500 entries: the 16 x 16 texture at (512, 0), two 8 x 16
    // halves at (576, 0) and (584, 0), and 497 others (texupload entries of
    // other hashes and texpage entries over page 8).
    bool open() {
        char pattern[] = "/tmp/kelvane-bench-named-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        root = pattern;
        const fs::path folder = root / "replacements";
        fs::create_directories(folder);
        // The texels must be in place before the hashes below are taken, since the file names are
        // built from them. Rows are 1024 words apart.
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 32; ++x) vram[y * 1024 + 512 + x] = u16(0x1000 + x * 33 + y);
        // One 16-word ramp covers both halves. Their first words are 0x2000 and 0x2000 + 8 * 7 =
        // 0x2038, so the halves differ in content.
        for (u32 y = 0; y < 16; ++y)
            for (u32 x = 0; x < 16; ++x) vram[y * 1024 + 576 + x] = u16(0x2000 + x * 7 + y * 5);
        const auto hash = [&](u32 x, u32 w) { return hd_hash_vram_rect(vram.data(), vram.size(), u16(x), 0, u16(w), 16); };
        add_named(folder, 0, hash(512, 16), 16, 16, 0, 0, 16, 16, 32, 32);
        add_named(folder, 0, hash(576, 8), 8, 16, 0, 0, 8, 16, 16, 32);
        add_named(folder, 0, hash(584, 8), 8, 16, 0, 0, 8, 16, 16, 32);
        // 450 here, 47 below and the 3 above make 500. Their images are 1 x 1, which keeps writing
        // the pack cheap.
        for (u32 i = 0; i < 450; ++i) add_named(folder, 0, 0x5EED0000u + i, 16, 16, 0, 0, 16, 16, 1, 1);
        for (u32 i = 0; i < 47; ++i) add_named(folder, 1, 0xFACE0000u + i, 256, 256, 0, 0, 8 + i, 16, 1, 1);
        char error[256];
        hd_bind_vram(vram.data());
        if (!hd_session_open(root.c_str(), 1, 0, error, sizeof error)) {
            std::printf("textures/lookup_named: %s\n", error);
            return false;
        }
        // The same three rectangles that were hashed for the names above, reported once the
        // session is open.
        hd_track_upload(512, 0, 16, 16);
        hd_track_upload(576, 0, 8, 16);
        hd_track_upload(584, 0, 8, 16);
        return true;
    }
    void close() {
        // The session goes first, while the VRAM pointer bound for it is still valid.
        hd_session_close();
        hd_bind_vram(nullptr);
        fs::remove_all(root);
    }
};

// Polls about once per millisecond, up to 5000 times, because a replacement may not be ready on
// the first draw. On true, r holds the result and the caller has to release it.
bool lookup(u16 texpage, const s32 bounds[4], HdDrawReplacement* r) {
    for (int i = 0; i < 5000; ++i) {
        if (hd_lookup_draw(texpage, 0, 0, bounds, 0, 0, r)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

BENCHMARK_FN("textures/lookup_named") {
    NamedScene scene;
    if (!scene.open()) return;
    HdNamedPack* pack = hd_module().session->named;
    HdTextureUse use;
    use.page_x = 512;
    use.mode = 2;
    // The maxima are inclusive: 0 to 15 is the whole 16-texel side.
    use.u_max = 15;
    use.v_max = 15;
    use.vram = scene.vram.data();
    use.vram_words = scene.vram.size();
    HdCandidate out[64];
    size_t count = 0;
    const double cold = ns_per_call_named([&](int) {
        // Resetting inside the timed body makes every call start cold; the cost of the reset is
        // part of the figure.
        hd_lookup_reset(pack);
        hd_pack_collect_candidates(pack, &use, 0, out, 64, &count);
    });
    bench::report("cold candidate collection (no memo, no region hashes)", cold / 1000.0, "us");
    const double warm = ns_per_call_named([&](int) {
        // Drops the remembered answers but keeps the region hashes, so the difference to the cold
        // figure is the hashing.
        hd_lookup_forget_answers(pack);
        hd_pack_collect_candidates(pack, &use, 0, out, 64, &count);
    });
    bench::report("candidate collection with the region hashes cached", warm / 1000.0, "us");
    // The last warm call left its answer behind, so even the first call here can hit.
    const double memo = ns_per_call_named([&](int) { hd_pack_collect_candidates(pack, &use, 0, out, 64, &count); });
    bench::report("memo hit", memo / 1000.0, "us");

    // The low bits count columns of 64 words: 8 * 64 = 512 and 9 * 64 = 576, the x of the uploads.
    // Bits 7 and 8 carry mode 2.
    const u16 page8 = 8 | (2 << 7), page9 = 9 | (2 << 7);
    const s32 bounds[4] = {0, 0, 15, 15};
    HdDrawReplacement r;
    // Both pages are brought to ready before timing, so neither loop below measures loading or a
    // first composition.
    for (const u16 page : {page8, page9}) {
        const bool ready = lookup(page, bounds, &r);
        hd_release_draw_replacement(&r);
        if (!ready) {
            std::printf("textures/lookup_named: replacements never became ready\n");
            scene.close();
            return;
        }
    }
    const double single = ns_per_call_named([&](int) {
        hd_lookup_draw(page8, 0, 0, bounds, 0, 0, &r);
        hd_release_draw_replacement(&r);
    });
    bench::report("textured draw, one ready image (memo hit)", single / 1000.0, "us (goal <= 1)");
    // The same bounds on page 9 span x 576 to 591, which is both halves, so two images have to be
    // combined.
    const double composed = ns_per_call_named([&](int) {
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
    HdTextureUse use;
    use.page_x = 576;
    use.mode = 2;
    use.u_max = 31;
    use.v_max = 15;
    use.vram = scene.vram.data();
    use.vram_words = scene.vram.size();
    HdCandidate c[2];
    for (int k = 0; k < 2; ++k) {
        c[k].entry = u64(k + 1);
        // For k = 1 the piece starts at 8 and is 8 wide, directly right of the first.
        c[k].u_offset = c[k].u_start = 8 * k;
        c[k].width = c[k].u_size = 8;
        c[k].height = c[k].v_size = 16;
    }
    std::vector<u8> pixels(32 * 64 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = u8(i * 7 + (i % 4 == 3 ? 255 : 0));
    // Both references share one buffer, which must stay alive through all builds. 32 / 8 and 64 /
    // 16 give the scale of 4.
    const HdImageRef images[2] = {{pixels.data(), 32, 64, 128, nullptr}, {pixels.data(), 32, 64, 128, nullptr}};
    u16 clut[256];
    std::vector<u64> signature;
    hd_composition_signature(&signature, &use, c, 2, clut);
    for (const bool linear : {false, true}) {
        session->named->config.replacement_scale_linear_filter = linear;
        u64 pixels_built = 0, serial = 0;
        const double start = bench::now_seconds();
        double elapsed = 0;
        do {
            std::vector<u64> unique = signature;
            // The serial gives each build in a pass a signature of its own. The copy is needed
            // because the build takes the vector by move.
            unique.push_back(++serial);
            const auto built = hd_composition_build(&use, c, images, 2, std::move(unique), clut);
            // A failed build adds time but no pixels. At 128 x 64, a build counts 8192.
            if (built) pixels_built += u64{built->width} * built->height;
            elapsed = bench::now_seconds() - start;
        } while (elapsed < 0.5);
        bench::report(linear ? "build with the linear filter" : "build, nearest", double(pixels_built) / elapsed / 1e6,
                      "Mpixel/s");
    }
    scene.close();
}
