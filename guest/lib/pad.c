/* Pads and card driver start-up (see pad.h). */
#include "pad.h"

#include "kernel.h"

static uint8_t pad_buffer[2][0x22];

void pad_init(void) {
    k_InitCARD2(1);
    k_InitPAD2(pad_buffer[0], sizeof pad_buffer[0], pad_buffer[1], sizeof pad_buffer[1]);
    pad_buffer[0][0] = pad_buffer[1][0] = 0xFF;      /* nothing read yet */
    k_StartPAD2();
    k_StartCARD2();
    k_bu_init();
}

uint16_t pad_buttons(int port) {
    __asm__ volatile("" : : : "memory"); /* the driver writes the buffers at VBlank */
    return pad_decode(pad_buffer[port & 1]);
}
