// The HD texture session (opening, reopening, closing, diagnostics, the
// save-state blob) and its tracking hooks and per-draw lookup, on an
// upload-hash pack the tests write.
#include "hd_fixture.h"

#include "gl/hd_textures.h"
#include "textures/hd_session.h"
#include "textures/hd_session_state.h"
#include "textures/hd_track.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hd_session_test {

using namespace hd_fixture;
namespace fs = std::filesystem;

// Not zero, so an upload of it differs from the cleared VRAM around it.
constexpr u16 kTexel = 0x7C1F;

// The CRC of an upload of n halfwords all holding `value`.
u32 upload_crc(u16 value, size_t n) { return reference_crc(std::vector<u16>(n, value)); }

// Eight upper-case digits with leading zeros, as the pack's file names are written here: 0x1A2B
// gives 00001A2B.
std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

class HdSession : public ::testing::Test {
protected:
    void SetUp() override {
        vram_.assign(kHdVramWords, 0);
        // The hooks and lookups read texels through this pointer, so vram_ must not be resized
        // while it is bound.
        hd_bind_vram(vram_.data());
        // A loose pack replacing a 16 x 16 15-bit upload of kTexel.
        pack_ = dir_ / "pack";
        fs::create_directories(pack_);
        // The name is the CRC of 256 halfwords, then 0 in the palette's place because a 15-bit
        // texture has no CLUT. The image is 32 x 32, twice the upload's size in each direction.
        write_bytes(pack_ / (hex(upload_crc(kTexel, 256)) + "-0.png"), png_rgba(rgba_ramp(32, 32), 32, 32));
    }
    void TearDown() override {
        // The session closes first, while its VRAM is still bound; the pointer is cleared last,
        // before vram_ itself goes away.
        hd_session_close();
        hd_set_replay_mode(0);
        hd_bind_vram(nullptr);
    }

    // Opens with stdout captured; the message ("" on success).
    std::string open(const fs::path& folder, int replacements = 1, int dumping = 0) {
        // The buffer starts with text so that success has to clear it: an open that left it alone
        // would return "stale" and fail the comparison with "".
        char error[256] = "stale";
        ::testing::internal::CaptureStdout();
        hd_session_open(folder.string().c_str(), replacements, dumping, error, sizeof error);
        printed_ = ::testing::internal::GetCapturedStdout();
        return error;
    }
    // Writes w x h texels of `value` at (x, y) and reports the finished upload.
    void upload(u32 x, u32 y, u32 w, u32 h, u16 value = kTexel) {
        // Coordinates wrap at the edges of VRAM: x = 1020 with i = 6 lands in column 1026 & 1023 =
        // 2.
        for (u32 j = 0; j < h; ++j)
            for (u32 i = 0; i < w; ++i) vram_[((y + j) & 511) * 1024 + ((x + i) & 1023)] = value;
        // The hook runs after the texels are in place, since the upload is recognised by the CRC
        // of what VRAM holds.
        hd_track_upload(x, y, w, h);
    }
    // Needs an open session: the pointer is null once the session has closed.
    HdTextureSession& session() { return *hd_module().session; }
    size_t tracked() { return hd_upload_tracker_count(session().tracker); }
    bool lookup(s32 texpage, s32 u0, s32 v0, s32 u1, s32 v1, HdDrawReplacement* out, u32 window = 0) {
        // The order is u min, v min, u max, v max, and the maxima are inclusive: a 16 texel wide
        // texture ends at 15.
        const s32 bounds[4] = {u0, v0, u1, v1};
        return hd_lookup_draw(texpage, 0, 0, bounds, window, 0, out);
    }
    // Looks up until the decode worker has the image (bounded).
    bool lookup_ready(s32 texpage, s32 u0, s32 v0, s32 u1, s32 v1, HdDrawReplacement* out) {
        // A lookup that finds the image undecoded returns false, so it is repeated for up to about
        // five seconds. Each try counts as a draw query, which is why tests compare some counters
        // with a lower bound. After true the caller has a hold to release.
        for (int i = 0; i < 5000; ++i) {
            if (lookup(texpage, u0, v0, u1, v1, out)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static HdDiag diag() {
        HdDiag d;
        hd_diag(&d);
        return d;
    }

    ScratchDir dir_;
    fs::path pack_;
    std::vector<u16> vram_;
    std::string printed_;
};

// The low bits are the page number in steps of 64 halfwords, 2 * 64 = 128; the 2 at bit 7 selects
// 15-bit texels.
constexpr s32 kPage15 = 2 | (2 << 7);  // 15-bit texture page at x 128

TEST_F(HdSession, EmptyFolderClosesOrAsksForOne) {
    ASSERT_EQ(open(pack_), "");
    // An empty folder with replacements wanted is an error and leaves the session alone; with
    // replacements and dumping both off, as below, it is a request to close.
    EXPECT_EQ(open("", 1, 0), "Select an external texture-pack directory.");
    EXPECT_NE(hd_module().session, nullptr) << "the session stays";
    const u64 generation = hd_session_generation();
    EXPECT_EQ(open("", 0, 0), "");
    EXPECT_EQ(hd_module().session, nullptr);
    EXPECT_EQ(hd_session_generation(), generation + 1);
    EXPECT_EQ(gl_hd_cpu_authoritative(), 0);
    EXPECT_STREQ(diag().root, "");
    char error[64];
    EXPECT_FALSE(hd_reload_pack(error, sizeof error));
    EXPECT_STREQ(error, "No texture-pack session is active.");
}

TEST_F(HdSession, HashNamedFoldersAreCreated) {
    // Two levels are missing, so opening has to create the parent as well.
    const fs::path missing = dir_ / "new/pack";
    ASSERT_EQ(open(missing), "");
    EXPECT_TRUE(fs::is_directory(missing / "replacements"));
    EXPECT_TRUE(fs::is_directory(missing / "dumps"));
    EXPECT_EQ(printed_, "kelvane: texture pack '" + missing.string() + "': 0 replacements, 0 ambiguous, 0 ignored\n");
    EXPECT_EQ(diag().format, 2);

    // When the chosen folder is itself the replacements directory, in either spelling, dumps goes
    // beside it and no second layout is nested inside.
    for (const char* name : {"replacements", "Replacements"}) {
        const fs::path x = dir_ / (std::string("x-") + name);
        ASSERT_EQ(open(x / name), "") << name;
        EXPECT_TRUE(fs::is_directory(x / "dumps")) << name;
        EXPECT_FALSE(fs::exists(x / name / "replacements")) << name;
        EXPECT_FALSE(fs::exists(x / name / "dumps")) << name;
    }
}

TEST_F(HdSession, UploadHashPacksAreDetected) {
    ASSERT_EQ(open(pack_), "");
    EXPECT_EQ(printed_, "kelvane: texture pack '" + pack_.string() + "': 1 replacements, 0 ambiguous, 0 ignored\n");
    EXPECT_EQ(diag().format, 1);
    EXPECT_EQ(diag().replacement_count, 1u);
    EXPECT_FALSE(fs::exists(pack_ / "dumps")) << "an upload-hash pack is left as it is";

    // A parent Hashes.ini marks the folder as a pack even without its own.
    std::ofstream(dir_ / "Hashes.ini") << "\n";
    const fs::path sub = dir_ / "sub";
    fs::create_directories(sub);
    // The parent's Hashes.ini makes this a detected pack, so the empty folder is an error here
    // instead of being set up as a new hash-named pack.
    EXPECT_EQ(open(sub), "no numeric PNGs or Hashes.ini + replacement directory found")
        << "a detected pack must load";
    EXPECT_EQ(hd_module().session->path, pack_.string()) << "the old session stays";
    // One numerically named PNG is enough for the same folder to load.
    write_bytes(sub / "1-0.png", png_rgba(rgba_ramp(2, 2), 2, 2));
    ASSERT_EQ(open(sub), "");
    EXPECT_EQ(diag().format, 1);
    EXPECT_FALSE(fs::exists(sub / "dumps"));
}

TEST_F(HdSession, ReopeningCarriesTrackingOverAndAFailedOneChangesNothing) {
    ASSERT_EQ(open(pack_), "");
    EXPECT_EQ(gl_hd_cpu_authoritative(), 1);
    upload(128, 0, 16, 16);
    ASSERT_EQ(tracked(), 1u);
    ASSERT_EQ(session().recent.size(), 1u);
    char error[256];
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(hd_reload_pack(error, sizeof error)) << error;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tracked(), 1u) << "the same path keeps its uploads";
    EXPECT_EQ(session().recent.size(), 1u);

    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    // The contents are identical, so the path alone explains why tracking starts empty.
    fs::copy(pack_, other, fs::copy_options::recursive);
    ASSERT_EQ(open(other), "");
    EXPECT_EQ(tracked(), 0u) << "another path starts fresh";

    // A detected pack that fails to load keeps the session and its HD mode.
    const fs::path broken = dir_ / "broken-texture-replacements";
    fs::create_directories(broken);
    // The folder is empty and no Hashes.ini lies above it, so it is its name that marks it as a
    // pack.
    EXPECT_NE(open(broken), "");
    EXPECT_EQ(session().path, other.string());
    EXPECT_EQ(gl_hd_cpu_authoritative(), 1);
}

TEST_F(HdSession, DumpingAloneOrNothingSetsTheHdMode) {
    // A folder with both switches off still opens a session, but the session is inactive and
    // tracks no uploads.
    ASSERT_EQ(open(pack_, 0, 0), "");
    EXPECT_EQ(gl_hd_cpu_authoritative(), 0);
    EXPECT_EQ(hd_upload_tracking_wanted(), 0);
    EXPECT_EQ(diag().active, 0);
    hd_set_dump(1);
    EXPECT_EQ(gl_hd_cpu_authoritative(), 1);
    EXPECT_EQ(hd_dump_enabled(), 1);
    EXPECT_EQ(diag().active, 1);
    EXPECT_EQ(diag().dump, 1);
    hd_set_dump(0);
    EXPECT_EQ(gl_hd_cpu_authoritative(), 0);
    const HdDiag a = diag(), b = diag();
    EXPECT_EQ(a.diagnostic, b.diagnostic) << "the same message is handed out once";
}

TEST_F(HdSession, LookupMapsTheReplacementOntoThePage) {
    ASSERT_EQ(open(pack_), "");
    upload(128, 0, 16, 16);
    HdDrawReplacement r;
    // The draw covers a part of the upload, yet the result describes the whole of it: origin 0, 0
    // and extent 16 x 16 in page texels, with the 32 x 32 image stretched over that.
    ASSERT_TRUE(lookup_ready(kPage15, 4, 2, 15, 15, &r));
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.width, 32u);
    EXPECT_EQ(r.height, 32u);
    // 32 pixels of four bytes each.
    EXPECT_EQ(r.row_bytes, 128u);
    EXPECT_EQ(r.u_origin, 0);
    EXPECT_EQ(r.v_origin, 0);
    EXPECT_EQ(r.u_extent, 16u);
    EXPECT_EQ(r.v_extent, 16u);
    // The upload's CRC fills the upper 32 bits; the lower half is zero, as in the file name's
    // second part.
    EXPECT_EQ(r.image_identity, u64{upload_crc(kTexel, 256)} << 32);
    EXPECT_EQ(r.generation, hd_session_generation());
    const Bytes ramp = rgba_ramp(32, 32);
    // The pixels are read before the release, while the hold still keeps them.
    EXPECT_EQ(Bytes(r.pixels, r.pixels + ramp.size()), ramp);
    hd_release_draw_replacement(&r);
    EXPECT_EQ(r.hold, nullptr);
    hd_count_applied_draw();
    const HdDiag d = diag();
    EXPECT_EQ(d.applied_draws, 1u);
    // The waiting loop may have matched several times before the image was ready, so matched draws
    // can exceed ready ones.
    EXPECT_GE(d.ready_draws, 1u);
    EXPECT_GE(d.matched_draws, d.ready_draws);

    // As a 4-bit page the same 16 halfwords are 64 texels wide.
    std::ofstream(pack_ / "dummy.txt") << "";
    EXPECT_FALSE(lookup(2, 4, 2, 15, 15, &r)) << "no replacement for the 4-bit view's CLUT";

    // A partly overwritten upload is no longer replaced.
    hd_track_rect(130, 3, 1, 1);
    EXPECT_FALSE(lookup(kPage15, 0, 0, 15, 15, &r));
    EXPECT_TRUE(lookup(kPage15, 4, 4, 15, 15, &r)) << "the intact part still is";
    hd_release_draw_replacement(&r);
}

TEST_F(HdSession, DrawDescriptorsFollowTheTextureWindow) {
    ASSERT_EQ(open(pack_), "");
    // Only page texels 0..15 hold the upload: a window with mask x 0x1F folds u to 0..7.
    upload(128, 0, 16, 16);
    HdDrawReplacement r;
    // Waiting for the image here means that a false below cannot come from a decode still under
    // way.
    ASSERT_TRUE(lookup_ready(kPage15, 0, 0, 15, 15, &r));
    hd_release_draw_replacement(&r);
    EXPECT_FALSE(lookup(kPage15, 0, 0, 255, 15, &r));
    // The window mask counts in steps of 8 texels: 0x1F clears the bits worth 248, so u = 255
    // becomes 7 and the draw stays within the upload.
    EXPECT_TRUE(lookup(kPage15, 0, 0, 255, 15, &r, 0x1F));
    EXPECT_EQ(r.u_origin, 0);
    hd_release_draw_replacement(&r);

    // The counters are read first because the lookups above have already raised them; the four
    // refusals below must add four queries and no match.
    const u64 queries = diag().draw_queries, matched = diag().matched_draws;
    EXPECT_FALSE(lookup(2 | (3 << 7), 0, 0, 15, 15, &r)) << "mode 3";
    EXPECT_FALSE(lookup(kPage15, 0, 0, 256, 15, &r)) << "u max 256";
    EXPECT_FALSE(lookup(kPage15, 0, 9, 15, 8, &r)) << "v min above v max";
    hd_bind_vram(nullptr);
    EXPECT_FALSE(lookup(kPage15, 0, 0, 15, 15, &r)) << "no VRAM";
    EXPECT_EQ(diag().draw_queries, queries + 4) << "refused draws are still counted";
    EXPECT_EQ(diag().matched_draws, matched);
}

TEST_F(HdSession, HooksResetOrRecordByTheirSizes) {
    ASSERT_EQ(open(pack_), "");
    upload(128, 0, 16, 16);
    hd_track_rect(0, 0, 0, 5);
    EXPECT_EQ(tracked(), 1u) << "width 0 does nothing";
    hd_track_rect(0, 0, 1025, 1);
    EXPECT_EQ(tracked(), 0u) << "width 1025 resets";
    upload(128, 0, 16, 16);
    // The full 1024 x 512 rectangle takes the reset path, while one row less, just below, is
    // recorded like any other upload.
    upload(0, 0, 1024, 512, 1);
    EXPECT_EQ(tracked(), 0u) << "a whole-VRAM upload resets and records nothing";
    upload(0, 0, 1024, 511, 1);
    EXPECT_EQ(tracked(), 1u);
    hd_track_copy(0, 0, 0, 0, 0, 4);
    EXPECT_EQ(tracked(), 0u) << "a copy of width 0 resets";
    upload(128, 0, 16, 16);
    // The destination, 4 x 4 at (130, 2), lies wholly inside the upload. Cutting it out leaves a
    // piece above, one below, one to the left and one to the right, so one upload remains with
    // four pieces.
    hd_track_copy(128, 0, 130, 2, 4, 4);
    hd_track_copy_end();
    ASSERT_EQ(tracked(), 1u);
    EXPECT_EQ(session().tracker->uploads[0].pieces.size(), 4u) << "the copy's destination is cut out";
}

TEST_F(HdSession, RecentReplacementUploadsAreBoundedAndReplayedAfterARestore) {
    ASSERT_EQ(open(pack_), "");
    upload(128, 0, 16, 16);
    upload(128, 0, 16, 16);
    EXPECT_EQ(session().recent.size(), 1u) << "an identical entry is kept once";
    // The pack has no image for this value's CRC, so the upload may be tracked but does not enter
    // the recent list.
    upload(0, 100, 16, 16, 0x1111);
    EXPECT_EQ(session().recent.size(), 1u) << "an upload without a replacement is not remembered";
    // Sixty-four uploads fill a row of VRAM, so 256 take the rows at y = 256, 272, 288 and 304 and
    // the last lands at (0, 320). With the entry at (128, 0) that makes 258 for a list of 256:
    // (128, 0) and (0, 256) drop out.
    for (u32 i = 0; i < 257; ++i) upload((i % 64) * 16, 256 + (i / 64) * 16, 16, 16);
    ASSERT_EQ(session().recent.size(), 256u);
    EXPECT_EQ(session().recent.front(), (HdRecentUpload{16, 256, 16, 16})) << "the oldest two went";
    EXPECT_EQ(session().recent.back(), (HdRecentUpload{0, 320, 16, 16}));

    // After VRAM is restored the remembered uploads still holding their texels return.
    hd_track_rect(0, 0, 1024, 512);
    ASSERT_EQ(tracked(), 0u);
    // The halfword at (16, 256) belongs to the oldest remembered upload, so 255 of the 256 come
    // back.
    vram_[size_t(256) * 1024 + 16] = 0;  // one remembered upload no longer matches its CRC
    hd_after_vram_restore();
    EXPECT_EQ(tracked(), 255u);
    EXPECT_EQ(session().recent.size(), 256u) << "the list itself is not changed";
}

TEST_F(HdSession, TrackingBlobRestoresOnlyWhatMatches) {
    ASSERT_EQ(open(pack_), "");
    upload(128, 0, 16, 16);
    u8* blob = nullptr;
    size_t size = 0;
    ASSERT_TRUE(hd_tracking_save(&blob, &size));
    ASSERT_EQ(size, 16u + 24 + 20 + 12);
    // The blob is copied and then released with free, as the caller owns it after a successful
    // save.
    const Bytes saved(blob, blob + size);
    std::free(blob);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 8), (Bytes{'P', 'H', 'D', 'R', 2, 0, 0, 0}));

    // Tracking is emptied first, so an upload counted later must have come from the blob.
    hd_upload_tracker_reset(session().tracker);
    Bytes v1 = saved, other_pack = saved;
    // Byte 4 is the low byte of the version, which the header check above shows as 2.
    v1[4] = 1;
    // A single flipped bit in the pack's part of the header is enough to refuse the blob.
    other_pack[12] ^= 1;
    // One byte short of the 16 byte header.
    EXPECT_FALSE(hd_tracking_restore(saved.data(), 15)) << "15 bytes";
    EXPECT_FALSE(hd_tracking_restore(v1.data(), v1.size())) << "version 1";
    EXPECT_FALSE(hd_tracking_restore(other_pack.data(), other_pack.size())) << "another pack";
    // Halfword 5 lies outside the upload at x 128 to 143, yet the blob is refused: the VRAM must
    // match beyond the tracked texels.
    vram_[5] = 1;
    EXPECT_FALSE(hd_tracking_restore(saved.data(), saved.size())) << "other VRAM";
    EXPECT_EQ(tracked(), 0u);
    vram_[5] = 0;
    ASSERT_TRUE(hd_tracking_restore(saved.data(), saved.size()));
    EXPECT_EQ(tracked(), 1u);
    HdDrawReplacement r;
    EXPECT_TRUE(lookup_ready(kPage15, 0, 0, 15, 15, &r)) << "replacements resume";
    hd_release_draw_replacement(&r);

    hd_session_close();
    EXPECT_FALSE(hd_tracking_save(&blob, &size)) << "no session";
    // The variable still held the size of the first save, so the failing call itself sets it to
    // zero.
    EXPECT_EQ(size, 0u);
}

}  // namespace hd_session_test
