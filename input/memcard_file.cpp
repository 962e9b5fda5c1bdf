// Memory-card images and their files: opening (creating a formatted card for
// a missing file), sector access for the card protocol, and write-back.
// Files are replaced through a temporary file, never rewritten in place.
#include "input/memcard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag/log.h"
#include "platform/fs.h"

namespace {

// Keeps two card images in static memory and moves them between memory and their files.
// memcard_init clears both slots, settles a path for each and reads or creates the file. From then
// on sector reads and writes touch memory only, and a write leaves the slot dirty until write_slot
// has replaced the file; a failed save keeps it dirty, so the next save or flush tries again. An
// empty path means there is no file to write to, and loaded decides whether sector access is
// answered.
constexpr u32 FRAME = 128;
// 64 frames of 128 bytes. A card is 16 such blocks, and memcard_format puts the header and
// directory in the first.
constexpr u32 BLOCK = 8192;

// path, loaded and dirty are separate facts: a slot whose file was refused at opening keeps its
// path with loaded at 0, and a slot with no path is skipped by every save.
struct MemcardSlot {
    u8 data[MEMCARD_SIZE];
    char path[MEMCARD_PATH_MAX];
    s32 loaded;
    s32 dirty;
};

struct MemcardState {
    MemcardSlot slots[2];
    LogRateCounter write_failures[2];
    // Kept beside the log line because memcard_flush and memcard_unsaved report the cause later,
    // when errno is long gone.
    std::string last_error[2];  // why the last write failed; empty after a good one
    bool unsaved_said[2];       // the exit flush named the slot's unsaved changes
    // The run's first failed write: its slot (-1: none yet) and cause.
    s32 first_failure_slot = -1;
    std::string first_failure;
    // A slot's image may hold bytes: it was read, formatted or replaced since
    // the last clear. Static storage starts zeroed, so an untouched image needs
    // no clearing.
    bool image_used[2];
};

MemcardState g_cards;
int g_open_fail_for_tests = 0;
int g_write_fail_for_tests = 0;

// Null for a slot number above 1, which is how the public functions that take a slot turn a bad
// number down.
MemcardSlot* slot_at(u32 slot) { return slot <= 1 ? &g_cards.slots[slot] : nullptr; }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Cuts the path to 511 characters plus the terminator; null is stored as the empty path.
void set_path(MemcardSlot& s, const char* path) {
    std::snprintf(s.path, sizeof s.path, "%s", path ? path : "");
}

// The slot's image has changes its file does not; the exit has not named them.
void mark_dirty(u32 index) {
    g_cards.slots[index].dirty = 1;
    // Cleared with each new change, so a flush that has already named older changes speaks again
    // for these.
    g_cards.unsaved_said[index] = false;
}

// XOR of the first 127 bytes, stored in the last. A header frame holding only 'M' (0x4D) and 'C'
// (0x43) gets 0x0E.
void frame_checksum(u8* frame) {
    u8 x = 0;
    for (u32 i = 0; i < FRAME - 1; ++i) x ^= frame[i];
    frame[FRAME - 1] = x;
}

enum class ReadResult { Full, WrongSize, Folder, Unopenable, Missing };

struct CardRead {
    ReadResult result = ReadResult::Missing;
    u64 bytes_read = 0;  // at most one card's worth
    u64 file_size = 0;   // the whole file's size when known
    int open_error = 0;
};

// Reads a card file into `out`. Only a file of exactly 131072 bytes is a
// card: a shorter one is cut, and a longer one holds more than a card, so
// taking its first 128 KiB and saving would cut the rest. `out` is written
// only for a whole card.
CardRead read_card_file(const char* path, u8* out) {
    CardRead r;
    FILE* f = g_open_fail_for_tests ? nullptr : std::fopen(path, "rb");
    if (!f) {
        // Taken before the lstat below, which can overwrite errno.
        r.open_error = g_open_fail_for_tests ? g_open_fail_for_tests : errno;
        struct stat st;
        // Only a path with nothing at all behind it counts as missing, because a missing file gets
        // created. A symbolic link to an absent target also fails with ENOENT, but lstat still
        // finds the link, so it is reported as unopenable and is not replaced by a new card.
        const bool missing = r.open_error == ENOENT && ::lstat(path, &st) != 0 && errno == ENOENT;
        r.result = missing ? ReadResult::Missing : ReadResult::Unopenable;
        return r;
    }
    struct stat st;
    if (::fstat(fileno(f), &st) == 0) {
        // On Linux fopen in read mode succeeds on a directory and only the reads fail, so without
        // this test a folder would look like a card of 0 bytes.
        if (S_ISDIR(st.st_mode)) {
            std::fclose(f);
            r.result = ReadResult::Folder;
            return r;
        }
        r.file_size = static_cast<u64>(st.st_size);
    }
    // One byte more than a card, so that a longer file shows itself: 131072 bytes read is a card,
    // 131073 means there was more.
    std::vector<u8> image(MEMCARD_SIZE + 1);
    size_t total = 0;
    while (total < image.size()) {
        const size_t n = std::fread(image.data() + total, 1, image.size() - total, f);
        if (n == 0) break;
        total += n;
    }
    std::fclose(f);
    r.bytes_read = total < MEMCARD_SIZE ? total : MEMCARD_SIZE;
    // Covers a failed fstat, which leaves 0 here, and a file whose reported size is below what was
    // read.
    if (r.file_size < total) r.file_size = total;
    r.result = total == MEMCARD_SIZE ? ReadResult::Full : ReadResult::WrongSize;
    // Copied only now, so a refused file leaves the caller's image as it was.
    if (r.result == ReadResult::Full) std::memcpy(out, image.data(), MEMCARD_SIZE);
    return r;
}

// Cards are written on every guest sector write, so without an fsync; through
// a temporary name of this process's own (two programs on one card folder
// never write into one temporary file; what a killed run leaves is swept
// when the folder is next opened).
bool replace_card_file(const char* path, const u8* image, std::string* error) {
    // Stands in front of the real replacement, so the previous file is not touched while the test
    // error is set.
    if (g_write_fail_for_tests) {
        if (error) *error = std::strerror(g_write_fail_for_tests);
        return false;
    }
    FsReplaceOptions options;
    options.durable = false;
    return fs_replace_file(path, image, MEMCARD_SIZE, error, options);
}

// Writes the slot's image to its file; the old file survives a failure, and
// the image stays dirty for the next write or the flush at exit.
bool write_slot(u32 index) {
    // The caller must have made sure that the slot has a path; none is checked here.
    MemcardSlot& s = g_cards.slots[index];
    std::string error;
    if (replace_card_file(s.path, s.data, &error)) {
        s.dirty = 0;
        g_cards.last_error[index].clear();
        return true;
    }
    g_cards.last_error[index] = error;
    // Only the first failure since memcard_init is kept; later ones change last_error alone.
    if (g_cards.first_failure_slot < 0) {
        g_cards.first_failure_slot = static_cast<s32>(index);
        g_cards.first_failure = error;
    }
    if (g_cards.write_failures[index].first_then_every(600))
        KV_LOG(LOG_PREFIX_MAIN, "memory card %u: could not write %s (%s); the previous file is kept",
               index + 1, s.path, error.c_str());
    return false;
}

void open_slot(u32 index) {
    MemcardSlot& s = g_cards.slots[index];
    // Set before the read, whatever its result. At worst memcard_init clears an image that was
    // still zero.
    g_cards.image_used[index] = true;
    const CardRead r = read_card_file(s.path, s.data);
    switch (r.result) {
    case ReadResult::Full: s.loaded = 1; return;
    // In this and the next two cases loaded and dirty stay 0 as memcard_init left them, so no save
    // writes over the refused file, while the path remains visible through memcard_slot_info.
    case ReadResult::WrongSize:
        KV_LOG(LOG_PREFIX_MAIN,
               "memory card %u: %s is %llu bytes, not a 128 KiB card (131072 bytes); the slot has no card "
               "and the file is left as it is",
               index + 1, s.path, static_cast<unsigned long long>(r.file_size));
        return;
    case ReadResult::Folder:
        KV_LOG(LOG_PREFIX_MAIN, "memory card %u: %s is a folder, not a card file; the slot has no card",
               index + 1, s.path);
        return;
    case ReadResult::Unopenable:
        KV_LOG(LOG_PREFIX_MAIN, "memory card %u: cannot open %s for reading (%s); the slot has no card",
               index + 1, s.path, std::strerror(r.open_error));
        return;
    case ReadResult::Missing:
        memcard_format(s.data);
        mark_dirty(index);
        // The new card counts as inserted only once its file exists.
        if (write_slot(index)) s.loaded = 1;
        // After a failed creation this drops the blank image's changes, so the flush neither
        // retries nor reports them; the failure itself stays in first_failure.
        s.dirty = 0;
        return;
    }
}

// Index 0 gives card1.mcd and index 1 gives card2.mcd. The buffer must hold MEMCARD_PATH_MAX
// bytes.
void default_path(char* out, const char* card_dir, u32 index) {
    std::snprintf(out, MEMCARD_PATH_MAX, "%s/card%u.mcd", card_dir, index + 1);
}

}  // namespace

void memcard_open_fail_for_tests(int error_number) { g_open_fail_for_tests = error_number; }
void memcard_write_fail_for_tests(int error_number) { g_write_fail_for_tests = error_number; }

// Fills all 131072 bytes, so the caller's buffer needs no clearing. Frames of the first block that
// are not written below stay zero.
void memcard_format(u8* image) {
    std::memset(image, 0, BLOCK);
    image[0] = 'M';
    image[1] = 'C';
    frame_checksum(image);
    for (u32 f = 1; f <= 15; ++f) {
        u8* fr = image + f * FRAME;
        // The high nibble is not 5, so memcard_inspect_file counts the frame as free. The two 0xFF
        // bytes cancel in the XOR, which makes the checksum 0xA0.
        fr[0] = 0xA0;
        fr[8] = 0xFF;
        fr[9] = 0xFF;
        frame_checksum(fr);
    }
    // The next 20 frames. Six 0xFF bytes cancel out, so their checksum is 0.
    for (u32 f = 16; f <= 35; ++f) {
        u8* fr = image + f * FRAME;
        std::memset(fr, 0xFF, 4);
        fr[8] = 0xFF;
        fr[9] = 0xFF;
        frame_checksum(fr);
    }
    // Must follow the header's checksum, since the copy in the block's last frame carries it too.
    std::memcpy(image + 63 * FRAME, image, FRAME);
    std::memset(image + BLOCK, 0xFF, MEMCARD_SIZE - BLOCK);
}

// Takes either kind of separator and drops trailing ones. mkdir makes a single level, so parents
// come before children, and a level that exists already fails harmlessly.
void memcard_make_dirs(const char* path) {
    if (!path || !*path) return;
    std::string p(path, strnlen(path, MEMCARD_PATH_MAX - 1));
    while (p.size() > 1 && is_sep(p.back())) p.pop_back();
    for (char& c : p)
        if (c == '\\') c = '/';
    auto make = [&](size_t len) { ::mkdir(p.substr(0, len).c_str(), 0755); };
    // The loop starts at index 3, so parents of one or two characters are made here: "a" of "a/b",
    // then "ab" of "ab/c" or "/a" of "/a/b". A drive such as "C:" is left out.
    if (p.size() > 1 && p[1] == '/') make(1);
    if (p.size() > 2 && p[2] == '/' && p[1] != ':') make(2);
    for (size_t i = 3; i < p.size(); ++i)
        if (p[i] == '/') make(i);
    make(p.size());
}

// Starts over: images in memory are discarded without being written, so call memcard_flush first
// to keep unsaved changes. Null settings mean both slots are enabled with their default files.
void memcard_init(const char* card_dir, const MemcardSettings* settings) {
    for (u32 i = 0; i < 2; ++i) {
        MemcardSlot& s = g_cards.slots[i];
        if (g_cards.image_used[i]) std::memset(s.data, 0, sizeof s.data);
        g_cards.image_used[i] = false;
        std::memset(s.path, 0, sizeof s.path);
        s.loaded = s.dirty = 0;
        g_cards.last_error[i].clear();
        g_cards.unsaved_said[i] = false;
    }
    // Reset before any slot is opened, because creating a missing card can already record a
    // failure.
    g_cards.first_failure_slot = -1;
    g_cards.first_failure.clear();
    const bool have_dir = card_dir && *card_dir;
    if (have_dir) {
        memcard_make_dirs(card_dir);
        // Runs before the slots are opened, so leftovers of a killed run are gone before new
        // temporary files appear.
        fs_sweep_stale_temps(card_dir);
    }
    for (u32 i = 0; i < 2; ++i) {
        MemcardSlot& s = g_cards.slots[i];
        const char* wanted = settings ? (i == 0 ? settings->card1 : settings->card2) : nullptr;
        // A disabled slot keeps the empty path from the clearing above, so it is neither loaded
        // nor saved.
        if (settings && (i == 0 ? settings->enable1 : settings->enable2) == 0) continue;
        if (wanted && *wanted) set_path(s, wanted);
        else if (have_dir) default_path(s.path, card_dir, i);
        else continue;
        open_slot(i);
    }
}

void memcard_open_dir(const char* card_dir) {
    const MemcardSettings settings{nullptr, 1, nullptr, 1};
    memcard_init(card_dir, &settings);
}

void memcard_flush() {
    for (u32 i = 0; i < 2; ++i) {
        // Tries the file once more; the slot is still dirty afterwards only if that failed or it
        // has no path.
        memcard_save_slot(i);
        const MemcardSlot& s = g_cards.slots[i];
        if (!s.dirty || !s.path[0] || g_cards.unsaved_said[i]) continue;
        KV_LOG(LOG_PREFIX_MAIN, "memory card %u: %s is not saved (%s); the card's latest changes are not in the file",
               i + 1, s.path, g_cards.last_error[i].c_str());
        g_cards.unsaved_said[i] = true;
    }
}

bool memcard_first_write_failure(u32* slot, std::string* cause) {
    if (g_cards.first_failure_slot < 0) return false;
    if (slot) *slot = static_cast<u32>(g_cards.first_failure_slot);
    if (cause) *cause = g_cards.first_failure;
    return true;
}

// Also true between a sector write and its save, when no write has failed yet; the cause is then
// whatever last_error holds, possibly an empty string.
bool memcard_unsaved(u32 slot, std::string* cause) {
    const MemcardSlot* s = slot_at(slot);
    if (!s || !s->dirty || !s->path[0]) return false;
    if (cause) *cause = g_cards.last_error[slot];
    return true;
}

int memcard_loaded(u32 slot) {
    const MemcardSlot* s = slot_at(slot);
    return s ? s->loaded : 0;
}

int memcard_read_sector(u32 slot, u32 sector, u8 out[128]) {
    const MemcardSlot* s = slot_at(slot);
    // The highest sector, 1023, starts at byte 130944 and ends exactly at the image's end.
    if (!s || sector >= MEMCARD_SECTORS || !s->loaded) return -1;
    std::memcpy(out, s->data + sector * FRAME, FRAME);
    return 0;
}

// Changes the image only. The caller follows with memcard_save_slot, or the change waits for the
// flush.
int memcard_write_sector(u32 slot, u32 sector, const u8 in[128]) {
    MemcardSlot* s = slot_at(slot);
    if (!s || sector >= MEMCARD_SECTORS || !s->loaded) return -1;
    std::memcpy(s->data + sector * FRAME, in, FRAME);
    mark_dirty(slot);
    return 0;
}

void memcard_save_slot(u32 slot) {
    const MemcardSlot* s = slot_at(slot);
    if (s && s->dirty && s->path[0]) write_slot(slot);
}

// The path returned points into the slot itself and changes when the slot's path does. The magic
// bytes are copied even when no card is loaded.
int memcard_slot_info(u32 slot, const char** path, u8 magic[2], s32* loaded, s32* dirty) {
    const MemcardSlot* s = slot_at(slot);
    if (!s) return -1;
    if (path) *path = s->path;
    if (magic) {
        magic[0] = s->data[0];
        magic[1] = s->data[1];
    }
    if (loaded) *loaded = s->loaded;
    if (dirty) *dirty = s->dirty;
    return 0;
}

u32 memcard_read_bytes(u32 slot, u32 offset, u32 length, u8* out) {
    const MemcardSlot* s = slot_at(slot);
    if (!s || !s->loaded || offset >= MEMCARD_SIZE || length == 0 || !out) return 0;
    // Compares with the room left instead of adding offset and length, which could wrap. Offset
    // 131000 with length 200 yields 72 bytes.
    const u32 n = length < MEMCARD_SIZE - offset ? length : MEMCARD_SIZE - offset;
    std::memcpy(out, s->data + offset, n);
    return n;
}

// Works on the file alone and leaves both slots as they are. It does not look whether a file is
// already there.
int memcard_create_file(const char* path) {
    if (!path || !*path) return -1;
    std::vector<u8> image(MEMCARD_SIZE);
    memcard_format(image.data());
    return replace_card_file(path, image.data(), nullptr) ? 0 : -1;
}

// Returns -1 only for a null info. A file that is missing or cannot be opened gives 0 with exists
// at 0, so callers must look at the fields.
int memcard_inspect_file(const char* path, MemcardFileInfo* info) {
    if (!info) return -1;
    std::memset(info, 0, sizeof *info);
    info->total = MEMCARD_DIR_FRAMES;
    if (!path || !*path) return 0;
    std::vector<u8> image(MEMCARD_SIZE);
    const CardRead r = read_card_file(path, image.data());
    if (r.result == ReadResult::Missing || r.result == ReadResult::Unopenable) return 0;
    info->exists = 1;
    info->bytes_read = r.bytes_read;
    if (r.result == ReadResult::Full && image[0] == 'M' && image[1] == 'C') {
        info->valid = 1;
        for (u32 f = 1; f <= MEMCARD_DIR_FRAMES; ++f) {
            // Frame f reports into in_use[f - 1]. A first byte of 0x51 counts as used, the 0xA0 of
            // a fresh card does not.
            if ((image[f * FRAME] >> 4) == 5) {
                info->in_use[f - 1] = 1;
                ++info->used;
            }
        }
    }
    struct stat st;
    if (::stat(path, &st) == 0) info->modified = static_cast<s64>(st.st_mtime);
    return 0;
}

int memcard_copy_image(u32 slot, u8* out) {
    const MemcardSlot* s = slot_at(slot);
    if (!s || !out || !s->loaded) return -1;
    std::memcpy(out, s->data, MEMCARD_SIZE);
    return 0;
}

// Needs a path but no loaded card, so it can also fill an empty slot. If the write fails it
// returns -1 with the new image already in place and dirty, and a later save tries again.
int memcard_replace_image(u32 slot, const u8* image) {
    MemcardSlot* s = slot_at(slot);
    if (!s || !image || !s->path[0]) return -1;
    g_cards.image_used[slot] = true;
    std::memcpy(s->data, image, MEMCARD_SIZE);
    s->loaded = 1;
    mark_dirty(slot);
    return write_slot(slot) ? 0 : -1;
}

// Gives the slots their default names in the new folder, even where a slot had a path of its own,
// and leaves the old files behind. A failed write does not stop the other slot.
int memcard_move_dir(const char* card_dir) {
    if (!card_dir || !*card_dir) return -1;
    memcard_make_dirs(card_dir);
    int result = 0;
    for (u32 i = 0; i < 2; ++i) {
        MemcardSlot& s = g_cards.slots[i];
        if (!s.loaded && !s.path[0]) continue;
        default_path(s.path, card_dir, i);
        mark_dirty(i);
        if (!write_slot(i)) result = -1;
    }
    return result;
}

// Changes names only; memcard_reload reads the files behind them. A null or empty path keeps the
// current one, whereas memcard_set_slot_path empties the slot for it.
void memcard_set_paths(const char* path1, const char* path2) {
    if (path1 && *path1) set_path(g_cards.slots[0], path1);
    if (path2 && *path2) set_path(g_cards.slots[1], path2);
}

int memcard_set_slot_path(u32 slot, const char* path) {
    MemcardSlot* s = slot_at(slot);
    if (!s) return -1;
    if (!path || !*path) {
        // Taking the path away removes the card, and its unsaved changes are dropped.
        s->path[0] = '\0';
        s->loaded = 0;
        s->dirty = 0;
        return 0;
    }
    set_path(*s, path);
    const std::string p(s->path);
    const size_t sep = p.find_last_of("/\\");
    // Works from the stored, possibly shortened path, so the folder made is the one later writes
    // use. A separator at position 0 is the root and needs no folder.
    if (sep != std::string::npos && sep > 0) memcard_make_dirs(p.substr(0, sep).c_str());
    return 0;
}

// Takes the files as they are now and drops unsaved changes. Unlike open_slot it creates nothing:
// a missing or refused file just leaves the slot without a card.
void memcard_reload() {
    for (u32 i = 0; i < 2; ++i) {
        MemcardSlot& s = g_cards.slots[i];
        if (s.path[0]) g_cards.image_used[i] = true;
        s.loaded = s.path[0] && read_card_file(s.path, s.data).result == ReadResult::Full;
        s.dirty = 0;
    }
}
