/* Save-file layout (see card.h). Pure C. */
#include "card.h"

#include "mem.h"

void card_build_file(uint8_t out[3 * CARD_FRAME], const char *title, const void *data, size_t bytes) {
    memset(out, 0, 3 * CARD_FRAME);
    out[0] = 'S';
    out[1] = 'C';
    out[2] = 0x11; /* one icon frame */
    out[3] = 1;
    for (size_t i = 0; title[i] && i < 63; ++i) out[4 + i] = (uint8_t)title[i];
    /* Palette: transparent, then two blues. */
    const uint16_t palette[3] = {0x0000, 0x7C00, 0x7E10};
    for (int i = 0; i < 3; ++i) {
        out[0x60 + 2 * i] = (uint8_t)palette[i];
        out[0x61 + 2 * i] = (uint8_t)(palette[i] >> 8);
    }
    /* Icon: a filled square with a lighter border, 4 bits a pixel. */
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int border = x == 1 || x == 14 || y == 1 || y == 14;
            const int inside = x >= 1 && x <= 14 && y >= 1 && y <= 14;
            const uint8_t pixel = (uint8_t)(!inside ? 0 : border ? 2 : 1);
            out[CARD_FRAME + y * 8 + x / 2] |= (uint8_t)(x & 1 ? pixel << 4 : pixel);
        }
    if (bytes > CARD_DATA_BYTES) bytes = CARD_DATA_BYTES;
    memcpy(out + 2 * CARD_FRAME, data, bytes);
}

const uint8_t *card_file_data(const uint8_t file[3 * CARD_FRAME]) {
    if (file[0] != 'S' || file[1] != 'C' || file[2] != 0x11) return 0;
    return file + 2 * CARD_FRAME;
}
