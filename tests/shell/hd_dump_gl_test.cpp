// Texture dumping through the real program: the demo runs in a hidden window
// with the software renderer and a texture-pack folder set to dump, and the
// dumps folder receives the demo's textures as PNG files named so that they
// parse back, decoding to the texels TEX.IMG uploaded.
#include "kelvane_child.h"

#include "textures/hd_image.h"
#include "textures/hd_named.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace hd_dump_gl_test {
namespace {

namespace stdfs = std::filesystem;

struct VramEntry {
    u16 x = 0, y = 0, w = 0, h = 0;
    std::vector<u16> data;
};

// The demo's "KVRM" image list: u32 count, then x, y, w, h and w * h words,
// each entry padded to 4 bytes.
std::vector<VramEntry> read_vram_list(const std::string& bytes) {
    std::vector<VramEntry> out;
    auto u16_at = [&](size_t at) {
        return static_cast<u16>(static_cast<u8>(bytes[at]) | static_cast<u8>(bytes[at + 1]) << 8);
    };
    if (bytes.size() < 8 || bytes.compare(0, 4, "KVRM") != 0) return out;
    const u32 count = u16_at(4) | u32{u16_at(6)} << 16;
    size_t at = 8;
    for (u32 i = 0; i < count && at + 8 <= bytes.size(); ++i) {
        VramEntry e{u16_at(at), u16_at(at + 2), u16_at(at + 4), u16_at(at + 6), {}};
        at += 8;
        for (size_t k = 0; k < size_t{e.w} * e.h && at + 2 <= bytes.size(); ++k, at += 2) e.data.push_back(u16_at(at));
        at = (at + 3) & ~size_t{3};
        out.push_back(std::move(e));
    }
    return out;
}

u8 widen(u32 v) { return static_cast<u8>((v * 255 + 15) / 31); }

std::set<std::string> png_files(const stdfs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

class HdDumpRun : public kelvane_child::KelvaneFolder {
protected:
    void SetUp() override {
        KelvaneFolder::SetUp();
        keep_display_ = true;
        add_demo();
        stdfs::create_directories(root_ / "pack");
        std::ofstream(root_ / "pack" / "config.yaml") << "DumpC16Textures: true\n";
    }
    // Runs the demo until done(output) holds; the exit status.
    int run_demo(const std::function<bool(const std::string&)>& done, std::string* text) {
        return run_until_done({"--hidden-window", "--renderer", "software"}, done, 600, text,
                              {"SDL_AUDIODRIVER=dummy", "PS1_BRASKEL_HD_TEXTURE_ROOT=" + (root_ / "pack").string(),
                               "PS1_BRASKEL_HD_DUMP=1"});
    }
    stdfs::path dumps() const { return root_ / "pack" / "dumps"; }
};

TEST_F(HdDumpRun, TheDemoDumpsItsTexturesCompletelyAndOnce) {
    const std::vector<VramEntry> tex = read_vram_list(kelvane_child::read_file(
        kelvane_child::kBuildDir / "guest" / "demo" / "disc" / "root" / "TEX.IMG"));
    ASSERT_EQ(tex.size(), 5u) << "brick, crate, ball, font and its palette";
    const VramEntry& palette = tex[4];

    // Ended once the scene has been drawn long enough for checkpoints to
    // write dumps; the exit handler writes the rest.
    std::string text;
    const int status = run_demo([&](const std::string&) { return png_files(dumps()).size() >= 4; }, &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("kelvane: texture pack '" + (root_ / "pack").string() + "': 0 replacements, 0 ambiguous, "
                        "0 ignored\n"),
              std::string::npos)
        << text;

    std::set<size_t> textures_seen;
    const std::set<std::string> first_run = png_files(dumps());
    std::map<std::string, ino_t> inodes;
    for (const std::string& file : first_run) {
        SCOPED_TRACE(file);
        ASSERT_FALSE(file.ends_with(".tmp"));
        HdReplacementKey key;
        ASSERT_TRUE(hd_parse_pack_file_name(file.c_str(), &key));
        EXPECT_EQ(key.kind, 0);
        // The texture hash is that of the uploaded texels of one TEX.IMG entry.
        size_t source = tex.size();
        for (size_t i = 0; i < 4; ++i)
            if (tex[i].w == key.source_width && tex[i].h == key.source_height &&
                hd_hash_texels(tex[i].data.data(), tex[i].data.size()) == key.texture_hash)
                source = i;
        ASSERT_LT(source, 4u);
        textures_seen.insert(source);
        const VramEntry& e = tex[source];
        const std::string bytes = kelvane_child::read_file(dumps() / file);
        Image image;
        std::string error;
        ASSERT_TRUE(hd_image_decode(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), kHdImageDefaultBudget,
                                    &image, &error))
            << error;
        ASSERT_EQ(image.width, key.w);
        ASSERT_EQ(image.height, key.h);
        for (u32 r = 0; r < key.h; ++r)
            for (u32 c = 0; c < key.w; ++c) {
                const u32 texel = key.x + c;
                u16 colour;
                if (key.mode == 2) {
                    colour = e.data[(key.y + r) * e.w + texel];
                } else {
                    ASSERT_EQ(key.mode, 0);
                    const u16 word = e.data[(key.y + r) * e.w + texel / 4];
                    colour = palette.data[(word >> (texel % 4 * 4)) & 15];
                }
                const u8 alpha = colour == 0 ? 0 : (colour & 0x8000) && key.st ? 0x8F : 255;
                const u8* p = &image.pixels[(size_t{r} * key.w + c) * 4];
                ASSERT_EQ((std::array<u8, 4>{p[0], p[1], p[2], p[3]}),
                          (std::array<u8, 4>{widen(colour & 31), widen(colour >> 5 & 31), widen(colour >> 10 & 31),
                                             alpha}))
                    << "texel " << c << ", " << r;
            }
        struct stat st {};
        ASSERT_EQ(::stat((dumps() / file).c_str(), &st), 0);
        inodes[file] = st.st_ino;
    }
    EXPECT_EQ(textures_seen, (std::set<size_t>{0, 1, 2, 3})) << "brick, crate, ball and font";

    // A second run into the same folder leaves every file of the first alone.
    std::string again;
    std::optional<std::chrono::steady_clock::time_point> scene;
    const int second = run_demo(
        [&](const std::string& out) {
            if (out.find("tty: demo: started") == std::string::npos) return false;
            if (!scene) scene = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - *scene > std::chrono::seconds(3);
        },
        &again);
    EXPECT_EQ(second, 0) << again;
    const std::set<std::string> after = png_files(dumps());
    for (const std::string& file : first_run) {
        struct stat st {};
        ASSERT_EQ(::stat((dumps() / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_ino, inodes[file]) << file << " was replaced";
    }
    for (const std::string& file : after) EXPECT_FALSE(file.ends_with(".tmp")) << file;
}

}  // namespace
}  // namespace hd_dump_gl_test
