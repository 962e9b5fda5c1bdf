# Kernel call stubs. Each is the three-instruction wrapper reached by "jal":
# the function number goes into t1 in the delay slot of the jump to the
# table's vector (0xA0, 0xB0 or 0xC0), and the kernel function returns
# straight to our caller through ra. System calls put their number in a0.
    .set noreorder
    .set noat
    .text

.macro KCALL name, vector, number
    .section .text.\name, "ax", @progbits
    .globl \name
    .type \name, @function
\name:
    addiu   $t2, $zero, \vector
    jr      $t2
    addiu   $t1, $zero, \number
    .size \name, . - \name
.endm

.macro KSYSCALL name, number
    .section .text.\name, "ax", @progbits
    .globl \name
    .type \name, @function
\name:
    addiu   $a0, $zero, \number
    syscall 0
    jr      $ra
    nop
    .size \name, . - \name
.endm

# A table: files, text and numbers, memory, programs, cache, GPU, CD, cards.
KCALL k_open,            0xA0, 0x00
KCALL k_lseek,           0xA0, 0x01
KCALL k_read,            0xA0, 0x02
KCALL k_write,           0xA0, 0x03
KCALL k_close,           0xA0, 0x04
KCALL k_strtoul,         0xA0, 0x0C
KCALL k_strtol,          0xA0, 0x0D
KCALL k_abs,             0xA0, 0x0E
KCALL k_atoi,            0xA0, 0x10
KCALL k_setjmp,          0xA0, 0x13
KCALL k_longjmp,         0xA0, 0x14
KCALL k_strcat,          0xA0, 0x15
KCALL k_strncat,         0xA0, 0x16
KCALL k_strcmp,          0xA0, 0x17
KCALL k_strncmp,         0xA0, 0x18
KCALL k_strcpy,          0xA0, 0x19
KCALL k_strncpy,         0xA0, 0x1A
KCALL k_strlen,          0xA0, 0x1B
KCALL k_strchr,          0xA0, 0x1E
KCALL k_strrchr,         0xA0, 0x1F
KCALL k_strpbrk,         0xA0, 0x20
KCALL k_strspn,          0xA0, 0x21
KCALL k_strcspn,         0xA0, 0x22
KCALL k_strtok,          0xA0, 0x23
KCALL k_strstr,          0xA0, 0x24
KCALL k_toupper,         0xA0, 0x25
KCALL k_tolower,         0xA0, 0x26
KCALL k_bcopy,           0xA0, 0x27
KCALL k_bzero,           0xA0, 0x28
KCALL k_memcpy,          0xA0, 0x2A
KCALL k_memset,          0xA0, 0x2B
KCALL k_memmove,         0xA0, 0x2C
KCALL k_memcmp,          0xA0, 0x2D
KCALL k_memchr,          0xA0, 0x2E
KCALL k_rand,            0xA0, 0x2F
KCALL k_srand,           0xA0, 0x30
KCALL k_qsort,           0xA0, 0x31
KCALL k_malloc,          0xA0, 0x33
KCALL k_free,            0xA0, 0x34
KCALL k_bsearch,         0xA0, 0x36
KCALL k_calloc,          0xA0, 0x37
KCALL k_realloc,         0xA0, 0x38
KCALL k_InitHeap,        0xA0, 0x39
KCALL k_puts,            0xA0, 0x3E
KCALL k_printf,          0xA0, 0x3F
KCALL k_LoadTest,        0xA0, 0x41
KCALL k_Load,            0xA0, 0x42
KCALL k_Exec,            0xA0, 0x43
KCALL k_FlushCache,      0xA0, 0x44
KCALL k_GPU_dw,          0xA0, 0x46
KCALL k_gpu_send_dma,    0xA0, 0x47
KCALL k_GPU_cw,          0xA0, 0x49
KCALL k_GPU_cwp,         0xA0, 0x4A
KCALL k_GetGPUStatus,    0xA0, 0x4D
KCALL k_GPU_sync,        0xA0, 0x4E
KCALL k_bu_init,         0xA0, 0x55
KCALL k_CdAsyncSeekL,    0xA0, 0x78
KCALL k_CdAsyncGetStatus, 0xA0, 0x7C
KCALL k_CdAsyncReadSector, 0xA0, 0x7E
KCALL k_GetConf,         0xA0, 0x9D
KCALL k_SystemError,     0xA0, 0xA1
KCALL k_CdGetLbn,        0xA0, 0xA4
KCALL k_CdReadSector,    0xA0, 0xA5
KCALL k_card_info,       0xA0, 0xAB
KCALL k_card_load,       0xA0, 0xAC
KCALL k_GetSystemInfo,   0xA0, 0xB4

# B table: root counters, events, threads, pads, cards, file system.
KCALL k_SetRCnt,         0xB0, 0x02
KCALL k_GetRCnt,         0xB0, 0x03
KCALL k_StartRCnt,       0xB0, 0x04
KCALL k_StopRCnt,        0xB0, 0x05
KCALL k_ResetRCnt,       0xB0, 0x06
KCALL k_DeliverEvent,    0xB0, 0x07
KCALL k_OpenEvent,       0xB0, 0x08
KCALL k_CloseEvent,      0xB0, 0x09
KCALL k_WaitEvent,       0xB0, 0x0A
KCALL k_TestEvent,       0xB0, 0x0B
KCALL k_EnableEvent,     0xB0, 0x0C
KCALL k_DisableEvent,    0xB0, 0x0D
KCALL k_OpenThread,      0xB0, 0x0E
KCALL k_CloseThread,     0xB0, 0x0F
KCALL k_ChangeThread,    0xB0, 0x10
KCALL k_InitPAD2,        0xB0, 0x12
KCALL k_StartPAD2,       0xB0, 0x13
KCALL k_StopPAD2,        0xB0, 0x14
KCALL k_PAD_init2,       0xB0, 0x15
KCALL k_PAD_dr,          0xB0, 0x16
KCALL k_ReturnFromException, 0xB0, 0x17
KCALL k_ResetEntryInt,   0xB0, 0x18
KCALL k_HookEntryInt,    0xB0, 0x19
KCALL k_UnDeliverEvent,  0xB0, 0x20
KCALL k_cd,              0xB0, 0x40
KCALL k_format,          0xB0, 0x41
KCALL k_firstfile,       0xB0, 0x42
KCALL k_nextfile,        0xB0, 0x43
KCALL k_rename,          0xB0, 0x44
KCALL k_erase,           0xB0, 0x45
KCALL k_InitCARD2,       0xB0, 0x4A
KCALL k_StartCARD2,      0xB0, 0x4B
KCALL k_StopCARD2,       0xB0, 0x4C
KCALL k_card_read,       0xB0, 0x4F
KCALL k_get_errno,       0xB0, 0x54
KCALL k_GetC0Table,      0xB0, 0x56
KCALL k_ChangeClearPAD,  0xB0, 0x5B
KCALL k_card_status,     0xB0, 0x5C

# C table.
KCALL k_SysEnqIntRP,     0xC0, 0x02
KCALL k_SysDeqIntRP,     0xC0, 0x03
KCALL k_ChangeClearRCnt, 0xC0, 0x0A

KSYSCALL k_EnterCriticalSection, 1
KSYSCALL k_ExitCriticalSection, 2
