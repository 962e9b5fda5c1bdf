/* cardtest: memory-card files through the kernel. On "bu00:" the first run
   finds no file, creates it, writes one block and reads it back; a later run
   against the same cards finds it and prints its text. "bu10:" (the card in
   slot 2) gets a short file the same way. */
#include "kernel.h"

static char block[8192];
static char back[8192];

static int same(const char *a, const char *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* Returns 1 when the file existed (and prints what it holds). */
static int found(const char *name, int length) {
    const int fd = k_open(name, K_FREAD);
    if (fd < 0) return 0;
    const int n = k_read(fd, back, length);
    k_close(fd);
    k_printf("cardtest: %s holds %d bytes: %s\n", name, n, back);
    return 1;
}

static void create(const char *name, const char *message, int length) {
    int fd = k_open(name, K_FCREAT | K_FBLOCKS(1));
    if (fd < 0) {
        k_printf("cardtest: cannot create %s (errno %d)\n", name, k_get_errno());
        return;
    }
    k_close(fd);
    for (int i = 0; i < length; ++i) block[i] = (char)i;
    int n = 0;
    for (; message[n]; ++n) block[n] = message[n];
    block[n] = 0;
    fd = k_open(name, K_FWRITE);
    const int written = fd >= 0 ? k_write(fd, block, length) : -1;
    if (fd >= 0) k_close(fd);
    fd = k_open(name, K_FREAD);
    const int read = fd >= 0 ? k_read(fd, back, length) : -1;
    if (fd >= 0) k_close(fd);
    k_printf("cardtest: %s wrote %d, read %d, %s\n", name, written, read,
             same(block, back, length) ? "same bytes" : "different bytes");
}

int main(void) {
    k_InitCARD2(1);
    k_StartCARD2();
    k_bu_init();
    if (!found("bu00:KVTEST", 128)) create("bu00:KVTEST", "kelvane card test, block 1", 8192);
    if (!found("bu10:KVSLOT2", 128)) create("bu10:KVSLOT2", "second slot", 128);
    return 0;
}
