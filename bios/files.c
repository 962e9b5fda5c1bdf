/* Files and devices: 16 FCBs and 10 DCBs (named by the table of tables at
   0x140 and 0x150), names of the form "device[port]:path", and the functions
   of the A and B tables that work on them. The drivers behind the DCBs are in
   devices.c. fd 0 and 1 are the TTY and stay open. */
#include "internal.h"

#define E_BADPORT 0x06
#define E_BADF 0x09
#define E_XDEV 0x12
#define E_NODEV 0x13
#define E_INVAL 0x16
#define E_MFILE 0x18

#define FREAD 0x1
#define FWRITE 0x2

u32 k_errno;
static Fcb fcbs[FCB_COUNT];
static Dcb dcbs[DCB_COUNT];
static u32 card_find_mode;

typedef int (*OpenFn)(Fcb *, const char *, u32);
typedef s32 (*IoFn)(Fcb *, void *, u32);
typedef int (*CloseFn)(Fcb *);
typedef int (*PathFn)(Fcb *, const char *);
typedef int (*FirstFn)(Fcb *, const char *, DirEntry *);
typedef int (*NextFn)(Fcb *, DirEntry *);
typedef int (*RenameFn)(Fcb *, const char *, Fcb *, const char *);
typedef int (*IoctlFn)(Fcb *, u32, u32);

static Dcb *dcb_of(Fcb *f) { return (Dcb *)f->dcb; }

static s32 fail(Fcb *f, u32 code) {
    k_errno = code;
    if (f) f->error = code;
    return -1;
}

static Dcb *find_device(const char *name) {
    for (int i = 0; i < DCB_COUNT; ++i)
        if (dcbs[i].name && !k_strcmp((const char *)dcbs[i].name, name)) return &dcbs[i];
    return 0;
}

/* The first free DCB (free ones are all zero) for a device not installed
   yet, with its name set; 0 when the name is taken or the table is full. */
Dcb *k_new_device(const char *name) {
    if (!name || find_device(name)) return 0;
    for (int i = 0; i < DCB_COUNT; ++i) {
        if (dcbs[i].name) continue;
        dcbs[i].name = (u32)name;
        return &dcbs[i];
    }
    return 0;
}

/* B(47h) AddDrv: a copy of the template in a free DCB, then the instruction
   cache flushed (a driver is often code the program has just loaded). */
void k_add_device(const Dcb *tmpl) {
    Dcb *d = tmpl ? k_new_device((const char *)tmpl->name) : 0;
    if (d) *d = *tmpl;
    k_flush_cache();
}

/* B(48h) DelDrv. */
void k_remove_device(const char *name) {
    Dcb *d = name ? find_device(name) : 0;
    if (d) k_memset(d, 0, sizeof *d);
}

/* B(49h) PrintInstalledDevices. */
void k_print_devices(void) {
    for (int i = 0; i < DCB_COUNT; ++i)
        if (dcbs[i].name)
            k_printf("\t%s:\t%s\n", (const char *)dcbs[i].name, (const char *)dcbs[i].long_name);
}

/* C(13h) FlushStdInOutPut: fd 0 and 1 open again on the TTY. */
void k_open_std_streams(void) {
    Dcb *tty = find_device("tty");
    for (int fd = 0; fd < 2; ++fd) {
        fcbs[fd].status = tty ? (fd ? FWRITE : FREAD) : 0;
        fcbs[fd].dcb = (u32)tty;
        fcbs[fd].dev_flags = tty ? tty->flags : 0;
        fcbs[fd].pos = 0;
        fcbs[fd].error = 0;
    }
}

/* C(12h) InstallDevices: every file closed, the TTY (the serial chip's or the
   dummy one), "cdrom" and "bu", then fd 0 and 1. */
void k_install_devices(u32 tty_serial) {
    k_memset(fcbs, 0, sizeof fcbs);
    k_memset(dcbs, 0, sizeof dcbs);
    for (int i = 0; i < FCB_COUNT; ++i) fcbs[i].index = (u32)i;
    K_WORD(K_TOT + TOT_FCB) = (u32)fcbs;
    K_WORD(K_TOT + TOT_FCB + 4) = sizeof fcbs;
    K_WORD(K_TOT + TOT_DCB) = (u32)dcbs;
    K_WORD(K_TOT + TOT_DCB + 4) = sizeof dcbs;
    if (tty_serial) k_add_serial_tty();
    else k_add_dummy_tty();
    k_add_cdrom_device();
    k_add_card_device();
    k_tty_init();
    k_open_std_streams();
}

/* C(1Bh) KernelRedirect: the TTY device replaced; fd 0 and 1 follow it. */
void k_kernel_redirect(u32 serial) {
    k_remove_device("tty");
    if (serial) k_add_serial_tty();
    else k_add_dummy_tty();
    k_open_std_streams();
}

static int is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Splits "dev[port]:path" and fills the FCB's device and port; returns the
   path, or 0 with k_errno set. */
static const char *parse_name(const char *name, Fcb *f) {
    if (!name) return k_errno = E_NODEV, (const char *)0;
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
        if (dcb_of(f)->close) ((CloseFn)dcb_of(f)->close)(f);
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
    Fcb *f = fcb_of(fd);
    if (!f) return -1;
    if (!dcb_of(f)->ioctl) return fail(f, E_INVAL);
    int r = ((IoctlFn)dcb_of(f)->ioctl)(f, cmd, arg);
    return r ? fail(f, (u32)r) : 0;
}

s32 k_isatty(s32 fd) {
    Fcb *f = fcb_of(fd);
    return f ? (s32)((f->dev_flags >> 1) & 1) : 0;
}

/* Operations on a path that borrow an FCB for the call. */
static u32 path_op(const char *name, u32 fn_offset) {
    Fcb tmp;
    k_memset(&tmp, 0, sizeof tmp);
    const char *path = parse_name(name, &tmp);
    if (!path) return 0;
    u32 fn = ((const u32 *)dcb_of(&tmp))[fn_offset / 4];
    if (!fn) return fail(0, E_INVAL), 0;
    int r = fn_offset == __builtin_offsetof(Dcb, format) ? ((CloseFn)fn)(&tmp)
                                                         : ((PathFn)fn)(&tmp, path);
    if (r) return fail(0, (u32)r), 0;
    return 1;
}

u32 k_erase(const char *name) { return path_op(name, __builtin_offsetof(Dcb, erase)); }
u32 k_undelete(const char *name) { return path_op(name, __builtin_offsetof(Dcb, undelete)); }
u32 k_format_card(const char *name) { return path_op(name, __builtin_offsetof(Dcb, format)); }
u32 k_cd(const char *name) { return path_op(name, __builtin_offsetof(Dcb, cd)); }

/* B(59h) testdevice: the device's own test, when it has one. */
void k_testdevice(const char *name) {
    Fcb tmp;
    k_memset(&tmp, 0, sizeof tmp);
    const char *path = parse_name(name, &tmp);
    if (path && dcb_of(&tmp)->testdevice) ((PathFn)dcb_of(&tmp)->testdevice)(&tmp, path);
}

/* The search of firstfile/nextfile keeps its state in an FCB of its own. */
static Fcb find_fcb;
DirEntry *k_firstfile(const char *pattern, DirEntry *d) {
    k_memset(&find_fcb, 0, sizeof find_fcb);
    const char *path = parse_name(pattern, &find_fcb);
    if (!path || !d || !dcb_of(&find_fcb)->firstfile) return 0;
    int r = ((FirstFn)dcb_of(&find_fcb)->firstfile)(&find_fcb, path, d);
    if (r) return fail(0, (u32)r), (DirEntry *)0;
    return d;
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

/* A(6Fh): the FCB's error word cleared. */
void k_card_clear_error(Fcb *f) {
    if (f) f->error = 0;
}

/* C(1Ah) / C(1Dh): 1 = firstfile and nextfile find deleted files. */
void k_set_card_find_mode(u32 mode) { card_find_mode = mode; }
u32 k_get_card_find_mode(void) { return card_find_mode; }
