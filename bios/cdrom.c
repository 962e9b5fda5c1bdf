/* The kernel's CD-ROM driver: commands to the controller with polled
   responses, sector reads through DMA channel 3 (byte loads from the data
   port for a buffer that is not word-aligned), ISO 9660 file lookup, and the
   A table's CD functions, the asynchronous ones included. The
   CD interrupt is masked while the kernel talks to the drive, so a program's
   own CD handler never takes the kernel's responses; every wait is bounded.
   Between two looks at a register the driver lets time pass in a loop that
   touches neither memory nor I/O, so the run loop can step over the wait. */
#include "internal.h"

#define CD_INDEX REG8(0x1F801800)
#define CD_REG1 REG8(0x1F801801)
#define CD_REG2 REG8(0x1F801802)
#define CD_REG3 REG8(0x1F801803)

#define D3_MADR REG32(0x1F8010B0)
#define D3_BCR REG32(0x1F8010B4)
#define D3_CHCR REG32(0x1F8010B8)
#define DPCR REG32(0x1F8010F0)

#define HSTS_RESULT 0x20
#define HSTS_BUSY 0x80
#define WAIT_LIMIT 0x800000u
#define POLL_GAP 128u /* about 3,000 cycles between looks from ROM */
#define POLL_LIMIT (WAIT_LIMIT / POLL_GAP)
#define CHCR_BUSY 0x01000000u

enum { CMD_GETSTAT = 0x01, CMD_SETLOC = 0x02, CMD_READN = 0x06, CMD_PAUSE = 0x09,
       CMD_INIT = 0x0A, CMD_DEMUTE = 0x0C, CMD_SETMODE = 0x0E, CMD_SEEKL = 0x15,
       CMD_READS = 0x1B };

/* The kernel's CD events (class 0xF0000003). */
#define EV_CD 0xF0000003u
#define SPEC_DMA_DONE 0x0010
#define SPEC_COMPLETE 0x0020
#define SPEC_ERROR 0x8000

static u8 response[16];
static u8 int5_response[2];
static u8 sector_buf[0x800] __attribute__((aligned(4)));
static u32 cd_ready;
static u32 cd_events[5];

static void bank(u32 n) { CD_INDEX = (u8)n; }

static void pause(void) {
    for (u32 n = POLL_GAP; n; --n) __asm__ volatile("");
}

/* Waits for an interrupt from the drive; returns its type (1..5), 0 on time-out. */
static u32 wait_int(void) {
    bank(1);
    for (u32 i = 0; i < POLL_LIMIT; ++i, pause()) {
        u32 t = CD_REG3 & 7;
        if (t) {
            t = CD_REG3 & 7;  /* read twice: the bits can settle late */
            u32 n = 0;
            while ((CD_INDEX & HSTS_RESULT) && n < sizeof response) response[n++] = CD_REG1;
            bank(1);
            CD_REG3 = 0x07;
            I_STAT = ~4u;
            if (t == 5) {
                int5_response[0] = response[0];
                int5_response[1] = response[1];
            }
            return t;
        }
    }
    return 0;
}

static u32 command(u32 cmd, const u8 *params, u32 count) {
    for (u32 i = 0; i < WAIT_LIMIT && (CD_INDEX & HSTS_BUSY); ++i) {}
    bank(1);
    CD_REG3 = 0x1F;  /* drop anything still pending */
    CD_REG3 = 0x40;  /* clear the parameter FIFO */
    bank(0);
    for (u32 i = 0; i < count; ++i) CD_REG2 = params[i];
    CD_REG1 = (u8)cmd;
    return wait_int();
}

/* A command with a second response (INT2), or an error (INT5). */
static int command2(u32 cmd, const u8 *params, u32 count) {
    if (command(cmd, params, count) != 3) return -1;
    return wait_int() == 2 ? 0 : -1;
}

static u32 saved_mask;
static void begin(void) {
    saved_mask = I_MASK;
    I_MASK = saved_mask & ~4u;
}
static void end(void) {
    I_STAT = ~4u;
    I_MASK = saved_mask;
}

static u8 bcd(u32 v) { return (u8)((v / 10) * 16 + v % 10); }

/* Moves the sector in the data FIFO to dst: one DMA block of the sector's
   words. */
static int dma_sector(u8 *dst, u32 bytes) {
    DPCR |= 0x8000;
    D3_MADR = (u32)dst;
    D3_BCR = 0x00010000u | bytes / 4;
    D3_CHCR = 0x11000000;
    for (u32 i = 0; i < POLL_LIMIT; ++i, pause())
        if (!(D3_CHCR & CHCR_BUSY)) return 0;
    return -1;
}

static u32 set_location(u32 lba) {
    u32 abs = lba + 150;
    u8 loc[3] = {bcd(abs / 4500), bcd((abs / 75) % 60), bcd(abs % 75)};
    return command(CMD_SETLOC, loc, 3);
}

/* Reads count sectors of `bytes` each from where the last seek went, with
   ReadN (or ReadS), then pauses the drive. */
static int read_run(u32 count, u8 *dst, u32 bytes, u32 read_cmd) {
    if (command(read_cmd, 0, 0) != 3) return -1;
    int result = 0;
    for (u32 s = 0; s < count; ++s) {
        bank(1);
        u32 t = 0;
        for (u32 i = 0; i < POLL_LIMIT && !(t = CD_REG3 & 7); ++i) pause();
        if (t != 1) {
            result = -1;
            break;
        }
        bank(0);
        CD_REG3 = 0x80;  /* move the sector into the data FIFO */
        bank(1);
        CD_REG3 = 0x07;
        I_STAT = ~4u;
        if (((u32)dst & 3) == 0) {
            if (dma_sector(dst, bytes)) {
                result = -1;
                break;
            }
        } else {
            for (u32 i = 0; i < bytes; ++i) dst[i] = CD_REG2;
        }
        dst += bytes;
    }
    command2(CMD_PAUSE, 0, 0);
    return result;
}

static int read_sectors(u32 lba, u32 count, u8 *dst) {
    u8 mode = 0x80;
    if (set_location(lba) != 3) return -1;
    if (command2(CMD_SEEKL, 0, 0)) return -1;
    if (command(CMD_SETMODE, &mode, 1) != 3) return -1;
    return read_run(count, dst, 0x800, CMD_READN);
}

int k_cd_read_sectors(u32 lba, u32 count, void *dst) {
    if (!cd_ready) return -1;
    begin();
    int r = read_sectors(lba, count, dst);
    end();
    if (r) k_deliver_event(EV_CD, SPEC_ERROR);
    return r;
}

static int iso_reader(void *user, u32 lba, u8 *buf) {
    (void)user;
    return k_cd_read_sectors(lba, 1, buf);
}

int k_cd_find(const char *path, u32 *lba, u32 *size) {
    int is_dir;
    if (iso_find(iso_reader, 0, sector_buf, path, lba, size, &is_dir)) return -1;
    return is_dir ? -1 : 0;
}

/* _96_init: drive reset, the "cdrom:" device ready and the kernel's five CD
   events open. */
u32 k_cd_init(void) {
    begin();
    bank(1);
    CD_REG3 = 0x1F;
    bank(0);
    CD_REG3 = 0;
    REG32(0x1F801020) = 0x00001325;
    command(CMD_GETSTAT, 0, 0);
    command(CMD_GETSTAT, 0, 0);
    int ok = command2(CMD_INIT, 0, 0) == 0;
    command(CMD_DEMUTE, 0, 0);
    end();
    cd_ready = 1;
    k_cd_open_events();
    return (u32)ok;
}

/* The kernel's five CD events (class 0xF0000003), opened again after the
   control blocks were re-allocated. */
void k_cd_open_events(void) {
    static const u32 specs[5] = {0x10, 0x20, 0x40, 0x80, 0x8000};
    for (u32 i = 0; i < 5; ++i) {
        if (cd_events[i]) k_close_event(cd_events[i]);
        cd_events[i] = k_open_event(EV_CD, specs[i], EV_MODE_READY, 0);
        k_enable_event(cd_events[i]);
    }
}

void k_cd_remove(void) {
    for (u32 i = 0; i < 5; ++i) {
        if (cd_events[i]) k_close_event(cd_events[i]);
        cd_events[i] = 0;
    }
}

/* The kernel's events are lost when the control blocks are re-allocated. */
void k_cd_forget_events(void) { k_memset(cd_events, 0, sizeof cd_events); }

/* A(A4h) CdGetLbn: the first sector of a file named with or without the
   "cdrom:" device; -1 when there is no such file. */
s32 k_cd_get_lbn(const char *name) {
    u32 lba, size;
    if (!name) return -1;
    for (const char *p = name; *p; ++p)
        if (*p == ':') name = p + 1;
    return k_cd_find(name, &lba, &size) ? -1 : (s32)lba;
}

s32 k_cd_read_sector(u32 count, u32 lba, void *dst) {
    return k_cd_read_sectors(lba, count, dst) ? -1 : (s32)count;
}

s32 k_cd_get_status(void) {
    begin();
    u32 t = command(CMD_GETSTAT, 0, 0);
    end();
    return t == 3 ? response[0] : -1;
}

/* ---- the asynchronous functions (A(78h), A(7Ch), A(7Eh), A(81h)) ----
   Each runs its command to the end before it returns and reports the result
   with the kernel's CD events: command complete (0x20, and 0x10 once a read's
   sectors are in memory) or error (0x8000). The result is 1 when the drive
   took the command, 0 when it did not answer. */
static u32 async_done(int ok) {
    k_deliver_event(EV_CD, ok ? SPEC_COMPLETE : SPEC_ERROR);
    return 1;
}

/* Setloc with the three BCD bytes at msf, then SeekL. */
u32 k_cd_async_seek(const u8 *msf) {
    if (!cd_ready) return 0;
    begin();
    u32 t = command(CMD_SETLOC, msf, 3);
    u32 seek = t == 3 ? command(CMD_SEEKL, 0, 0) : t;
    u32 done = seek == 3 ? wait_int() : seek;
    end();
    return done ? async_done(seek == 3 && done == 2) : 0;
}

/* GetStat; the status byte goes to dst. */
u32 k_cd_async_get_status(u8 *dst) {
    if (!cd_ready) return 0;
    begin();
    u32 t = command(CMD_GETSTAT, 0, 0);
    end();
    if (!t) return 0;
    if (t == 3 && dst) *dst = response[0];
    return async_done(t == 3);
}

/* Setmode(mode & 0xFF), then ReadN (ReadS with mode bit 8) of count sectors
   from the last seek's position: 0x800 bytes each, 0x924 with mode bit 5,
   0x918 with bit 4. */
u32 k_cd_async_read(u32 count, void *dst, u32 mode) {
    if (!cd_ready) return 0;
    u8 m = (u8)mode;
    u32 bytes = (mode & 0x20) ? 0x924 : (mode & 0x10) ? 0x918 : 0x800;
    begin();
    u32 t = command(CMD_SETMODE, &m, 1);
    int r = t == 3 ? read_run(count, dst, bytes, (mode & 0x100) ? CMD_READS : CMD_READN) : -1;
    end();
    if (!t) return 0;
    if (!r) k_deliver_event(EV_CD, SPEC_DMA_DONE);
    return async_done(r == 0);
}

/* Setmode only. */
u32 k_cd_async_set_mode(u32 mode) {
    if (!cd_ready) return 0;
    u8 m = (u8)mode;
    begin();
    u32 t = command(CMD_SETMODE, &m, 1);
    end();
    return t ? async_done(t == 3) : 0;
}

/* A(94h): status and error byte of the drive's last error response. */
void k_cd_int5_error(u8 *status, u8 *error) {
    if (status) *status = int5_response[0];
    if (error) *error = int5_response[1];
}
