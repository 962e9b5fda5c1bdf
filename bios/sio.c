/* SIO0: the byte exchange shared by the pad poll (VBlank) and the memory-card
   sector transfers, the card driver and the pad driver. Every wait for a
   received byte or the device's /ACK is bounded. */
#include "internal.h"

#define SIO_DATA REG8(0x1F801040)
#define SIO_STAT REG32(0x1F801044)
#define SIO_MODE REG16(0x1F801048)
#define SIO_CTRL REG16(0x1F80104A)
#define SIO_BAUD REG16(0x1F80104E)

#define STAT_TX_READY 0x001
#define STAT_RX_READY 0x002
#define STAT_IRQ 0x200
#define CTRL_TX_ENABLE 0x0001
#define CTRL_SELECT 0x0002
#define CTRL_ACK 0x0010
#define CTRL_ACK_IRQ 0x1000
#define CTRL_PORT2 0x2000
#define RX_LIMIT 0x400
/* A device acknowledges within a few hundred cycles of its byte; 64 looks
   from ROM wait some 2,500 cycles before taking the silence for no device. */
#define ACK_LIMIT 0x40

volatile u32 k_sio_busy;
u32 k_pad_started;
/* Set by InitPAD and by the driver block's "enable pads" entry, cleared by
   InitCARD(0) and "disable pads". */
u32 k_pads_enabled = 1;
/* Buffers given to SetPadOutput (kept; the pads here take no output bytes). */
u32 k_pad_output[2];
static u8 *pad_buf[2];
static u32 pad_size[2];

static void sio_select(u32 slot) {
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = CTRL_TX_ENABLE | CTRL_SELECT | CTRL_ACK_IRQ | (slot ? CTRL_PORT2 : 0);
    for (volatile int i = 0; i < 16; ++i) {}
}

static void sio_deselect(void) { SIO_CTRL = 0; }

/* Sends one byte, returns the byte received; *ack = the device acknowledged. */
static u8 sio_xfer(u8 out, int *ack) {
    for (u32 i = 0; i < RX_LIMIT && !(SIO_STAT & STAT_TX_READY); ++i) {}
    SIO_DATA = out;
    u32 i = 0;
    for (; i < RX_LIMIT && !(SIO_STAT & STAT_RX_READY); ++i) {}
    u8 in = SIO_DATA;
    *ack = 0;
    for (i = 0; i < ACK_LIMIT; ++i)
        if (SIO_STAT & STAT_IRQ) {
            *ack = 1;
            break;
        }
    if (*ack) {
        I_STAT = ~0x80u;
        SIO_CTRL = SIO_CTRL | CTRL_ACK;
    }
    return in;
}

/* ---- memory cards ---- */

/* Reads or writes one 128-byte sector of the card in slot port / 0x10;
   0 on success. */
int k_card_sector(u32 port, u32 sector, u8 *buf, int write) {
    int ack = 0;
    u8 msb = (u8)(sector >> 8), lsb = (u8)sector;
    int ok = 0;
    k_sio_busy = 1;
    sio_select(port >> 4);
    sio_xfer(0x81, &ack);
    if (!ack) goto done;
    sio_xfer(write ? 0x57 : 0x52, &ack);
    if (sio_xfer(0, &ack) != 0x5A || sio_xfer(0, &ack) != 0x5D) goto done;
    sio_xfer(msb, &ack);
    sio_xfer(lsb, &ack);
    u8 chk = msb ^ lsb;
    if (write) {
        for (int i = 0; i < CARD_SECTOR; ++i) {
            sio_xfer(buf[i], &ack);
            chk ^= buf[i];
        }
        sio_xfer(chk, &ack);
        if (sio_xfer(0, &ack) != 0x5C || sio_xfer(0, &ack) != 0x5D) goto done;
        ok = sio_xfer(0, &ack) == 0x47;
    } else {
        if (sio_xfer(0, &ack) != 0x5C || sio_xfer(0, &ack) != 0x5D) goto done;
        if (sio_xfer(0, &ack) != msb || sio_xfer(0, &ack) != lsb) goto done;
        for (int i = 0; i < CARD_SECTOR; ++i) {
            buf[i] = sio_xfer(0, &ack);
            chk ^= buf[i];
        }
        ok = sio_xfer(0, &ack) == chk;
        ok = sio_xfer(0, &ack) == 0x47 && ok;
    }
done:
    sio_deselect();
    k_sio_busy = 0;
    return ok ? 0 : -1;
}

static CardFs card_fs[2];
static u32 card_ports[2] = {0x00, 0x10};
static u32 card_auto_format;

static int card_read_cb(void *user, u32 sector, u8 *buf) {
    return k_card_sector(*(u32 *)user, sector, buf, 0);
}
static int card_write_cb(void *user, u32 sector, const u8 *buf) {
    return k_card_sector(*(u32 *)user, sector, (u8 *)buf, 1);
}

/* The file system of a card, loaded on first use (and again after a failed
   load). With bit 31 set in port, the FS is returned even when the card has
   no valid header (for format). */
CardFs *k_card_fs(u32 port) {
    u32 slot = (port >> 4) & 1;
    CardFs *fs = &card_fs[slot];
    fs->read = card_read_cb;
    fs->write = card_write_cb;
    fs->user = &card_ports[slot];
    if (port & 0x80000000u) return fs;
    if (fs->loaded || !cardfs_load(fs)) return fs;
    /* A card that answers but holds no file system. */
    u8 probe[CARD_SECTOR];
    if (card_auto_format && !k_card_sector(port, 0, probe, 0) && !cardfs_format(fs)) return fs;
    return 0;
}

/* _bu_init: forget the cached directories; the next access re-reads them.
   Automatic formatting is off again. */
void k_bu_init(void) {
    card_fs[0].loaded = 0;
    card_fs[1].loaded = 0;
    card_auto_format = 0;
}

/* B(4Ah) InitCARD2: the card driver needs no set-up of its own (transfers run
   when asked); pad_enable = 0 leaves the pads unpolled. */
void k_init_card(u32 pad_enable) {
    k_pads_enabled = pad_enable != 0;
    k_bu_init();
}

/* A(ADh) _card_auto: 1 = a card whose "MC" header cannot be read is
   formatted when the file system first needs it. */
void k_card_auto(u32 flag) { card_auto_format = flag != 0; }

/* ---- pads ---- */

u32 k_init_pad(u8 *buf1, u32 size1, u8 *buf2, u32 size2) {
    pad_buf[0] = buf1;
    pad_buf[1] = buf2;
    pad_size[0] = size1;
    pad_size[1] = size2;
    for (int p = 0; p < 2; ++p) {
        if (!pad_buf[p]) continue;
        k_memset(pad_buf[p], 0, pad_size[p]);
        if (pad_size[p]) pad_buf[p][0] = 0xFF;  /* no data yet */
    }
    k_pads_enabled = 1;
    return 1;
}

u32 k_start_pad(void) {
    k_pad_started = 1;
    I_MASK |= 1;
    return 1;
}

void k_stop_pad(void) { k_pad_started = 0; }

static void poll_pad(u32 slot) {
    u8 *buf = pad_buf[slot];
    u32 size = pad_size[slot] < 0x22 ? pad_size[slot] : 0x22;
    if (!buf || size < 2) return;
    int ack = 0;
    u8 data[0x22];
    sio_select(slot);
    sio_xfer(0x01, &ack);
    u8 id = ack ? sio_xfer(0x42, &ack) : 0xFF;
    u8 second = ack ? sio_xfer(0x00, &ack) : 0;
    u32 n = 0;
    if (second == 0x5A && ack) {
        u32 halfwords = id & 0x0F ? id & 0x0F : 16;
        while (n < halfwords * 2 && n < 0x20) {
            data[n++] = sio_xfer(0x00, &ack);
            if (!ack) break;
        }
    }
    sio_deselect();
    if (second != 0x5A) {
        buf[0] = 0xFF;
        return;
    }
    buf[0] = 0x00;
    buf[1] = id;
    for (u32 i = 0; i < n && i + 2 < size; ++i) buf[2 + i] = data[i];
}

void k_pad_vblank(void) {
    if (k_sio_busy || !k_pads_enabled) return;  /* a card transfer owns the port */
    poll_pad(0);
    poll_pad(1);
}

/* The older pad interface, B(15h) PAD_init2 and B(16h) PAD_dr: the driver
   polls into buffers of the kernel's own, and PAD_dr reports both pads in one
   word. */
static u8 pad_internal[2][0x22];
static u32 pad_dr_dst;

/* Behind B(15h)'s entry in reset.S. type is 0x20000000 or 0x20000001. The
   older interface starts the pads in one call, has the VBlank element store
   PAD_dr's word, and leaves interrupts enabled, as the console's kernel does:
   its programs start it from the boot's critical section, never leave that
   themselves, and take the word's change for the next frame. */
u32 k_pad_init2_args(u32 type, u32 button_dst) {
    if (type != 0x20000000u && type != 0x20000001u) return 0;
    pad_dr_dst = button_dst;
    k_init_pad(pad_internal[0], sizeof pad_internal[0], pad_internal[1], sizeof pad_internal[1]);
    k_start_pad();
    k_vblank_stores_pad_word();
    k_exit_critical();
    return 2;
}

/* The VBlank element's pads for the older interface: the poll, then PAD_dr,
   which stores its word where PAD_init2 was told; nothing once InitPAD2 gave
   the driver the program's own buffers. */
void k_pad_word_vblank(void) {
    k_pad_vblank();
    if (pad_dr_dst && pad_buf[0] == pad_internal[0]) k_pad_dr();
}

/* A pad's buttons as PAD_dr reports them: its two button bytes swapped
   (still active low); a missing pad and any pad but a digital pad (ID 0x41)
   or a neGcon (0x23) give 0xFFFF. */
static u32 pad_dr_half(const u8 *buf) {
    if (buf[0] != 0x00 || (buf[1] != 0x41 && buf[1] != 0x23)) return 0xFFFF;
    return (u32)buf[2] << 8 | buf[3];
}

/* Pad 1 in the low half, pad 2 in the high half; also stored at the address
   PAD_init2 was given (the console's kernel stores at address 0 when that
   was 0; here nothing is stored then). */
u32 k_pad_dr(void) {
    const u32 buttons = pad_dr_half(pad_internal[0]) | pad_dr_half(pad_internal[1]) << 16;
    if (pad_dr_dst) *(volatile u32 *)pad_dr_dst = buttons;
    return buttons;
}

/* ---- low-level card functions (B(4Eh), B(4Fh), A(ABh), A(ACh)...) ----
   Each runs its transfer at once and reports through the events and the
   status a program then waits for: HwCARD (0xF0000011) for sector and info
   accesses, SwCARD (0xF4000001) for _card_load. Older results are
   un-delivered when a new operation starts, so TestEvent sees the newest. */
#define HW_CARD 0xF0000011u
#define SW_CARD 0xF4000001u

static u32 card_status[2] = {1, 1};
static u32 card_last_port;

static void clear_card_results(void) {
    static const u32 specs[4] = {0x0004, 0x8000, 0x0100, 0x2000};
    for (int i = 0; i < 4; ++i) {
        k_undeliver_event(HW_CARD, specs[i]);
        k_undeliver_event(SW_CARD, specs[i]);
    }
}

static u32 card_done(u32 port, u32 cls, u32 spec) {
    card_last_port = port;
    card_status[(port >> 4) & 1] = spec == 0x0004 ? 0x01 : spec == 0x0100 ? 0x11 : 0x21;
    k_deliver_event(cls, spec);
    return 1;
}

static u32 card_raw(u32 port, u32 sector, u8 *buf, int write) {
    if (sector > 0x3FF) return 0;
    clear_card_results();
    int r = k_card_sector(port, sector, buf, write);
    return card_done(port, HW_CARD, r ? 0x0100 : 0x0004);
}

u32 k_card_write(u32 port, u32 sector, u8 *src) { return card_raw(port, sector, src, 1); }
u32 k_card_read(u32 port, u32 sector, u8 *dst) { return card_raw(port, sector, dst, 0); }

u32 k_card_info(u32 port) {
    static u8 probe[CARD_SECTOR];
    clear_card_results();
    return card_done(port, HW_CARD, k_card_sector(port, 0, probe, 0) ? 0x0100 : 0x0004);
}

u32 k_card_load(u32 port) {
    clear_card_results();
    CardFs *fs = k_card_fs(0x80000000u | port);
    u8 probe[CARD_SECTOR];
    if (k_card_sector(port, 0, probe, 0)) return card_done(port, SW_CARD, 0x0100);
    fs->loaded = 0;
    if (cardfs_load(fs)) return card_done(port, SW_CARD, 0x2000);
    return card_done(port, SW_CARD, 0x0004);
}

u32 k_card_status(u32 slot) { return card_status[slot & 1]; }
u32 k_card_chan(void) { return card_last_port; }

/* B(50h) _new_card: the driver never holds a "new card" flag against an
   access, so there is nothing to ignore. */
void k_new_card(void) {}

/* A(AFh) card_write_test: a write of sector 0x3F (the write-test frame,
   written back with what it holds) clears the card's "new card" flag. */
u32 k_card_write_test(u32 port) {
    static u8 frame[CARD_SECTOR];
    clear_card_results();
    int r = k_card_sector(port, 0x3F, frame, 0);
    if (!r) r = k_card_sector(port, 0x3F, frame, 1);
    return card_done(port, HW_CARD, r ? 0x0100 : 0x0004);
}

/* A(A7h..AAh, AEh): the completion callbacks of the card file system, each
   delivering its SwCARD result. */
void k_bufs_cb_0(void) { k_deliver_event(SW_CARD, 0x0004); }
void k_bufs_cb_1(void) { k_deliver_event(SW_CARD, 0x8000); }
void k_bufs_cb_2(void) { k_deliver_event(SW_CARD, 0x0100); }
void k_bufs_cb_3(void) { k_deliver_event(SW_CARD, 0x2000); }
void k_bufs_cb_4(void) { k_deliver_event(SW_CARD, 0x8000); }
