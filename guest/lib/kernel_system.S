# The rest of the kernel's tables beyond kernel.S: programs, the GPU helpers,
# CD sectors, system information, root counters, threads, the older pad
# interface, the exception exit, device and memory-card functions, and the
# interrupt chains.
    .set noreorder
    .set noat
    .text
#include "kcall.inc"

# A table.
KCALL k_LoadTest,            0xA0, 0x41
KCALL k_Load,                0xA0, 0x42
KCALL k_Exec,                0xA0, 0x43
KCALL k_GPU_dw,              0xA0, 0x46
KCALL k_gpu_send_dma,        0xA0, 0x47
KCALL k_GPU_cw,              0xA0, 0x49
KCALL k_GPU_cwp,             0xA0, 0x4A
KCALL k_GetGPUStatus,        0xA0, 0x4D
KCALL k_GPU_sync,            0xA0, 0x4E
KCALL k_CdAsyncSeekL,        0xA0, 0x78
KCALL k_CdAsyncGetStatus,    0xA0, 0x7C
KCALL k_CdAsyncReadSector,   0xA0, 0x7E
KCALL k_GetConf,             0xA0, 0x9D
KCALL k_SystemError,         0xA0, 0xA1
KCALL k_CdGetLbn,            0xA0, 0xA4
KCALL k_CdReadSector,        0xA0, 0xA5
KCALL k_card_info,           0xA0, 0xAB
KCALL k_card_load,           0xA0, 0xAC
KCALL k_GetSystemInfo,       0xA0, 0xB4

# B table.
KCALL k_SetRCnt,             0xB0, 0x02
KCALL k_GetRCnt,             0xB0, 0x03
KCALL k_StopRCnt,            0xB0, 0x05
KCALL k_ResetRCnt,           0xB0, 0x06
KCALL k_OpenThread,          0xB0, 0x0E
KCALL k_CloseThread,         0xB0, 0x0F
KCALL k_ChangeThread,        0xB0, 0x10
KCALL k_PAD_init2,           0xB0, 0x15
KCALL k_PAD_dr,              0xB0, 0x16
KCALL k_ReturnFromException, 0xB0, 0x17
KCALL k_ResetEntryInt,       0xB0, 0x18
KCALL k_HookEntryInt,        0xB0, 0x19
KCALL k_UnDeliverEvent,      0xB0, 0x20
KCALL k_cd,                  0xB0, 0x40
KCALL k_nextfile,            0xB0, 0x43
KCALL k_rename,              0xB0, 0x44
KCALL k_undelete,            0xB0, 0x46
KCALL k_PrintInstalledDevices, 0xB0, 0x49
KCALL k_card_read,           0xB0, 0x4F
KCALL k_GetC0Table,          0xB0, 0x56
KCALL k_card_status,         0xB0, 0x5C

# C table.
KCALL k_SysEnqIntRP,         0xC0, 0x02
KCALL k_SysDeqIntRP,         0xC0, 0x03
KCALL k_set_card_find_mode,  0xC0, 0x1A
