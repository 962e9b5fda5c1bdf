/* The memory-card file system: block 0 holds the "MC" header (frame 0), one
   directory frame per block (frames 1..15) and the broken-sector list (frames
   16..35). The kernel caches those 36 frames and writes a frame back whenever
   it changes it. Every system frame ends with the XOR of its first 127 bytes. */
#include "kernel.h"

/* The low digit is the block's place in its file, the high digit its use: 5 for a live file, A for
   free or deleted. Deleting and undeleting therefore swap only the high digit. */
#define ST_FIRST 0x51
#define ST_MIDDLE 0x52
#define ST_LAST 0x53
#define ST_FREE 0xA0
#define ST_DELETED 0xA1  /* 0xA1..0xA3: deleted first, middle, last */
#define NEXT_NONE 0xFFFF
#define NAME_MAX 20

/* Assembled byte by byte, low byte first, so p needs no alignment. The cast keeps the top byte
   from being shifted into the sign of an int. */
static u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static void wr32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

static void seal(u8 *frame) {
    u8 x = 0;
    for (int i = 0; i < 0x7F; ++i) x ^= frame[i];
    frame[0x7F] = x;
}

/* The cache index is also the card's frame number. Sealing here means callers may change a frame
   freely and need not update its checksum. */
static int write_frame(CardFs *fs, int n) {
    seal(fs->frames[n]);
    return fs->write(fs->user, (u32)n, fs->frames[n]) ? CARDFS_EIO : CARDFS_OK;
}

static u32 state_of(CardFs *fs, int n) { return rd32(fs->frames[n]); }
static u32 next_of(CardFs *fs, int n) { return fs->frames[n][8] | fs->frames[n][9] << 8; }

static void set_next(CardFs *fs, int n, u32 next) {
    fs->frames[n][8] = (u8)next;
    fs->frames[n][9] = (u8)(next >> 8);
}

/* loaded becomes 1 only after every read succeeded and the "MC" mark was found; a failed load
   leaves it 0. */
int cardfs_load(CardFs *fs) {
    fs->loaded = 0;
    for (int i = 0; i < CARD_FRAMES; ++i)
        if (fs->read(fs->user, (u32)i, fs->frames[i])) return CARDFS_EIO;
    if (fs->frames[0][0] != 'M' || fs->frames[0][1] != 'C') return CARDFS_EIO;
    fs->loaded = 1;
    return CARDFS_OK;
}

int cardfs_format(CardFs *fs) {
    k_memset(fs->frames, 0, sizeof fs->frames);
    fs->frames[0][0] = 'M';
    fs->frames[0][1] = 'C';
    for (int i = 1; i < 16; ++i) {
        wr32(fs->frames[i], ST_FREE);
        set_next(fs, i, NEXT_NONE);
    }
    /* All ones marks an unused broken-sector entry; cardfs_sector never computes such a number, so
       it matches nothing. */
    for (int i = 16; i < CARD_FRAMES; ++i) wr32(fs->frames[i], 0xFFFFFFFFu);
    for (int i = 0; i < CARD_FRAMES; ++i)
        if (write_frame(fs, i)) return CARDFS_EIO;
    /* Frames 36..55 (replacement data) are 0xFF when unused; 63 copies frame 0. */
    u8 filler[CARD_SECTOR];
    k_memset(filler, 0xFF, sizeof filler);
    for (u32 i = 36; i < 63; ++i)
        if (fs->write(fs->user, i, filler)) return CARDFS_EIO;
    /* The loop above has already sealed frame 0, so the copy carries a valid checksum. */
    if (fs->write(fs->user, 63, fs->frames[0])) return CARDFS_EIO;
    fs->loaded = 1;
    return CARDFS_OK;
}

/* '?' matches one character, '*' the rest of the name. */
int cardfs_name_match(const char *pattern, const char *name) {
    for (int i = 0; i < NAME_MAX; ++i) {
        char p = pattern[i], c = name[i];
        if (p == '*') return 1;
        /* When either string ends, both must end together: "AB?" does not match "AB", while "AB*"
           does, since '*' is tested first. */
        if (p == 0 || c == 0) return p == c;
        if (p != '?' && p != c) return 0;
    }
    return 1;
}

const char *cardfs_name(CardFs *fs, int frame) { return (const char *)&fs->frames[frame][0x0A]; }

/* The search starts behind `after`: pass 0 to begin and the last result to go on. Only first-block
   states are compared, so a file of several blocks turns up once. */
int cardfs_next_match(CardFs *fs, const char *pattern, int after, int deleted) {
    u32 want = deleted ? ST_DELETED : ST_FIRST;
    for (int n = after + 1; n < 16; ++n)
        if (state_of(fs, n) == want && cardfs_name_match(pattern, cardfs_name(fs, n))) return n;
    return -1;
}

int cardfs_find(CardFs *fs, const char *name, int deleted) {
    return cardfs_next_match(fs, name, 0, deleted);
}

/* Accepts 1 to 20 characters and refuses wildcards, which would make the stored name act as a
   pattern in later lookups. */
static int valid_name(const char *name) {
    u32 n = 0;
    for (; name[n]; ++n)
        if (n >= NAME_MAX || name[n] == '?' || name[n] == '*') return 0;
    return n > 0;
}

int cardfs_free_blocks(CardFs *fs) {
    int count = 0;
    for (int n = 1; n < 16; ++n)
        if ((state_of(fs, n) & 0xF0) == 0xA0) ++count;
    return count;
}

int cardfs_create(CardFs *fs, const char *name, u32 blocks) {
    if (!valid_name(name) || blocks == 0 || blocks > 15) return CARDFS_EINVAL;
    if (cardfs_find(fs, name, 0) >= 0) return CARDFS_EEXIST;
    if ((u32)cardfs_free_blocks(fs) < blocks) return CARDFS_ENOSPC;
    int chain[15], taken = 0;
    /* Never-used blocks first, then deleted ones. */
    for (int pass = 0; pass < 2 && (u32)taken < blocks; ++pass)
        for (int n = 1; n < 16 && (u32)taken < blocks; ++n) {
            u32 st = state_of(fs, n);
            /* Together the two passes accept just the states cardfs_free_blocks counts, so after
               the space check above the chain always reaches `blocks` entries. */
            if (pass == 0 ? st == ST_FREE : (st & 0xF0) == 0xA0 && st != ST_FREE) chain[taken++] = n;
        }
    for (int i = 0; i < taken; ++i) {
        u8 *f = fs->frames[chain[i]];
        k_memset(f, 0, CARD_SECTOR);
        /* One block gives 0x51 alone; three give 0x51, 0x52, 0x53. */
        u32 st = taken == 1 || i == 0 ? ST_FIRST : i == taken - 1 ? ST_LAST : ST_MIDDLE;
        wr32(f, st);
        /* Links hold the block number less one: for a file in blocks 2 and 5, frame 2 stores 4 and
           frame 5 stores 0xFFFF. */
        set_next(fs, chain[i], i + 1 < taken ? (u32)(chain[i + 1] - 1) : NEXT_NONE);
        if (i == 0) {
            wr32(f + 4, blocks * CARD_BLOCK);
            /* A full 20-character name gets no terminator from the copy; the zero left by the
               memset behind it ends the string. */
            k_strncpy((char *)f + 0x0A, name, NAME_MAX);
        }
    }
    for (int i = 0; i < taken; ++i)
        if (write_frame(fs, chain[i])) return CARDFS_EIO;
    return CARDFS_OK;
}

/* Walks the chain from frame; calls back on each block's frame. Returns the
   number of blocks, or -1 when the chain is broken. */
static int chain_blocks(CardFs *fs, int frame, int *out) {
    int n = 0;
    /* The limit of 15 blocks also ends a chain that loops back on itself, which then counts as
       broken, and keeps `out` within its 15 entries. */
    for (int at = frame; n < 15; ) {
        if (out) out[n] = at;
        ++n;
        u32 next = next_of(fs, at);
        if (next == NEXT_NONE) return n;
        if (next > 14) return -1;
        at = (int)next + 1;
    }
    return -1;
}

static int set_chain_state(CardFs *fs, int frame, int deleted) {
    int blocks[15];
    /* The whole chain is walked before any state changes, so a broken one is refused with the
       cache untouched. */
    int n = chain_blocks(fs, frame, blocks);
    if (n < 0) return CARDFS_EIO;
    for (int i = 0; i < n; ++i) {
        u32 st = state_of(fs, blocks[i]);
        /* 0x52 becomes 0xA2 on deletion and 0x52 again on undeletion. */
        st = deleted ? (st & 0x0F) | 0xA0 : (st & 0x0F) | 0x50;
        wr32(fs->frames[blocks[i]], st);
    }
    for (int i = 0; i < n; ++i)
        if (write_frame(fs, blocks[i])) return CARDFS_EIO;
    return CARDFS_OK;
}

/* Only the states change; name, size and links stay in the frames, which is what cardfs_undelete
   relies on. */
int cardfs_erase(CardFs *fs, const char *name) {
    int f = cardfs_find(fs, name, 0);
    return f < 0 ? CARDFS_ENOENT : set_chain_state(fs, f, 1);
}

int cardfs_undelete(CardFs *fs, const char *name) {
    int f = cardfs_find(fs, name, 1);
    if (f < 0) return CARDFS_ENOENT;
    /* Tests the name stored in the found frame, because `name` may hold wildcards and match some
       other live file. */
    if (cardfs_find(fs, cardfs_name(fs, f), 0) >= 0) return CARDFS_EEXIST;
    int blocks[15];
    int n = chain_blocks(fs, f, blocks);
    if (n < 0) return CARDFS_EIO;
    /* Later blocks may have been taken by a newer file or formatted free since the deletion; each
       must still be in a deleted state. Block 0 was checked by the lookup. */
    for (int i = 1; i < n; ++i)
        if ((state_of(fs, blocks[i]) & 0xF0) != 0xA0 || state_of(fs, blocks[i]) == ST_FREE)
            return CARDFS_EIO;
    return set_chain_state(fs, f, 0);
}

int cardfs_rename(CardFs *fs, const char *old_name, const char *new_name) {
    if (!valid_name(new_name)) return CARDFS_EINVAL;
    int f = cardfs_find(fs, old_name, 0);
    if (f < 0) return CARDFS_ENOENT;
    if (cardfs_find(fs, new_name, 0) >= 0) return CARDFS_EEXIST;
    /* Clears the terminator byte too, so nothing of a longer old name remains behind a shorter new
       one. */
    k_memset(fs->frames[f] + 0x0A, 0, NAME_MAX + 1);
    k_strncpy((char *)fs->frames[f] + 0x0A, new_name, NAME_MAX);
    return write_frame(fs, f);
}

u32 cardfs_file_size(CardFs *fs, int frame) { return rd32(fs->frames[frame] + 4); }

/* Turns a byte position in the file into a card sector. With 8 KiB blocks and 128-byte sectors,
   position 8448 of a file in blocks 2 and 5 is index 1, remainder 256, so 5 * 64 + 2 = 322.
   Positions past the size or the chain give -1. */
s32 cardfs_sector(CardFs *fs, int frame, u32 pos) {
    if (pos >= cardfs_file_size(fs, frame)) return -1;
    int blocks[15];
    int n = chain_blocks(fs, frame, blocks);
    u32 index = pos / CARD_BLOCK;
    if (n < 0 || index >= (u32)n) return -1;
    u32 sector = (u32)blocks[index] * 64 + (pos % CARD_BLOCK) / CARD_SECTOR;
    /* A sector in the broken list is redirected to the replacement at the same index: if frame 18
       lists 322, the result is 38. */
    for (int i = 0; i < 20; ++i)
        if (rd32(fs->frames[16 + i]) == sector) return 36 + i;
    return (s32)sector;
}
