# Kernel calls the guest library does not wrap (B table).
    .set noreorder
    .set noat
    .text

.macro KCALL name, vector, number
    .globl \name
    .type \name, @function
\name:
    addiu   $t2, $zero, \vector
    jr      $t2
    addiu   $t1, $zero, \number
    .size \name, . - \name
.endm

KCALL k_SetRCnt,      0xB0, 0x02
KCALL k_StopRCnt,     0xB0, 0x05
KCALL k_OpenThread,   0xB0, 0x0E
KCALL k_CloseThread,  0xB0, 0x0F
KCALL k_ChangeThread, 0xB0, 0x10
