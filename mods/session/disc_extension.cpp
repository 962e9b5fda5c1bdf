// Disc extension by plug-ins: Mode 2 data sectors appended after the disc's
// last sector (one extra data track), and a layout of audio tracks taken from
// plan resources or from the disc's own audio tracks that replaces the track
// table. Plug-ins add both only while their activation callbacks run; the disc
// access layer reads them while the disc hooks are on.
#include <cstring>

#include "mods/mod_disc.h"
#include "mods/plugin_api.h"
#include "mods/session/session_state.h"

using namespace KelvaneV4;

namespace {

constexpr u32 PAYLOAD_BYTES = 2336;  // a Mode 2 sector after its header
// Made up of 12 sync bytes, a 4-byte header and the 2336-byte payload.
constexpr u32 RAW_BYTES = 2352;
constexpr u32 USER_BYTES = 2048;
constexpr u32 SUBHEADER_BYTES = 8;
// Keeps the sector addresses within two decimal digits of minutes: the last sector, 449849, plus
// 150 is 449999, which is 99:59:74.
constexpr u32 APPENDED_END_MAX = 449850;
constexpr u32 DISC_TRACKS_MAX = 99;

// Whether size holds offset + count × unit bytes, without wrap-around.
bool holds(size_t size, u64 offset, u32 count, u32 unit) {
    const u64 need = static_cast<u64>(count) * unit;
    return offset <= size && need <= size - offset;
}

// Packs two decimal digits into one byte, 42 into 0x42. Right for 0 to 99 only.
u8 bcd(u32 v) { return static_cast<u8>(((v / 10) << 4) | (v % 10)); }

bool appended(const ModSessionState& s) {
    return s.disc_hooks_on && !s.added_sectors.empty() && s.appended_track_start != 0;
}

// Needs at least one block; callers check that first. Blocks are contiguous, so the last one's end
// is the end of them all.
u32 appended_end(const ModSessionState& s) {
    const ModDiscAddedSectors& last = s.added_sectors.back();
    return last.first + last.count;
}

bool layout(const ModSessionState& s) { return s.disc_hooks_on && !s.added_tracks.empty(); }

// One track of a layout spec; false leaves the caller to cut the layout back.
bool add_spec(ModSessionState& s, const ModDiscTrackSpec& spec, u32* first, u32* count) {
    if (spec.resource_key) {
        // A spec names either a resource or a source track. Fields that belong to the other kind
        // must be zero, so a mixed spec is refused.
        if (spec.source_track != 0 || spec.count == 0) return false;
        const u8* data = nullptr;
        size_t size = 0;
        if (!mod_plugin_resource_bytes(spec.resource_key, &data, &size)) return false;
        if (!holds(size, spec.offset, spec.count, RAW_BYTES)) return false;
        if (!mod_disc_alloc_track_range(spec.count, 0, data + spec.offset, first)) return false;
        *count = spec.count;
        return true;
    }
    if (spec.offset != 0 || spec.count != 0 || spec.source_track < 1) return false;
    ModOpenDisc disc(mod_session_access_disc(s));
    if (!disc.open) return false;
    const u32 tracks = disc_image_track_count(disc.image);
    const u32 n = spec.source_track;
    if (n > tracks || !disc_image_track_is_audio(disc.image, n)) return false;
    const u32 begin = disc_image_track_start(disc.image, n);
    // A track ends where the next track's index 0 begins, so the next track's pregap is left out.
    // The last track ends at the lead-out.
    const u32 end = n == tracks ? disc_image_leadout(disc.image) : disc_image_track_index0(disc.image, n + 1);
    if (end <= begin) return false;
    // No bytes are copied: the null pointer and the disc position make later reads go back to the
    // original track.
    if (!mod_disc_alloc_track_range(end - begin, begin, nullptr, first)) return false;
    *count = end - begin;
    return true;
}

}  // namespace

// Appends count payloads of a plug-in resource and returns their first sector. The first call
// places them at the disc's lead-out, later calls directly after the earlier blocks. The checks
// come before the first change to the session, so a refused call leaves it untouched.
int mod_disc_add_data_sectors(const char* key, u64 offset, u32 count, u32* first_out) {
    if (first_out) *first_out = 0;
    ModSessionState& s = mod_session_state();
    if (!first_out || count == 0 || !s.activation_in_progress || !key) return 0;
    const u8* data = nullptr;
    size_t size = 0;
    if (!mod_plugin_resource_bytes(key, &data, &size) || !holds(size, offset, count, PAYLOAD_BYTES)) return 0;
    u32 start = 0;
    if (s.added_sectors.empty()) {
        ModOpenDisc disc(mod_session_access_disc(s));
        // The appended sectors need a track number of their own, and a disc with 99 tracks has
        // none left.
        if (!disc.open || disc_image_track_count(disc.image) >= DISC_TRACKS_MAX) return 0;
        start = disc_image_leadout(disc.image);
        if (start == 0) return 0;
    } else {
        start = appended_end(s);
    }
    if (static_cast<u64>(start) + count > APPENDED_END_MAX) return 0;
    const u8* payloads = data + offset;
    for (u32 i = 0; i < count; ++i) {
        const u8* p = payloads + static_cast<size_t>(i) * PAYLOAD_BYTES;
        // A Mode 2 subheader is stored twice in a row. Unequal copies show that the data is not a
        // row of such payloads, for instance because the offset is wrong.
        if (std::memcmp(p, p + 4, 4) != 0) return 0;
    }
    // Must come before the push, while the list can still tell that this is the first block.
    if (s.added_sectors.empty()) s.appended_track_start = start;
    s.added_sectors.push_back({start, count, payloads});
    *first_out = start;
    return 1;
}

// Adds the whole layout or none of it. On success each track's first sector and length are in the
// two arrays, which must have room for count entries.
int mod_disc_add_audio_tracks(const ModDiscTrackSpec* specs, u32 count, u32* first_out, u32* counts_out) {
    // Returns before the arrays are cleared, because with an unusable count or a null pointer
    // there is nothing that may be written.
    if (count == 0 || count > MOD_ADDED_TRACKS_MAX || !first_out || !counts_out) return 0;
    std::memset(first_out, 0, sizeof(u32) * count);
    std::memset(counts_out, 0, sizeof(u32) * count);
    ModSessionState& s = mod_session_state();
    if (!specs || !s.activation_in_progress || s.added_tracks.size() + count > MOD_ADDED_TRACKS_MAX) return 0;
    const size_t before = s.added_tracks.size();
    for (u32 i = 0; i < count; ++i) {
        if (!add_spec(s, specs[i], &first_out[i], &counts_out[i])) {
            // Drops the tracks this call added before the failing one and keeps those of earlier
            // calls.
            s.added_tracks.resize(before);
            std::memset(first_out, 0, sizeof(u32) * count);
            std::memset(counts_out, 0, sizeof(u32) * count);
            return 0;
        }
    }
    return 1;
}

// Gives the first appended sector, which is where the disc's own sectors end, or 0 when nothing is
// appended or the hooks are off.
u32 mod_disc_added_end_lba() {
    const ModSessionState& s = mod_session_state();
    return appended(s) ? s.appended_track_start : 0;
}

// Moves the lead-out back behind the appended sectors but never forward, so a larger value is
// returned unchanged.
u32 mod_disc_extend_lead_out(u32 lba) {
    const ModSessionState& s = mod_session_state();
    if (!appended(s)) return lba;
    const u32 end = appended_end(s);
    return end > lba ? end : lba;
}

// Returns 1 with the sector in dest, or 0 when the address is not an appended one and the disc
// should answer. A raw read rebuilds the sync and header, which the resource does not hold.
int mod_disc_read_added_sector(u32 lba, int raw, u8* dest, size_t dest_size) {
    if (!dest || dest_size < (raw ? RAW_BYTES : USER_BYTES)) return 0;
    const ModSessionState& s = mod_session_state();
    if (!appended(s) || lba < s.appended_track_start) return 0;
    for (const ModDiscAddedSectors& block : s.added_sectors) {
        // The order matters: the subtraction is done only when lba is not below the block, so it
        // cannot wrap.
        if (lba < block.first || lba - block.first >= block.count) continue;
        const u8* payload = block.sectors + static_cast<size_t>(lba - block.first) * PAYLOAD_BYTES;
        if (!raw) {
            std::memcpy(dest, payload + SUBHEADER_BYTES, USER_BYTES);
            return 1;
        }
        static constexpr u8 SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        std::memcpy(dest, SYNC, sizeof SYNC);
        // Header addresses run 150 frames ahead of the sector number, at 75 frames a second.
        // Sector 300000 gives 300150 frames, or 66:42:00.
        const u32 frames = lba + 150;
        dest[12] = bcd(frames / 4500);
        dest[13] = bcd((frames / 75) % 60);
        dest[14] = bcd(frames % 75);
        dest[15] = 2;
        std::memcpy(dest + 16, payload, PAYLOAD_BYTES);
        return 1;
    }
    return 0;
}

// The added tracks are numbered from 2, since track 1 remains the disc's first track. Zero means
// that the disc's own table applies.
u32 mod_disc_track_count() {
    const ModSessionState& s = mod_session_state();
    return layout(s) ? static_cast<u32>(s.added_tracks.size() + 1) : 0;
}

// Number 0 asks for the lead-out, the end of the last added track. Track 1 starts at 0, which is
// also the answer for an unknown number or when there is no layout.
u32 mod_disc_track_start(u32 number) {
    const ModSessionState& s = mod_session_state();
    if (!layout(s)) return 0;
    if (number == 0) return s.added_tracks.back().first + s.added_tracks.back().count;
    if (number == 1 || number - 2 >= s.added_tracks.size()) return 0;
    return s.added_tracks[number - 2].first;
}

// Returns 1 when dest holds the audio, 2 when the caller must read the sector in redirect_lba from
// the disc, and 0 when no added track covers the address. For a track at 5150 redirected to 20000,
// sector 5200 gives 20050.
int mod_disc_read_added_audio(u32 lba, u8* dest, size_t dest_size, u32* redirect_lba) {
    if (!dest || !redirect_lba || dest_size < RAW_BYTES) return 0;
    const ModSessionState& s = mod_session_state();
    if (!layout(s)) return 0;
    for (const ModDiscAddedTrack& t : s.added_tracks) {
        if (lba < t.first || lba - t.first >= t.count) continue;
        if (t.sectors) {
            std::memcpy(dest, t.sectors + static_cast<size_t>(lba - t.first) * RAW_BYTES, RAW_BYTES);
            return 1;
        }
        *redirect_lba = lba - t.first + t.redirect;
        return 2;
    }
    return 0;
}
