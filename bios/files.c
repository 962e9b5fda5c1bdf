/* Files and devices: 16 FCBs and 10 DCBs (named by the table of tables at
   0x140 and 0x150), names of the form "device[port]:path", and the three
   standard devices "tty", "cdrom" and "bu". fd 0 and 1 are the TTY and stay
   open. */
#include "internal.h"

#define E_NOENT 0x02
#define E_BADPORT 0x06
#define E_BADF 0x09
#define E_IO 0x10
#define E_EXIST 0x11
#define E_XDEV 0x12
#define E_NODEV 0x13
#define E_INVAL 0x16
#define E_MFILE 0x18
#define E_NOSPC 0x1C

#define FREAD 0x1
#define FWRITE 0x2
#define FCREAT 0x200
#define FASYNC 0x8000

u32 k_errno;
static Fcb fcbs[FCB_COUNT];
static Dcb dcbs[DCB_COUNT];

typedef int (*OpenFn)(Fcb *, const char *, u32);
typedef s32 (*IoFn)(Fcb *, void *, u32);
typedef int (*CloseFn)(Fcb *);
typedef int (*PathFn)(Fcb *, const char *);
typedef int (*FirstFn)(Fcb *, const char *, DirEntry *);
typedef int (*NextFn)(Fcb *, DirEntry *);
typedef int (*RenameFn)(Fcb *, const char *, Fcb *, const char *);

static Dcb *dcb_of(Fcb *f) { return (Dcb *)f->dcb; }

static s32 fail(Fcb *f, u32 code) {
    k_errno = code;
    if (f) f->error = code;
    return -1;
}

/* ---- tty ---- */
static int tty_open(Fcb *f, const char *path, u32 mode) {
    (void)f, (void)path, (void)mode;
    return 0;
}
static s32 tty_read(Fcb *f, void *dst, u32 len) {
    u8 *d = dst;
    u32 n = 0;
    for (; n < len; ++n) {
        int c = k_tty_receive(!(f->status & 4));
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
static int no_close(Fcb *f) {
    (void)f;
    return 0;
}

/* ---- cdrom ---- */
static int cd_open(Fcb *f, const char *path, u32 mode) {
    (void)mode;
    u32 lba, size;
    if (k_cd_find(path, &lba, &size)) return E_NOENT;
    f->lba = lba;
    f->size = size;
    return 0;
}
static s32 cd_read(Fcb *f, void *dst, u32 len) {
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
/* firstfile on "cdrom:" finds one file by its full path (no wildcards): the
   entry gets the name part, the size and the first sector. */
static int cd_firstfile(Fcb *f, const char *path, DirEntry *d) {
    (void)f;
    u32 lba, size;
    if (k_cd_find(path, &lba, &size)) return E_NOENT;
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    k_memset(d, 0, sizeof *d);
    for (u32 i = 0; name[i] && i < sizeof d->name - 1; ++i) d->name[i] = (u8)name[i];
    d->size = size;
    d->first = lba;
    return 0;
}
static int cd_nextfile(Fcb *f, DirEntry *d) {
    (void)f, (void)d;
    return E_NOENT;
}

/* ---- bu (memory cards) ---- */
static CardFs *card_of(Fcb *f) {
    CardFs *fs = k_card_fs(f->disc_port);
    if (!fs) fail(f, E_IO);
    return fs;
}
static int card_open(Fcb *f, const char *path, u32 mode) {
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
static s32 card_read(Fcb *f, void *dst, u32 len) { return card_io(f, dst, len, 0); }
static s32 card_write(Fcb *f, void *src, u32 len) { return card_io(f, src, len, 1); }
static int card_erase(Fcb *f, const char *path) {
    CardFs *fs = card_of(f);
    return fs ? cardfs_erase(fs, path) : E_IO;
}
static int card_undelete(Fcb *f, const char *path) {
    CardFs *fs = card_of(f);
    return fs ? cardfs_undelete(fs, path) : E_IO;
}
static int card_format(Fcb *f) {
    CardFs *fs = k_card_fs(0x80000000u | f->disc_port);  /* no "MC" check */
    return fs ? cardfs_format(fs) : E_IO;
}
static int card_rename(Fcb *f1, const char *p1, Fcb *f2, const char *p2) {
    if (f1->disc_port != f2->disc_port) return E_XDEV;
    CardFs *fs = card_of(f1);
    return fs ? cardfs_rename(fs, p1, p2) : E_IO;
}
static int card_fill(Fcb *f, CardFs *fs, int frame, DirEntry *d) {
    if (frame < 0) return E_NOENT;
    f->pos = (u32)frame;
    k_memset(d, 0, sizeof *d);
    k_strncpy((char *)d->name, cardfs_name(fs, frame), 20);
    d->name[19] = 0;
    d->attr = fs->frames[frame][0];
    d->size = cardfs_file_size(fs, frame);
    d->first = (u32)frame * 64;
    return 0;
}
static char find_pattern[21];
static int card_firstfile(Fcb *f, const char *pattern, DirEntry *d) {
    CardFs *fs = card_of(f);
    if (!fs) return E_IO;
    k_strncpy(find_pattern, pattern, 20);
    return card_fill(f, fs, cardfs_next_match(fs, find_pattern, 0, 0), d);
}
static int card_nextfile(Fcb *f, DirEntry *d) {
    CardFs *fs = card_of(f);
    if (!fs) return E_IO;
    return card_fill(f, fs, cardfs_next_match(fs, find_pattern, (int)f->pos, 0), d);
}

static void add_device(const char *name, u32 flags, u32 sector, const char *long_name,
                       OpenFn open, IoFn read, IoFn write) {
    for (int i = 0; i < DCB_COUNT; ++i) {
        if (dcbs[i].name) continue;
        Dcb *d = &dcbs[i];
        d->name = (u32)name;
        d->flags = flags;
        d->sector_size = sector;
        d->long_name = (u32)long_name;
        d->open = (u32)open;
        d->read = (u32)read;
        d->write = (u32)write;
        d->close = (u32)no_close;
        return;
    }
}

static Dcb *find_device(const char *name) {
    for (int i = 0; i < DCB_COUNT; ++i)
        if (dcbs[i].name && !k_strcmp((const char *)dcbs[i].name, name)) return &dcbs[i];
    return 0;
}

void k_install_devices(void) {
    k_memset(fcbs, 0, sizeof fcbs);
    k_memset(dcbs, 0, sizeof dcbs);
    for (int i = 0; i < FCB_COUNT; ++i) fcbs[i].index = (u32)i;
    K_WORD(K_TOT + TOT_FCB) = (u32)fcbs;
    K_WORD(K_TOT + TOT_FCB + 4) = sizeof fcbs;
    K_WORD(K_TOT + TOT_DCB) = (u32)dcbs;
    K_WORD(K_TOT + TOT_DCB + 4) = sizeof dcbs;
    add_device("tty", 3, 1, "CONSOLE", tty_open, tty_read, tty_write);
    add_device("cdrom", 0x14, 0x800, "CD-ROM", cd_open, cd_read, cd_write);
    add_device("bu", 0x14, 0x80, "MEMORY CARD", card_open, card_read, card_write);
    Dcb *cd = find_device("cdrom");
    cd->firstfile = (u32)cd_firstfile;
    cd->nextfile = (u32)cd_nextfile;
    Dcb *bu = find_device("bu");
    bu->erase = (u32)card_erase;
    bu->undelete = (u32)card_undelete;
    bu->format = (u32)card_format;
    bu->rename = (u32)card_rename;
    bu->firstfile = (u32)card_firstfile;
    bu->nextfile = (u32)card_nextfile;
    k_tty_init();
    Dcb *tty = find_device("tty");
    for (int fd = 0; fd < 2; ++fd) {
        fcbs[fd].status = fd ? FWRITE : FREAD;
        fcbs[fd].dcb = (u32)tty;
        fcbs[fd].dev_flags = tty->flags;
    }
}

static int is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Splits "dev[port]:path" and fills the FCB's device and port; returns the
   path, or 0 with k_errno set. */
static const char *parse_name(const char *name, Fcb *f) {
    const char *colon = name;
    while (*colon && *colon != ':') ++colon;
    if (!*colon) return k_errno = E_NODEV, (const char *)0;
    for (int i = 0; i < DCB_COUNT; ++i) {
        const char *dn = (const char *)dcbs[i].name;
        if (!dn) continue;
        u32 n = k_strlen(dn);
        if (k_strncmp(name, dn, n) != 0) continue;
        const char *p = name + n;
        u32 port = 0;
        for (; p < colon && is_hex(*p); ++p) port = port * 16 + (u32)k_todigit(*p);
        if (p != colon) continue;
        if (dcbs[i].sector_size == 1 && port >= 2) return k_errno = E_BADPORT, (const char *)0;
        if (dcbs[i].sector_size == 0x80 && port != 0x00 && port != 0x10)
            return k_errno = E_BADPORT, (const char *)0;
        f->dcb = (u32)&dcbs[i];
        f->dev_flags = dcbs[i].flags;
        f->disc_port = dcbs[i].sector_size == 0x800 ? 0 : port;
        return colon + 1;
    }
    k_errno = E_NODEV;
    return 0;
}

static Fcb *alloc_fcb(void) {
    for (int i = 2; i < FCB_COUNT; ++i)
        if (!fcbs[i].status) return &fcbs[i];
    k_errno = E_MFILE;
    return 0;
}

static Fcb *fcb_of(s32 fd) {
    if (fd < 0 || fd >= FCB_COUNT || !fcbs[fd].status) {
        k_errno = E_BADF;
        return 0;
    }
    return &fcbs[fd];
}

s32 k_open(const char *name, u32 mode) {
    if (!name || !mode) return fail(0, E_INVAL);
    Fcb *f = alloc_fcb();
    if (!f) return -1;
    Fcb tmp;
    k_memset(&tmp, 0, sizeof tmp);
    tmp.index = f->index;
    tmp.status = mode;
    const char *path = parse_name(name, &tmp);
    if (!path) return -1;
    int r = ((OpenFn)dcb_of(&tmp)->open)(&tmp, path, mode);
    if (r) return fail(f, (u32)r);
    *f = tmp;
    return (s32)f->index;
}

s32 k_close(s32 fd) {
    Fcb *f = fcb_of(fd);
    if (!f) return -1;
    if (fd >= 2) {
        ((CloseFn)dcb_of(f)->close)(f);
        f->status = 0;
    }
    return fd;
}

s32 k_lseek(s32 fd, s32 offset, u32 whence) {
    Fcb *f = fcb_of(fd);
    if (!f) return -1;
    if (whence == 0) f->pos = (u32)offset;
    else if (whence == 1) f->pos += (u32)offset;
    else if (whence == 2) f->pos = f->size + (u32)offset;
    else return fail(f, E_INVAL);
    return (s32)f->pos;
}

static s32 do_io(s32 fd, void *buf, u32 len, int write) {
    Fcb *f = fcb_of(fd);
    if (!f) return -1;
    Dcb *d = dcb_of(f);
    u32 fn = write ? d->write : d->read;
    if (!fn) return fail(f, E_INVAL);
    s32 n = ((IoFn)fn)(f, buf, len);
    if (n > 0 && d->sector_size > 1) f->pos += (u32)n;
    return n;
}

s32 k_read(s32 fd, void *dst, u32 len) { return do_io(fd, dst, len, 0); }
s32 k_write(s32 fd, const void *src, u32 len) { return do_io(fd, (void *)src, len, 1); }

s32 k_getc(s32 fd) {
    s8 c;
    return k_read(fd, &c, 1) == 1 ? c : -1;
}

s32 k_putc(int c, s32 fd) {
    char ch = (char)c;
    return k_write(fd, &ch, 1);
}

s32 k_ioctl(s32 fd, u32 cmd, u32 arg) {
    (void)cmd, (void)arg;
    Fcb *f = fcb_of(fd);
    return f ? fail(f, E_INVAL) : -1;
}

s32 k_isatty(s32 fd) {
    Fcb *f = fcb_of(fd);
    return f ? (s32)((f->dev_flags >> 1) & 1) : 0;
}

/* Operations on a path that borrow an FCB for the call. */
static u32 path_op(const char *name, u32 offset, const char *arg2) {
    Fcb tmp;
    k_memset(&tmp, 0, sizeof tmp);
    const char *path = parse_name(name, &tmp);
    if (!path) return 0;
    u32 fn = ((u32 *)dcb_of(&tmp))[offset / 4];
    if (!fn) return fail(0, E_INVAL), 0;
    int r;
    if (offset == 0x3C) r = ((CloseFn)fn)(&tmp);
    else if (arg2) r = ((FirstFn)fn)(&tmp, path, (DirEntry *)arg2);
    else r = ((PathFn)fn)(&tmp, path);
    if (r) return fail(0, (u32)r), 0;
    return 1;
}

u32 k_erase(const char *name) { return path_op(name, 0x2C, 0); }
u32 k_undelete(const char *name) { return path_op(name, 0x30, 0); }
u32 k_format_card(const char *name) { return path_op(name, 0x3C, 0); }
u32 k_cd(const char *name) { return path_op(name, 0x40, 0); }

static Fcb find_fcb;
DirEntry *k_firstfile(const char *pattern, DirEntry *d) {
    k_memset(&find_fcb, 0, sizeof find_fcb);
    const char *path = parse_name(pattern, &find_fcb);
    if (!path || !d || !dcb_of(&find_fcb)->firstfile) return 0;
    return ((FirstFn)dcb_of(&find_fcb)->firstfile)(&find_fcb, path, d) ? 0 : d;
}

DirEntry *k_nextfile(DirEntry *d) {
    if (!find_fcb.dcb || !d || !dcb_of(&find_fcb)->nextfile) return 0;
    return ((NextFn)dcb_of(&find_fcb)->nextfile)(&find_fcb, d) ? 0 : d;
}

u32 k_rename(const char *old_name, const char *new_name) {
    Fcb a, b;
    k_memset(&a, 0, sizeof a);
    k_memset(&b, 0, sizeof b);
    const char *p1 = parse_name(old_name, &a);
    const char *p2 = p1 ? parse_name(new_name, &b) : 0;
    if (!p1 || !p2) return 0;
    if (a.dcb != b.dcb) return fail(0, E_XDEV), 0;
    if (!dcb_of(&a)->rename) return fail(0, E_INVAL), 0;
    int r = ((RenameFn)dcb_of(&a)->rename)(&a, p1, &b, p2);
    if (r) return fail(0, (u32)r), 0;
    return 1;
}

u32 k_get_errno(void) { return k_errno; }

s32 k_get_error(s32 fd) {
    if (fd < 0 || fd >= FCB_COUNT) return -1;
    return (s32)fcbs[fd].error;
}
