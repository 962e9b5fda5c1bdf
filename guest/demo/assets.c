/* Loading from the disc: VRAM image lists (the intro screen, the textures),
   the ADPCM sound effect and the MDEC still. Everything read from the disc
   is checked against the bytes actually read before it is used. */
#include "demo.h"

#include "cd.h"
#include "gpu.h"
#include "kernel.h"
#include "mdec.h"
#include "spu.h"

/* One buffer for every file: the intro screen is the largest. */
#define LOAD_BYTES (160 * 1024)
static uint32_t load_buffer[LOAD_BYTES / 4];
static uint32_t still_pixels[(STILL_W / 16) * (STILL_H / 16) * MDEC_MACROBLOCK_WORDS];

static uint32_t read_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

static int load(const char *path) {
    const int size = cd_read_file(path, load_buffer, sizeof load_buffer);
    if (size < 0) k_printf("demo: cannot read %s\n", path);
    return size;
}

/* "KVRM", count, then entries (x, y, w, h, pixels) padded to 4 bytes. */
static int upload_vram_list(const char *path) {
    const int size = load(path);
    if (size < 8) return 0;
    const uint8_t *bytes = (const uint8_t *)load_buffer;
    if (bytes[0] != 'K' || bytes[1] != 'V' || bytes[2] != 'R' || bytes[3] != 'M') return 0;
    const uint32_t count = read_u32(bytes + 4);
    uint32_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 8 > (uint32_t)size) return 0;
        const uint16_t x = read_u16(bytes + at), y = read_u16(bytes + at + 2);
        const uint16_t w = read_u16(bytes + at + 4), h = read_u16(bytes + at + 6);
        const uint32_t pixel_bytes = (uint32_t)w * h * 2;
        at += 8;
        if (x + w > 1024 || y + h > 512 || pixel_bytes > (uint32_t)size - at) return 0;
        gpu_upload(x, y, w, h, (const uint16_t *)(bytes + at));
        at = (at + pixel_bytes + 3) & ~3u;
    }
    return 1;
}

int assets_show_intro(void) {
    if (!upload_vram_list("cdrom:\\INTRO.IMG;1")) return 0;
    gpu_display_at(0, 0);
    gpu_display_enable(1);
    return 1;
}

int assets_load_textures(void) { return upload_vram_list("cdrom:\\TEX.IMG;1"); }

int assets_load_sound(void) {
    const int size = load("cdrom:\\SFX.VAG;1");
    if (size < 16 || size % 16) return 0;
    spu_upload_dma(SFX_ADDR, load_buffer, (size_t)size);
    return 1;
}

/* "MDC1", width, height, word count, then the run-length words. */
int assets_decode_still(void) {
    const int size = load("cdrom:\\STILL.MDC;1");
    if (size < 16) return 0;
    const uint8_t *bytes = (const uint8_t *)load_buffer;
    if (bytes[0] != 'M' || bytes[1] != 'D' || bytes[2] != 'C' || bytes[3] != '1') return 0;
    const uint32_t width = read_u32(bytes + 4), height = read_u32(bytes + 8), words = read_u32(bytes + 12);
    if (width != STILL_W || height != STILL_H || words % 32 || words > ((uint32_t)size - 16) / 4) return 0;
    const uint32_t columns = width / 16, rows = height / 16;
    mdec_decode(load_buffer + 4, words, still_pixels, columns * rows);
    /* Macroblocks come top to bottom, then left to right. */
    for (uint32_t c = 0; c < columns; ++c)
        for (uint32_t r = 0; r < rows; ++r)
            gpu_upload(STILL_X + (int)c * 16, (int)r * 16, 16, 16,
                       (const uint16_t *)(still_pixels + (c * rows + r) * MDEC_MACROBLOCK_WORDS));
    return 1;
}
