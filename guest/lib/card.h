/* Memory-card save files through the kernel's "bu" device: one block holding
   the title frame, one icon frame and up to CARD_DATA_BYTES of data. */
#ifndef KELVANE_GUEST_LIB_CARD_H
#define KELVANE_GUEST_LIB_CARD_H

#include <stddef.h>
#include <stdint.h>

#define CARD_FRAME 128
#define CARD_DATA_BYTES 128

/* Builds the first three frames of a save file: the title frame ("SC", one
   static icon, the ASCII title), the icon and the data frame. Pure C. */
void card_build_file(uint8_t out[3 * CARD_FRAME], const char *title, const void *data, size_t bytes);
/* The data frame of a file built by card_build_file, or 0 when the header
   is not ours. */
const uint8_t *card_file_data(const uint8_t file[3 * CARD_FRAME]);

/* Writes the file "bu00:NAME" (created with one block when missing).
   Returns 1 on success. */
int card_save(const char *path, const char *title, const void *data, size_t bytes);
/* Reads its data frame into `data` (up to `bytes`). Returns 1 on success. */
int card_load(const char *path, void *data, size_t bytes);

#endif
