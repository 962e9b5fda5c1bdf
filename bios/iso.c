/* ISO 9660 lookup: walks the directory records from the root directory of the
   primary volume descriptor (LBA 16), one path component at a time. Names are
   compared case-insensitively with any ";version" ignored; directories may span
   several sectors. */
#include "kernel.h"

#define SECTOR 0x800

static u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* Length of a name up to its ';' (or its end). */
static u32 stem_len(const char *s, u32 n) {
    u32 i = 0;
    while (i < n && s[i] != ';') ++i;
    return i;
}

static int same_name(const char *a, u32 alen, const char *b, u32 blen) {
    alen = stem_len(a, alen);
    blen = stem_len(b, blen);
    /* "NAME." (a file without extension) matches "NAME". */
    if (alen && a[alen - 1] == '.') --alen;
    if (blen && b[blen - 1] == '.') --blen;
    if (alen != blen) return 0;
    for (u32 i = 0; i < alen; ++i)
        if (k_toupper(a[i]) != k_toupper(b[i])) return 0;
    return 1;
}

static int find_in_dir(IsoRead read, void *user, u8 *buf, u32 dir_lba, u32 dir_size,
                       const char *name, u32 name_len, u32 *lba, u32 *size, int *is_dir) {
    u32 sectors = (dir_size + SECTOR - 1) / SECTOR;
    if (sectors > 64) sectors = 64;
    for (u32 s = 0; s < sectors; ++s) {
        if (read(user, dir_lba + s, buf)) return CARDFS_EIO;
        for (u32 off = 0; off + 0x21 <= SECTOR;) {
            u32 len = buf[off];
            if (len == 0) break;
            if (len < 0x21 || off + len > SECTOR) break;
            u32 id_len = buf[off + 0x20];
            if (0x21 + id_len <= len &&
                same_name((const char *)buf + off + 0x21, id_len, name, name_len)) {
                *lba = rd32(buf + off + 2);
                *size = rd32(buf + off + 0x0A);
                *is_dir = (buf[off + 0x19] & 2) != 0;
                return 0;
            }
            off += len;
        }
    }
    return CARDFS_ENOENT;
}

int iso_find(IsoRead read, void *user, u8 *buf, const char *path, u32 *lba, u32 *size,
             int *is_dir) {
    if (read(user, 16, buf)) return CARDFS_EIO;
    if (buf[0] != 1 || buf[1] != 'C' || buf[2] != 'D' || buf[3] != '0' || buf[4] != '0' ||
        buf[5] != '1')
        return CARDFS_EIO;
    u32 cur_lba = rd32(buf + 0x9C + 2);
    u32 cur_size = rd32(buf + 0x9C + 0x0A);
    int dir = 1;
    const char *p = path;
    for (;;) {
        while (*p == '\\' || *p == '/') ++p;
        if (!*p) break;
        const char *e = p;
        while (*e && *e != '\\' && *e != '/') ++e;
        if (!dir) return CARDFS_ENOENT;
        int r = find_in_dir(read, user, buf, cur_lba, cur_size, p, (u32)(e - p), &cur_lba,
                            &cur_size, &dir);
        if (r) return r;
        p = e;
    }
    *lba = cur_lba;
    *size = cur_size;
    *is_dir = dir;
    return 0;
}
