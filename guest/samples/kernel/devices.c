/* The GPU helpers, the pads through both pad interfaces, memory-card files,
   "cdrom:" files, and Load / Exec of a second program from the disc. */
#include "sample.h"

/* ---- GPU ---- */
#define GPUSTAT_READY_TO_SEND 0x08000000u

/* w x h pixels of VRAM at x, y read back by the CPU (GP0(C0h)). */
static void vram_read(unsigned x, unsigned y, unsigned w, unsigned h, unsigned *dst) {
    /* Coordinates and size each pack into one word with the horizontal value in the low half. A
       word read back holds two pixels, so w * h must be even: 16 x 2 pixels come back as 16 words. */
    const unsigned cmd[3] = {0xC0000000u, y << 16 | x, h << 16 | w};
    k_GPU_cwp(cmd, 3);
    for (unsigned i = 0; i < w * h / 2; ++i) {
        /* The spin limit keeps the sample from hanging if the ready bit never appears; GP0 is then
           read anyway. */
        for (int spins = 0; !(GPU_STAT & GPUSTAT_READY_TO_SEND) && spins < 0x10000; ++spins) {}
        dst[i] = GPU_GP0;
    }
}

/* Room for 32 pixels, which the 16x2 image fills exactly; a larger one needs bigger arrays. */
static unsigned pixels[16], back[16];

static int same_words(const unsigned *a, const unsigned *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

void sample_gpu(void) {
    /* The status is read before the next draw-mode command replaces these bits. GPUSTAT mirrors
       bits 0 to 10 of the command, so the line should show 123. */
    k_GPU_cw(0xE1000123u);
    const unsigned low_bits = k_GetGPUStatus() & 0x7FF;
    k_GPU_cw(0xE1000400u);
    k_printf("gpu: GPU_cw(e1000123) sets GPUSTAT's low bits to %03x\n", low_bits);

    /* Every pixel gets a value of its own, the left one in the low half: i = 0 gives 0x10011000, i
       = 1 gives 0x10031002. A shifted or swapped transfer therefore shows up in the comparison. */
    for (int i = 0; i < 16; ++i) pixels[i] = (0x1000u + 2 * i) | (0x1001u + 2 * i) << 16;
    const unsigned port = k_gpu_send_dma(640, 256, 16, 2, pixels);
    /* The transfer has to finish before vram_read puts its own command into GP0. */
    const int sync = k_GPU_sync();
    vram_read(640, 256, 16, 2, back);
    k_printf("gpu: gpu_send_dma gives %08x, GPU_sync %d, the 16x2 image at 640,256 reads back %s\n", port, sync,
             same_words(pixels, back, 16) ? "unchanged" : "changed");

    /* Only the low halves are set, so every second pixel is 0; 4 x 4 pixels take 8 words. */
    for (int i = 0; i < 8; ++i) pixels[i] = 0x7C00u + i;
    k_GPU_dw(640, 260, 4, 4, pixels);
    vram_read(640, 260, 4, 4, back);
    k_printf("gpu: GPU_dw's 4x4 image at 640,260 reads back %s\n", same_words(pixels, back, 8) ? "unchanged" : "changed");
}

/* ---- pads ---- */
static unsigned char pad_buf[2][0x22];

void sample_pads(void) {
    k_InitPAD2(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
    k_StartPAD2();
    /* The kernel fills the buffers during VBlank, so they mean nothing until some frames have
       passed. */
    wait_vblanks(3);
    k_printf("pads: InitPAD2 pad 1 status %02x id %02x buttons %02x %02x, pad 2 status %02x\n", pad_buf[0][0],
             pad_buf[0][1], pad_buf[0][2], pad_buf[0][3], pad_buf[1][0]);

    /* Not on the stack: the kernel stores the word every frame from now on. */
    static unsigned stored;
    /* The unsupported type goes first, so that the valid call after it decides the driver's final
       state; the line prints them in the opposite order. */
    const int bad = k_PAD_init2(0x12345678u, &stored, 0, 0);
    const int good = k_PAD_init2(0x20000001u, &stored, 0, 0);
    wait_vblanks(3);
    const unsigned buttons = k_PAD_dr();
    k_printf("pads: PAD_init2 %d (another type %d), PAD_dr %08x, stored %08x\n", good, bad, buttons, stored);
}

/* ---- memory cards ---- */
static char sector[128];

/* Makes an empty file of the given number of blocks and returns 1 or 0, so that the caller can add
   up the successes. */
static int create(const char *name, int blocks) {
    const int fd = k_open(name, K_FCREAT | K_FWRITE | K_FBLOCKS(blocks));
    if (fd < 0) return 0;
    k_close(fd);
    return 1;
}

static void list(const char *pattern) {
    /* The search goes on from this entry, so the same one must be passed to every k_nextfile call. */
    struct KDirEntry e;
    for (void *p = k_firstfile(pattern, &e); p; p = k_nextfile(&e))
        k_printf("cards: %s %u bytes, state %02x\n", e.name, e.size, e.attr);
    k_printf("cards: end of the list\n");
}

void sample_cards(void) {
    k_PrintInstalledDevices();
    k_InitCARD2(1);
    k_StartCARD2();
    k_bu_init();
    /* Formatting wipes the card in the first slot, so the listings below show only files made
       here. */
    const int formatted = k_format("bu00:");
    const int created = create("bu00:BESLES-00001AAA", 1) + create("bu00:BESLES-00002BBB", 2);
    k_strcpy(sector, "saved on the card");
    int fd = k_open("bu00:BESLES-00001AAA", K_FWRITE);
    /* Card files are written in whole 128-byte sectors, hence the full buffer and not just the
       text. */
    const int written = k_write(fd, sector, sizeof sector);
    k_close(fd);
    k_printf("cards: format %d, created %d files, wrote %d bytes\n", formatted, created, written);
    list("bu00:BESLES*");

    const int renamed = k_rename("bu00:BESLES-00001AAA", "bu00:BESLES-00001ZZZ");
    const int erased = k_erase("bu00:BESLES-00002BBB");
    /* The file is already gone here; the repeat shows the failing return value and its errno. */
    const int again = k_erase("bu00:BESLES-00002BBB");
    k_printf("cards: rename %d, erase %d, erase again %d (errno %d)\n", renamed, erased, again, k_get_errno());
    list("bu00:B?SLES-0000*");
    /* Mode 1 makes the search find deleted files, such as the one just erased. It stays set until
       changed, so it goes back to 0 before the last listing. */
    k_set_card_find_mode(1);
    list("bu00:*");
    k_set_card_find_mode(0);
    k_printf("cards: undelete %d\n", k_undelete("bu00:BESLES-00002BBB"));
    list("bu00:*");

    /* Clearing the buffer first means that the text printed below can only come from the card. */
    k_memset(sector, 0, sizeof sector);
    fd = k_open("bu00:BESLES-00001ZZZ", K_FREAD);
    const int n = k_read(fd, sector, sizeof sector);
    k_close(fd);
    k_printf("cards: BESLES-00001ZZZ holds %d bytes: %s\n", n, sector);

    /* The low-level functions and the events they report through. */
    k_EnterCriticalSection();
    const unsigned hw = k_OpenEvent(K_EV_HWCARD, K_EVSP_IOE, K_EVMD_NOINTR, 0);
    const unsigned sw = k_OpenEvent(K_EV_SWCARD, K_EVSP_IOE, K_EVMD_NOINTR, 0);
    k_EnableEvent(hw);
    k_EnableEvent(sw);
    k_ExitCriticalSection();
    const int info = k_card_info(0x00);
    /* A successful test also resets the event, which lets hw report k_card_read separately below. */
    const int info_done = k_TestEvent(hw);
    const int load = k_card_load(0x00);
    const int load_done = k_TestEvent(sw);
    /* Sector 0 is the card's header, which begins with the letters MC; those are the two
       characters printed. */
    const int raw = k_card_read(0x00, 0, sector);
    const int raw_done = k_TestEvent(hw);
    k_printf("cards: _card_info %d (done %d), _card_load %d (done %d), _card_read %d (done %d): %c%c, "
             "_card_status %02x\n",
             info, info_done, load, load_done, raw, raw_done, sector[0], sector[1], k_card_status(0));
    k_CloseEvent(hw);
    k_CloseEvent(sw);
}

/* ---- cdrom: ---- */
static char data[0x800] __attribute__((aligned(4)));

/* Valid for 0 to 99: 59 becomes 5 * 16 + 9 = 0x59. */
static unsigned char bcd(unsigned v) { return (unsigned char)(v / 10 * 16 + v % 10); }

/* Cuts the shared buffer to its first eight characters, overwriting the ninth byte, so call it
   only after the read whose data it shows. */
static const char *head(void) {
    data[8] = 0;
    return data;
}

void sample_cdrom(void) {
    const int fd = k_open("cdrom:\\DATA.BIN;1", K_FREAD);
    const int to = k_lseek(fd, 0x1000, 0);
    const int n = k_read(fd, data, sizeof data);
    k_printf("cdrom: lseek %d, read %d: %s", to, n, head());
    /* Relative to the current position: 0x1000 plus the 0x800 bytes just read is 0x1800, so this
       returns to the start of the file. */
    const int back_to = k_lseek(fd, -0x1800, 1);
    k_read(fd, data, sizeof data);
    k_printf("; lseek back %d: %s", back_to, head());
    k_lseek(fd, 0x1800, 0);
    k_printf("; past the end %d\n", k_read(fd, data, sizeof data));
    k_close(fd);

    const int cd = k_cd("cdrom:\\SUB");
    const int inner = k_open("cdrom:INNER.TXT;1", K_FREAD);
    /* The zeros end the text for the loop below, which needs a file shorter than the buffer. Each
       newline becomes a terminator, so just the first line is printed. */
    k_memset(data, 0, sizeof data);
    k_read(inner, data, sizeof data);
    k_close(inner);
    for (char *p = data; *p; ++p)
        if (*p == '\n') *p = 0;
    k_printf("cdrom: cd %d, INNER.TXT there: %s\n", cd, data);

    /* Sector by sector: the file's first sector, then an asynchronous seek and
       read of the next one (completion by event), a synchronous read of the
       third. */
    const int lba = k_CdGetLbn("\\DATA.BIN;1");
    /* The second sector as an absolute disc address: 150 sectors are the two-second offset at 75
       per second, and 4500 make a minute. With lba 100, abs is 251, giving 00:03:26. */
    const unsigned abs = (unsigned)lba + 1 + 150;
    const unsigned char msf[3] = {bcd(abs / 4500), bcd(abs / 75 % 60), bcd(abs % 75)};
    k_EnterCriticalSection();
    const unsigned done = k_OpenEvent(0xF0000003u, 0x20, K_EVMD_NOINTR, 0);
    k_EnableEvent(done);
    k_ExitCriticalSection();
    const int seek = k_CdAsyncSeekL(msf);
    const int seek_done = k_TestEvent(done);
    const int read = k_CdAsyncReadSector(1, data, 0x80);
    const int read_done = k_TestEvent(done);
    /* The volume descriptors start at sector 16, so a file lies beyond it, while a negative error
       value counts as missing. */
    k_printf("cdrom: CdGetLbn %s, CdAsyncSeekL %d (done %d), CdAsyncReadSector %d (done %d): %s", lba > 16 ? "found" : "missing",
             seek, seek_done, read, read_done, head());
    unsigned char status = 0;
    const int got_status = k_CdAsyncGetStatus(&status);
    k_printf("; CdAsyncGetStatus %d (motor %s)", got_status, status & 0x02 ? "on" : "off");
    const int sync = k_CdReadSector(1, lba + 2, data);
    k_printf("; CdReadSector %d: %s\n", sync, head());
    k_CloseEvent(done);
}

/* ---- Load / Exec ---- */
static struct KExec exec;

void sample_exec(void) {
    const unsigned entry = k_LoadTest("cdrom:\\CHILD.EXE;1", &exec);
    const int loaded = k_Load("cdrom:\\CHILD.EXE;1", &exec);
    k_printf("exec: LoadTest %08x, Load %d, pc0 %08x\n", entry, loaded, exec.pc0);
    exec.s_addr = 0;  /* the child runs on our stack */
    exec.s_size = 0;
    /* The child receives 5 and 6 as the arguments of its main and prints them. */
    const int r = k_Exec(&exec, 5, 6);
    k_printf("exec: Exec returned %d\n", r);
}
