/* Calls into the kernel through the standard A0h/B0h/C0h vectors and the two
   critical-section system calls (stubs in kernel.S). The names carry a k_
   prefix so they never meet the compiler's own idea of open, read or printf. */
#ifndef KELVANE_GUEST_LIB_KERNEL_H
#define KELVANE_GUEST_LIB_KERNEL_H

/* open() access modes. */
#define K_FREAD 0x0001
#define K_FWRITE 0x0002
#define K_FCREAT 0x0200
#define K_FBLOCKS(n) ((unsigned)(n) << 16)

/* Event classes, specs and modes. */
#define K_EV_RCNT3 0xF2000003u /* VBlank as "root counter 3" */
#define K_EV_SWCARD 0xF4000001u
#define K_EV_HWCARD 0xF0000011u
#define K_EVSP_INT 0x0002
#define K_EVSP_IOE 0x0004
#define K_EVSP_ERROR 0x8000
#define K_EVSP_TIMOUT 0x0100
#define K_EVSP_NEW 0x2000
#define K_EVMD_NOINTR 0x2000

int k_open(const char *name, unsigned mode);
int k_lseek(int fd, int offset, int whence);
int k_read(int fd, void *dst, int length);
int k_write(int fd, const void *src, int length);
int k_close(int fd);
void k_puts(const char *text);
int k_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void k_FlushCache(void);
void k_bu_init(void);

int k_StartRCnt(int counter);
void k_DeliverEvent(unsigned cls, unsigned spec);
unsigned k_OpenEvent(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int k_CloseEvent(unsigned event);
int k_WaitEvent(unsigned event);
int k_TestEvent(unsigned event);
int k_EnableEvent(unsigned event);
int k_DisableEvent(unsigned event);

int k_InitPAD2(void *buf1, int size1, void *buf2, int size2);
int k_StartPAD2(void);
void k_StopPAD2(void);
void k_ChangeClearPAD(int flag);

int k_format(const char *device);
void *k_firstfile(const char *pattern, void *direntry);
int k_erase(const char *name);
void k_InitCARD2(int pad_enable);
void k_StartCARD2(void);
void k_StopCARD2(void);
int k_get_errno(void);

int k_ChangeClearRCnt(int counter, int flag);

int k_EnterCriticalSection(void);
void k_ExitCriticalSection(void);

#endif
