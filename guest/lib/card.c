/* Memory-card files through the kernel (see card.h). */
#include "card.h"

#include "mem.h"

#include "kernel.h"

/* Saving and loading both go through this one buffer: a save builds the whole three-frame image
   here before opening the file, and a load reads the image back and checks its header before any
   byte reaches the caller, so the two must not overlap. */
static uint8_t card_buffer[3 * CARD_FRAME];

int card_save(const char *path, const char *title, const void *data, size_t bytes) {
    card_build_file(card_buffer, title, data, bytes);
    int fd = k_open(path, K_FWRITE);
    if (fd < 0) fd = k_open(path, K_FCREAT | K_FWRITE | K_FBLOCKS(1));
    if (fd < 0) return 0;
    const int written = k_write(fd, card_buffer, sizeof card_buffer);
    k_close(fd);
    return written == (int)sizeof card_buffer;
}

int card_load(const char *path, void *data, size_t bytes) {
    const int fd = k_open(path, K_FREAD);
    if (fd < 0) return 0;
    const int got = k_read(fd, card_buffer, sizeof card_buffer);
    k_close(fd);
    if (got != (int)sizeof card_buffer) return 0;
    const uint8_t *frame = card_file_data(card_buffer);
    if (!frame) return 0;
    /* A request above CARD_DATA_BYTES is cut to the one data frame, and the rest of the caller's
       memory keeps its old contents. */
    memcpy(data, frame, bytes < CARD_DATA_BYTES ? bytes : CARD_DATA_BYTES);
    return 1;
}
