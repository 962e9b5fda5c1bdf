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
#define K_EVMD_INTR 0x1000
#define K_EVMD_NOINTR 0x2000

int k_open(const char *name, unsigned mode);
int k_lseek(int fd, int offset, int whence);
int k_read(int fd, void *dst, int length);
int k_write(int fd, const void *src, int length);
int k_close(int fd);
void k_puts(const char *text);
int k_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The C library of the A table (the console's quirks are the kernel's). */
unsigned k_strtoul(const char *s, char **end, int base);
int k_strtol(const char *s, char **end, int base);
int k_abs(int v);
int k_atoi(const char *s);
char *k_strcat(char *dst, const char *src);
char *k_strncat(char *dst, const char *src, unsigned n);
int k_strcmp(const char *a, const char *b);
int k_strncmp(const char *a, const char *b, unsigned n);
char *k_strcpy(char *dst, const char *src);
char *k_strncpy(char *dst, const char *src, unsigned n);
int k_strlen(const char *s);
char *k_strchr(const char *s, int c);
char *k_strrchr(const char *s, int c);
char *k_strpbrk(const char *s, const char *set);
int k_strspn(const char *s, const char *set);
int k_strcspn(const char *s, const char *set);
char *k_strtok(char *s, const char *delims);
char *k_strstr(const char *s, const char *sub);
int k_toupper(int c);
int k_tolower(int c);
void *k_bcopy(const void *src, void *dst, unsigned n);
void *k_bzero(void *dst, unsigned n);
void *k_memcpy(void *dst, const void *src, unsigned n);
void *k_memset(void *dst, int c, unsigned n);
void *k_memmove(void *dst, const void *src, unsigned n);
int k_memcmp(const void *a, const void *b, unsigned n);
void *k_memchr(const void *p, int c, unsigned n);
int k_rand(void);
void k_srand(unsigned seed);
typedef int (*KCompare)(const void *, const void *);
void k_qsort(void *base, unsigned count, unsigned width, KCompare compare);
void *k_bsearch(const void *key, const void *base, unsigned count, unsigned width, KCompare compare);

/* The heap (after k_InitHeap) and setjmp (a 12-word buffer). */
void k_InitHeap(void *base, unsigned size);
void *k_malloc(unsigned size);
void k_free(void *p);
void *k_calloc(unsigned n, unsigned size);
void *k_realloc(void *p, unsigned size);
int k_setjmp(unsigned *buf) __attribute__((returns_twice));
void k_longjmp(unsigned *buf, int value) __attribute__((noreturn));

/* Programs: the header fields of a PS-X EXE as Load records them. */
struct KExec {
    unsigned pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    unsigned saved[5];
};
unsigned k_LoadTest(const char *name, struct KExec *exec);
int k_Load(const char *name, struct KExec *exec);
int k_Exec(struct KExec *exec, unsigned arg0, unsigned arg1);
void k_FlushCache(void);
void k_SystemError(int type, unsigned code);
unsigned k_GetSystemInfo(unsigned index);
void k_GetConf(unsigned *events, unsigned *threads, unsigned *stack);
unsigned *k_GetC0Table(void);

/* GPU helpers. */
void k_GPU_dw(unsigned x, unsigned y, unsigned w, unsigned h, const void *src);
unsigned k_gpu_send_dma(unsigned x, unsigned y, unsigned w, unsigned h, const void *src);
int k_GPU_cw(unsigned word);
int k_GPU_cwp(const unsigned *src, unsigned count);
unsigned k_GetGPUStatus(void);
int k_GPU_sync(void);

void k_bu_init(void);

/* CD-ROM: the asynchronous functions report through events of class
   0xF0000003 (0x20 command complete, 0x8000 error). */
int k_CdGetLbn(const char *name);
int k_CdReadSector(int count, int lba, void *dst);
int k_CdAsyncSeekL(const unsigned char *msf);
int k_CdAsyncGetStatus(unsigned char *status);
int k_CdAsyncReadSector(int count, void *dst, unsigned mode);

int k_SetRCnt(unsigned counter, unsigned target, unsigned flags);
unsigned k_GetRCnt(unsigned counter);
int k_StartRCnt(int counter);
int k_StopRCnt(unsigned counter);
int k_ResetRCnt(unsigned counter);
void k_DeliverEvent(unsigned cls, unsigned spec);
void k_UnDeliverEvent(unsigned cls, unsigned spec);
unsigned k_OpenEvent(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int k_CloseEvent(unsigned event);
int k_WaitEvent(unsigned event);
int k_TestEvent(unsigned event);
int k_EnableEvent(unsigned event);
int k_DisableEvent(unsigned event);

unsigned k_OpenThread(void (*pc)(void), unsigned sp, unsigned gp);
int k_CloseThread(unsigned handle);
int k_ChangeThread(unsigned handle);

int k_InitPAD2(void *buf1, int size1, void *buf2, int size2);
int k_StartPAD2(void);
void k_StopPAD2(void);
/* The older pad interface: PAD_dr gives pad 1 (low half) and pad 2 (high
   half), each with its two button bytes swapped. */
int k_PAD_init2(unsigned type, unsigned *buttons, unsigned unused1, unsigned unused2);
unsigned k_PAD_dr(void);
void k_ChangeClearPAD(int flag);

/* The exit of interrupt processing: a setjmp-layout buffer whose ra the
   kernel jumps to (with its sp, fp, s0..s7 and gp) after the chains. */
void k_HookEntryInt(unsigned *buf);
unsigned *k_ResetEntryInt(void);
void k_ReturnFromException(void) __attribute__((noreturn));

/* Directory entry of firstfile / nextfile. */
struct KDirEntry {
    char name[20];
    unsigned attr, size, next, first, reserved;
};
int k_cd(const char *path);
int k_format(const char *device);
void *k_firstfile(const char *pattern, void *entry);
void *k_nextfile(void *entry);
int k_rename(const char *old_name, const char *new_name);
int k_erase(const char *name);
int k_undelete(const char *name);
/* 1: firstfile / nextfile find deleted memory-card files. */
void k_set_card_find_mode(int mode);
void k_PrintInstalledDevices(void);
void k_InitCARD2(int pad_enable);
void k_StartCARD2(void);
void k_StopCARD2(void);
int k_get_errno(void);
/* Low-level card access (port 0x00 or 0x10): results by HwCARD / SwCARD
   events and _card_status (1 = ready). */
int k_card_info(unsigned port);
int k_card_load(unsigned port);
int k_card_read(unsigned port, unsigned sector, void *dst);
unsigned k_card_status(unsigned slot);

/* Interrupt chain element (SysEnqIntRP): the first function says whether the
   interrupt concerns it; the second runs when it returned non-zero. */
struct KIntrElem {
    struct KIntrElem *next;
    int (*second)(int);
    int (*first)(void);
    unsigned unused;
};
int k_SysEnqIntRP(int priority, struct KIntrElem *elem);
int k_SysDeqIntRP(int priority, struct KIntrElem *elem);
int k_ChangeClearRCnt(int counter, int flag);

int k_EnterCriticalSection(void);
void k_ExitCriticalSection(void);

#endif
