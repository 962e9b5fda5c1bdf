# Kernel call wrappers (kcall.inc) for files, text, events, pads, memory
# cards and the critical sections; kernel_libc.S and kernel_system.S hold the
# rest of the kernel's tables.
    .set noreorder
    .set noat
    .text
#include "kcall.inc"

# A table: files, text, cache.
KCALL k_open,            0xA0, 0x00
KCALL k_lseek,           0xA0, 0x01
KCALL k_read,            0xA0, 0x02
KCALL k_write,           0xA0, 0x03
KCALL k_close,           0xA0, 0x04
KCALL k_puts,            0xA0, 0x3E
KCALL k_printf,          0xA0, 0x3F
KCALL k_FlushCache,      0xA0, 0x44
KCALL k_bu_init,         0xA0, 0x55

# B table: events, pads, cards, file system.
KCALL k_StartRCnt,       0xB0, 0x04
KCALL k_DeliverEvent,    0xB0, 0x07
KCALL k_OpenEvent,       0xB0, 0x08
KCALL k_CloseEvent,      0xB0, 0x09
KCALL k_WaitEvent,       0xB0, 0x0A
KCALL k_TestEvent,       0xB0, 0x0B
KCALL k_EnableEvent,     0xB0, 0x0C
KCALL k_DisableEvent,    0xB0, 0x0D
KCALL k_InitPAD2,        0xB0, 0x12
KCALL k_StartPAD2,       0xB0, 0x13
KCALL k_StopPAD2,        0xB0, 0x14
KCALL k_format,          0xB0, 0x41
KCALL k_firstfile,       0xB0, 0x42
KCALL k_erase,           0xB0, 0x45
KCALL k_InitCARD2,       0xB0, 0x4A
KCALL k_StartCARD2,      0xB0, 0x4B
KCALL k_StopCARD2,       0xB0, 0x4C
KCALL k_get_errno,       0xB0, 0x54
KCALL k_ChangeClearPAD,  0xB0, 0x5B

# C table.
KCALL k_ChangeClearRCnt, 0xC0, 0x0A

KSYSCALL k_EnterCriticalSection, 1
KSYSCALL k_ExitCriticalSection, 2
