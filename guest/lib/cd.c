/* CD-ROM access (see cd.h). Controller commands run with interrupts off and
   are answered by polling, so the kernel's own CD handlers never see them;
   the CD interrupt is acknowledged in the controller and in I_STAT here. */
#include "cd.h"

#include "hw.h"
#include "kernel.h"

#define CD_CMD_NOP 0x01
#define CD_CMD_PLAY 0x03
#define CD_CMD_PAUSE 0x09
#define CD_CMD_DEMUTE 0x0C
#define CD_CMD_SETMODE 0x0E
#define CD_INT_ACK 3
#define CD_INT_COMPLETE 2
#define CD_INT_DATA_END 4
#define CD_INT_ERROR 5
#define CD_HSTS_BUSY 0x80
#define I_STAT_CDROM 0x0004u

int cd_file_size(const char *path) {
    uint32_t entry[10]; /* 0x28-byte directory entry */
    if (!k_firstfile(path, entry)) return -1;
    return (int)entry[6]; /* size at 0x18 */
}

int cd_read_file(const char *path, void *dst, size_t capacity) {
    const int size = cd_file_size(path);
    if (size < 0) return -1;
    const size_t rounded = ((size_t)size + CD_SECTOR - 1) / CD_SECTOR * CD_SECTOR;
    if (rounded > capacity) return -1;
    const int fd = k_open(path, K_FREAD);
    if (fd < 0) return -1;
    const int got = k_read(fd, dst, (int)rounded);
    k_close(fd);
    return got == (int)rounded ? size : -1;
}

static int wait_interrupt(void) {
    int type = 0;
    for (uint32_t spins = 0; spins < 0x200000u && type == 0; ++spins) {
        CD_HSTS = 1;
        type = CD_REG3 & 7;
    }
    return type;
}

static void acknowledge(void) {
    CD_HSTS = 1;
    CD_REG3 = 0x1F;
    while (CD_HSTS & 0x20) (void)CD_REG1; /* drain the response FIFO */
    I_STAT = ~I_STAT_CDROM;
}

/* Sends a command with its parameters and waits for the first response.
   Returns the INT type (3 acknowledged, 5 error, 0 time-out). */
static int command(uint8_t cmd, const uint8_t *params, int count) {
    while (CD_HSTS & CD_HSTS_BUSY) {}
    acknowledge();
    CD_HSTS = 0;
    for (int i = 0; i < count; ++i) CD_REG2 = params[i];
    CD_HSTS = 0;
    CD_REG1 = cmd;
    const int type = wait_interrupt();
    acknowledge();
    return type;
}

static uint8_t to_bcd(int value) { return (uint8_t)(value / 10 << 4 | value % 10); }

int cd_play_track(int track) {
    const int critical = k_EnterCriticalSection();
    const uint8_t mode = 0x00;
    const uint8_t number = to_bcd(track);
    command(CD_CMD_SETMODE, &mode, 1);
    command(CD_CMD_DEMUTE, 0, 0);
    /* Normal stereo: left to left and right to right at full level. */
    CD_HSTS = 2;
    CD_REG2 = 0x80;
    CD_REG3 = 0x00;
    CD_HSTS = 3;
    CD_REG1 = 0x80;
    CD_REG2 = 0x00;
    CD_REG3 = 0x20; /* apply */
    const int type = command(CD_CMD_PLAY, &number, 1);
    if (critical) k_ExitCriticalSection();
    return type == CD_INT_ACK;
}

int cd_play_ended(void) {
    const int critical = k_EnterCriticalSection();
    CD_HSTS = 1;
    const int type = CD_REG3 & 7;
    if (type != 0) acknowledge();
    if (critical) k_ExitCriticalSection();
    return type == CD_INT_DATA_END;
}

void cd_pause(void) {
    const int critical = k_EnterCriticalSection();
    if (command(CD_CMD_PAUSE, 0, 0) == CD_INT_ACK && wait_interrupt() != 0) acknowledge();
    if (critical) k_ExitCriticalSection();
}
