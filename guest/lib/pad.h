/* Pads through the kernel's pad driver (InitPAD2/StartPAD2), and the memory
   card driver that shares its VBlank element. */
#ifndef KELVANE_GUEST_LIB_PAD_H
#define KELVANE_GUEST_LIB_PAD_H

#include <stdint.h>

/* Digital pad buttons, active high, as pad_buttons returns them. */
#define PAD_SELECT 0x0001
#define PAD_START 0x0008
#define PAD_UP 0x0010
#define PAD_RIGHT 0x0020
#define PAD_DOWN 0x0040
#define PAD_LEFT 0x0080
#define PAD_L2 0x0100
#define PAD_R2 0x0200
#define PAD_L1 0x0400
#define PAD_R1 0x0800
#define PAD_TRIANGLE 0x1000
#define PAD_CIRCLE 0x2000
#define PAD_CROSS 0x4000
#define PAD_SQUARE 0x8000

/* Registers the pad buffers, starts polling and initialises the memory-card
   driver and the "bu" device with it. Call inside or outside a critical section. */
void pad_init(void);
/* Buttons held on port 0 or 1 at the last poll; 0 when no pad answered. */
uint16_t pad_buttons(int port);
/* Decodes one pad buffer as the driver fills it (status, ID, data bytes). */
static inline uint16_t pad_decode(const uint8_t *buffer) {
    if (buffer[0] != 0x00) return 0;                 /* no pad or time-out */
    if ((buffer[1] & 0x0F) == 0) return 0;           /* no data halfwords */
    return (uint16_t)~(buffer[2] | buffer[3] << 8);  /* active low on the wire */
}

#endif
