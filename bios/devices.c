/* The drivers behind the DCBs: the TTY (the serial chip on the expansion
   port, or a dummy that discards), "cdrom" (ISO 9660 over the kernel's CD
   driver, with a current directory) and "bu" (the memory-card file system).
   Their functions take the FCB the file functions fill (files.c). */
#include "internal.h"

#define E_NOENT 0x02
#define E_IO 0x10
#define E_XDEV 0x12
#define E_INVAL 0x16

#define FCREAT 0x200
#define FASYNC 0x8000
#define FNBLOCK 0x4

typedef int (*OpenFn)(Fcb *, const char *, u32);
typedef s32 (*IoFn)(Fcb *, void *, u32);

static s32 fail(Fcb *f, u32 code) {
    k_errno = code;
    f->error = code;
    return -1;
}

/* A new device in the DCB table with the functions every device has. */
static Dcb *add(const char *name, u32 flags, u32 sector, const char *long_name, OpenFn open,
                IoFn read, IoFn write) {
    Dcb *d = k_new_device(name);
    if (!d) return 0;
    d->flags = flags;
    d->sector_size = sector;
    d->long_name = (u32)long_name;
    d->open = (u32)open;
    d->read = (u32)read;
    d->write = (u32)write;
    d->close = (u32)k_dev_close;
    return d;
}

int k_dev_close(Fcb *f) {
    (void)f;
    return 0;
}

/* ---- tty ---- */
int k_dev_tty_open(Fcb *f, const char *path, u32 mode) {
    (void)f, (void)path, (void)mode;
    return 0;
}

int k_dev_tty_ioctl(Fcb *f, u32 cmd, u32 arg) {
    (void)f, (void)cmd, (void)arg;
    return E_INVAL;
}

static s32 tty_read(Fcb *f, void *dst, u32 len) {
    u8 *d = dst;
    u32 n = 0;
    for (; n < len; ++n) {
        int c = k_tty_receive(!(f->status & FNBLOCK));
        if (c < 0) break;
        d[n] = (u8)c;
    }
    return (s32)n;
}

static s32 tty_write(Fcb *f, void *src, u32 len) {
    (void)f;
    const u8 *s = src;
    for (u32 n = 0; n < len; ++n) k_tty_send(s[n]);
    return (s32)len;
}

static s32 dummy_read(Fcb *f, void *dst, u32 len) {
    (void)f, (void)dst, (void)len;
    return 0;
}

static s32 dummy_write(Fcb *f, void *src, u32 len) {
    (void)f, (void)src;
    return (s32)len;
}

/* A(98h): the TTY on the serial chip (isatty 1). */
void k_add_serial_tty(void) {
    Dcb *d = add("tty", 3, 1, "CONSOLE", k_dev_tty_open, tty_read, tty_write);
    if (d) d->ioctl = (u32)k_dev_tty_ioctl;
}

/* A(99h): a TTY that discards what is written and reads nothing. */
void k_add_dummy_tty(void) {
    Dcb *d = add("tty", 1, 1, "CONSOLE", k_dev_tty_open, dummy_read, dummy_write);
    if (d) d->ioctl = (u32)k_dev_tty_ioctl;
}

/* ---- cdrom ---- */

/* The current directory that cd() sets; relative paths start there. */
static char cd_dir[64];

static const char *cd_path(const char *path, char *buf, u32 size) {
    if (*path == '\\' || *path == '/' || !cd_dir[0]) return path;
    u32 n = k_strlen(cd_dir);
    if (n + 1 + k_strlen(path) + 1 > size) return path;
    k_strcpy(buf, cd_dir);
    buf[n] = '\\';
    k_strcpy(buf + n + 1, path);
    return buf;
}

static int cd_lookup(const char *path, u32 *lba, u32 *size) {
    char buf[128];
    return k_cd_find(cd_path(path, buf, sizeof buf), lba, size);
}

int k_dev_cd_open(Fcb *f, const char *path, u32 mode) {
    (void)mode;
    u32 lba, size;
    if (cd_lookup(path, &lba, &size)) return E_NOENT;
    f->lba = lba;
    f->size = size;
    return 0;
}

s32 k_dev_cd_read(Fcb *f, void *dst, u32 len) {
    if ((f->pos & 0x7FF) || (len & 0x7FF)) return fail(f, E_INVAL);
    u32 end = (f->size + 0x7FF) & ~0x7FFu;
    if (f->pos >= end) return 0;
    if (len > end - f->pos) len = end - f->pos;
    if (k_cd_read_sectors(f->lba + f->pos / 0x800, len / 0x800, dst)) return fail(f, E_IO);
    return (s32)len;
}

static s32 cd_write(Fcb *f, void *src, u32 len) {
    (void)f, (void)src, (void)len;
    return 0;
}

/* firstfile on "cdrom:" finds one file by its path (no wildcards): the entry
   gets the name part, the size and the first sector. */
int k_dev_cd_firstfile(Fcb *f, const char *path, DirEntry *d) {
    (void)f;
    u32 lba, size;
    if (cd_lookup(path, &lba, &size)) return E_NOENT;
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    k_memset(d, 0, sizeof *d);
    for (u32 i = 0; name[i] && i < sizeof d->name - 1; ++i) d->name[i] = (u8)name[i];
    d->size = size;
    d->first = lba;
    return 0;
}

int k_dev_cd_nextfile(Fcb *f, DirEntry *d) {
    (void)f, (void)d;
    return E_NOENT;
}

/* cd("cdrom:\DIR"): remembered without a look at the disc; a path without a
   leading '\' is taken relative to the directory before. */
int k_dev_cd_chdir(Fcb *f, const char *path) {
    (void)f;
    char buf[sizeof cd_dir];
    const char *full = cd_path(path, buf, sizeof buf);
    while (*full == '\\' || *full == '/') ++full;
    if (k_strlen(full) >= sizeof cd_dir) return E_INVAL;
    k_strcpy(cd_dir, full);
    return 0;
}

/* A(96h). */
void k_add_cdrom_device(void) {
    Dcb *d = add("cdrom", 0x14, 0x800, "CD-ROM", k_dev_cd_open, k_dev_cd_read, cd_write);
    if (!d) return;
    d->firstfile = (u32)k_dev_cd_firstfile;
    d->nextfile = (u32)k_dev_cd_nextfile;
    d->cd = (u32)k_dev_cd_chdir;
    cd_dir[0] = 0;
}

/* ---- bu (memory cards) ---- */
static CardFs *card_of(Fcb *f) {
    CardFs *fs = k_card_fs(f->disc_port);
    if (!fs) fail(f, E_IO);
    return fs;
}

int k_dev_card_open(Fcb *f, const char *path, u32 mode) {
    CardFs *fs = card_of(f);
    if (!fs) return E_IO;
    if (mode & FCREAT) {
        u32 blocks = mode >> 16 ? mode >> 16 : 1;
        int r = cardfs_create(fs, path, blocks);
        if (r) return r;
    }
    int frame = cardfs_find(fs, path, 0);
    if (frame < 0) return E_NOENT;
    f->lba = (u32)frame;
    f->size = cardfs_file_size(fs, frame);
    return 0;
}

static s32 card_io(Fcb *f, u8 *buf, u32 len, int write) {
    CardFs *fs = card_of(f);
    if (!fs) return -1;
    if ((f->pos & 0x7F) || (len & 0x7F) || f->pos + len > f->size || f->pos + len < f->pos)
        return fail(f, E_INVAL);
    for (u32 done = 0; done < len; done += CARD_SECTOR) {
        s32 sector = cardfs_sector(fs, (int)f->lba, f->pos + done);
        if (sector < 0 || k_card_sector(f->disc_port, (u32)sector, buf + done, write)) {
            k_deliver_event(0xF4000001, 0x8000);
            return fail(f, E_IO);
        }
    }
    if (f->status & FASYNC) {
        /* Done at once; completion is still reported by the events. */
        k_deliver_event(f->index, 0x0004);
        k_deliver_event(0xF4000001, 0x0004);
    }
    return (s32)len;
}

s32 k_dev_card_read(Fcb *f, void *dst, u32 len) { return card_io(f, dst, len, 0); }
s32 k_dev_card_write(Fcb *f, void *src, u32 len) { return card_io(f, src, len, 1); }

int k_dev_card_erase(Fcb *f, const char *path) {
    CardFs *fs = card_of(f);
    return fs ? cardfs_erase(fs, path) : E_IO;
}

int k_dev_card_undelete(Fcb *f, const char *path) {
    CardFs *fs = card_of(f);
    return fs ? cardfs_undelete(fs, path) : E_IO;
}

int k_dev_card_format(Fcb *f) {
    CardFs *fs = k_card_fs(0x80000000u | f->disc_port);  /* no "MC" check */
    return fs ? cardfs_format(fs) : E_IO;
}

int k_dev_card_rename(Fcb *f1, const char *p1, Fcb *f2, const char *p2) {
    if (f1->disc_port != f2->disc_port) return E_XDEV;
    CardFs *fs = card_of(f1);
    return fs ? cardfs_rename(fs, p1, p2) : E_IO;
}

/* A directory entry for the file whose first block is at frame: the name,
   the state class (0x50 in use, 0xA0 deleted), the size and the first sector. */
static int card_fill(Fcb *f, CardFs *fs, int frame, DirEntry *d) {
    if (frame < 0) return E_NOENT;
    f->pos = (u32)frame;
    k_memset(d, 0, sizeof *d);
    k_strncpy((char *)d->name, cardfs_name(fs, frame), 20);
    d->name[19] = 0;
    d->attr = fs->frames[frame][0] & 0xF0;
    d->size = cardfs_file_size(fs, frame);
    d->first = (u32)frame * 64;
    return 0;
}

static char find_pattern[21];

int k_dev_card_firstfile(Fcb *f, const char *pattern, DirEntry *d) {
    CardFs *fs = card_of(f);
    if (!fs) return E_IO;
    k_strncpy(find_pattern, pattern, 20);
    f->pos = 0;
    return k_dev_card_nextfile(f, d);
}

int k_dev_card_nextfile(Fcb *f, DirEntry *d) {
    CardFs *fs = card_of(f);
    if (!fs) return E_IO;
    int deleted = k_get_card_find_mode() == 1;
    return card_fill(f, fs, cardfs_next_match(fs, find_pattern, (int)f->pos, deleted), d);
}

/* A(97h). */
void k_add_card_device(void) {
    Dcb *d = add("bu", 0x14, 0x80, "MEMORY CARD", k_dev_card_open, k_dev_card_read, k_dev_card_write);
    if (!d) return;
    d->erase = (u32)k_dev_card_erase;
    d->undelete = (u32)k_dev_card_undelete;
    d->format = (u32)k_dev_card_format;
    d->rename = (u32)k_dev_card_rename;
    d->firstfile = (u32)k_dev_card_firstfile;
    d->nextfile = (u32)k_dev_card_nextfile;
}
