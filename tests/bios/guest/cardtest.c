/* cardtest: a memory-card file on "bu00:" through the kernel. The first run
   finds no file, creates it, writes one block and reads it back; a later run
   against the same card finds the file and prints its text. */
#include "kernel.h"

#define NAME "bu00:KVTEST"

static char block[8192];
static char back[8192];

static int same(const char *a, const char *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

int main(void) {
    k_InitCARD2(1);
    k_StartCARD2();
    k_bu_init();

    int fd = k_open(NAME, K_FREAD);
    if (fd >= 0) {
        const int n = k_read(fd, back, 128);
        k_close(fd);
        k_printf("cardtest: found %d bytes: %s\n", n, back);
        return 0;
    }
    fd = k_open(NAME, K_FCREAT | K_FBLOCKS(1));
    if (fd < 0) {
        k_printf("cardtest: cannot create the file (errno %d)\n", k_get_errno());
        return 1;
    }
    k_close(fd);
    const char message[] = "kelvane card test, block 1";
    for (int i = 0; i < (int)sizeof block; ++i) block[i] = (char)(i < (int)sizeof message ? message[i] : i);
    fd = k_open(NAME, K_FWRITE);
    const int written = fd >= 0 ? k_write(fd, block, sizeof block) : -1;
    if (fd >= 0) k_close(fd);
    fd = k_open(NAME, K_FREAD);
    const int read = fd >= 0 ? k_read(fd, back, sizeof back) : -1;
    if (fd >= 0) k_close(fd);
    k_printf("cardtest: wrote %d, read %d, %s\n", written, read,
             same(block, back, sizeof block) ? "same bytes" : "different bytes");
    return 0;
}
