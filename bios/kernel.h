/* Our free BIOS: the kernel's fixed RAM layout, its control blocks and the
   functions the parts of the kernel share.

   The same C sources build for the console (MIPS I, running from the ROM) and,
   for the pure logic (events, threads, the kernel heap, the card file system,
   SYSTEM.CNF, printf formatting, ISO 9660 lookup), for the host tests with
   K_HOST defined. Kernel structures hold 32-bit guest addresses; K_PTR turns
   one into a pointer (on the host: into the test's RAM image). */
#ifndef KELVANE_BIOS_KERNEL_H
#define KELVANE_BIOS_KERNEL_H

/* Fixed addresses (physical; the kernel reaches them through KSEG0). */
#define K_RAM_SIZE_WORD 0x60
#define K_EXC_VECTOR 0x80
#define K_TOT 0x100
#define K_BOOT_ARGS 0x180
/* Side-loading: a host that has copied a PS-X EXE's payload into RAM while
   the shell runs (or in its place) leaves this record at 0x158 (in the unused
   words after the table of tables); the boot code then starts the program
   instead of booting the disc, and clears the magic word. */
#define K_SIDELOAD 0x158
#define K_SIDELOAD_MAGIC 0x4558452Bu  /* "+EXE" */
#define K_SIDELOAD_PC0 0x04
#define K_SIDELOAD_GP0 0x08
#define K_SIDELOAD_SP 0x0C            /* initial sp and fp */
#define K_A_TABLE 0x200
#define K_A_COUNT 0xC0
#define K_B_COUNT 0x100
#define K_C_COUNT 0x80
#define K_HANDLER 0xC80       /* entry of the exception handler (C(06h)) */
/* The call dispatchers at the start of the kernel blob (the linker script
   checks these addresses). */
#define K_DISPATCH_A 0x500
#define K_DISPATCH_B 0x528
#define K_DISPATCH_C 0x550
#define K_HEAP_BASE 0xE000    /* kernel heap for the control blocks */
#define K_HEAP_SIZE 0x2000

/* Table-of-tables slots (address word; the size word follows). */
#define TOT_EXCB 0x00
#define TOT_PCB 0x08
#define TOT_TCB 0x10
#define TOT_EVCB 0x20
#define TOT_FCB 0x40
#define TOT_DCB 0x50

#define TCB_SIZE 0xC0
#define EVCB_SIZE 0x1C
#define FCB_COUNT 16
#define DCB_COUNT 10

#define TCB_FREE 0x1000
#define TCB_USED 0x4000
#define EV_FREE 0x0000
#define EV_DISABLED 0x1000
#define EV_ENABLED 0x2000
#define EV_READY 0x4000
#define EV_MODE_CALL 0x1000
#define EV_MODE_READY 0x2000

/* Offsets inside a TCB. */
#define TCB_STATUS 0x00
#define TCB_MODE 0x04
#define TCB_REG(r) (0x08 + 4 * (r))
#define TCB_EPC 0x88
#define TCB_HI 0x8C
#define TCB_LO 0x90
#define TCB_SR 0x94
#define TCB_CAUSE 0x98

/* Offsets of the 0x30-byte setjmp buffer (also the exception exit buffer). */
#define JB_RA 0x00
#define JB_SP 0x04
#define JB_FP 0x08
#define JB_S0 0x0C
#define JB_GP 0x2C
#define JB_SIZE 0x30

#define K_DEFAULT_TCBS 4
#define K_DEFAULT_EVENTS 16
#define K_DEFAULT_STACK 0x801FFF00

#ifndef __ASSEMBLER__

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef signed char s8;
typedef short s16;
typedef int s32;

#ifdef K_HOST
#include <stddef.h>
/* Host tests point this at an image of the low 2 MiB of guest RAM. */
extern u8 *k_host_ram;
#define K_PTR(addr) ((void *)(k_host_ram + ((u32)(addr) & 0x1FFFFFu)))
#define K_ADDR(ptr) ((u32)((const u8 *)(ptr) - k_host_ram) | 0x80000000u)
#else
typedef unsigned int size_t;
#define K_PTR(addr) ((void *)(u32)(addr))
#define K_ADDR(ptr) ((u32)(ptr))
#endif

#define K_WORD(addr) (*(volatile u32 *)K_PTR(0x80000000u | (u32)(addr)))

typedef struct {
    u32 status, mode;
    u32 reg[32];
    u32 epc, hi, lo, sr, cause;
    u32 unused[9];
} Tcb;

typedef struct {
    u32 class_, status, spec, mode, handler;
    u32 unused[2];
} EvCb;

/* Interrupt chain element (16 bytes, owned by whoever enqueues it). */
typedef struct {
    u32 next, second, first, unused;
} IntrElem;

typedef struct Dcb Dcb;

typedef struct {
    u32 status;     /* 0 free, else the open mode */
    u32 disc_port;  /* CD: disc id; card: port 0x00 / 0x10 */
    u32 trans_addr, trans_len;
    u32 pos;
    u32 dev_flags;
    u32 error;
    u32 dcb;        /* address of the DCB */
    u32 size;
    u32 lba;        /* CD: first sector; card: first directory frame */
    u32 index;
} Fcb;

struct Dcb {
    u32 name, flags, sector_size, long_name;
    u32 init, open, in_out, close, ioctl, read, write, erase, undelete;
    u32 firstfile, nextfile, format, cd, rename, remove, testdevice;
};

typedef struct {
    u8 name[20];
    u32 attr, size, next, first, reserved;
} DirEntry;

typedef struct {
    u32 pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    u32 saved_sp, saved_fp, saved_gp, saved_ra, saved_s0;
} ExecRecord;

typedef struct {
    u32 tcbs, events, stack;
} KernelConf;

/* ---- events.c: event control blocks ---- */
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 handler);
u32 k_close_event(u32 handle);
u32 k_enable_event(u32 handle);
u32 k_disable_event(u32 handle);
u32 k_test_event(u32 handle);
u32 k_wait_event(u32 handle);
void k_deliver_event(u32 cls, u32 spec);
void k_undeliver_event(u32 cls, u32 spec);
s32 k_free_evcb_slot(void);
/* Calls an event handler (guest: a plain call; host tests install a recorder). */
void k_call_handler(u32 handler, u32 cls, u32 spec);

/* ---- threads.c: thread control blocks ---- */
u32 k_open_thread(u32 pc, u32 sp, u32 gp);
u32 k_close_thread(u32 handle);
s32 k_free_tcb_slot(void);
Tcb *k_current_tcb(void);
u32 k_tcb_address(u32 handle);  /* 0 for a handle outside the table */

/* ---- heap.c: kernel heap, malloc heap, configuration ---- */
void k_sys_init_memory(u32 addr, u32 size);
u32 k_sys_malloc(u32 size);
void k_sys_free(u32 addr);
void k_init_heap(u32 addr, u32 size);
u32 k_malloc(u32 size);
void k_free(u32 addr);
u32 k_calloc(u32 n, u32 size);
u32 k_realloc(u32 addr, u32 size);
/* Allocates the ExCBs, PCB, TCBs (TCB 0 current) and EvCBs from the kernel heap
   and fills the table of tables; returns 0 when the heap is too small. */
int k_setup_executive(u32 tcbs, u32 events);
extern KernelConf k_conf;

/* ---- printf.c ---- */
typedef void (*KPutc)(int c, void *user);
int k_format(KPutc out, void *user, const char *fmt, const u32 *args);

/* ---- sysconf.c: SYSTEM.CNF ---- */
typedef struct {
    char boot[128];   /* boot file name as given */
    char args[128];   /* text after the file name */
    u32 tcbs, events, stack;
} SystemCnf;
void k_parse_system_cnf(const char *text, u32 len, SystemCnf *out);

/* ---- string.c: the C library functions of the A table ---- */
u32 k_strlen(const char *s);
int k_strcmp(const char *a, const char *b);
int k_strncmp(const char *a, const char *b, u32 n);
char *k_strcpy(char *d, const char *s);
char *k_strncpy(char *d, const char *s, u32 n);
char *k_strcat(char *d, const char *s);
char *k_strncat(char *d, const char *s, u32 n);
char *k_index(const char *s, int c);
char *k_rindex(const char *s, int c);
char *k_strpbrk(const char *s, const char *set);
u32 k_strspn(const char *s, const char *set);
u32 k_strcspn(const char *s, const char *set);
char *k_strtok(char *s, const char *delims);
char *k_strstr(const char *s, const char *sub);
void *k_memcpy(void *d, const void *s, u32 n);
void *k_memset(void *d, int c, u32 n);
void *k_memmove(void *d, const void *s, u32 n);
int k_memcmp(const void *a, const void *b, u32 n);
void *k_memchr(const void *p, int c, u32 n);
void *k_bcopy(const void *s, void *d, u32 n);
void *k_bzero(void *d, u32 n);
int k_toupper(int c);
int k_tolower(int c);
int k_todigit(int c);
int k_abs(int v);
s32 k_strtol(const char *s, char **end, int base);
u32 k_strtoul(const char *s, char **end, int base);
s32 k_atoi(const char *s);
char *k_atob(const char *s, s32 *num);
int k_rand(void);
void k_srand(u32 seed);
typedef int (*KCompare)(const void *, const void *);
void k_qsort(void *base, u32 count, u32 width, KCompare cmp);
void *k_lsearch(const void *key, void *base, u32 count, u32 width, KCompare cmp);
void *k_bsearch(const void *key, void *base, u32 count, u32 width, KCompare cmp);

/* ---- cardfs.c: the memory-card file system over a sector device ---- */
#define CARD_SECTOR 0x80
#define CARD_BLOCK 0x2000
#define CARD_FRAMES 36
typedef struct {
    /* Reads or writes one 128-byte sector; 0 on success. */
    int (*read)(void *user, u32 sector, u8 *buf);
    int (*write)(void *user, u32 sector, const u8 *buf);
    void *user;
    u8 frames[CARD_FRAMES][CARD_SECTOR];  /* header, directory, broken list */
    u8 loaded;
} CardFs;
enum { CARDFS_OK = 0, CARDFS_ENOENT = 0x02, CARDFS_EIO = 0x10, CARDFS_EEXIST = 0x11,
       CARDFS_ENOSPC = 0x1C, CARDFS_EINVAL = 0x16 };
int cardfs_load(CardFs *fs);
int cardfs_format(CardFs *fs);
/* Directory frame (1..15) of the first block of a live file, or -1. */
int cardfs_find(CardFs *fs, const char *name, int deleted);
int cardfs_create(CardFs *fs, const char *name, u32 blocks);
int cardfs_erase(CardFs *fs, const char *name);
int cardfs_undelete(CardFs *fs, const char *name);
int cardfs_rename(CardFs *fs, const char *old_name, const char *new_name);
u32 cardfs_file_size(CardFs *fs, int frame);
/* Sector of byte position pos of the file starting at directory frame, after
   broken-sector remapping; -1 past the end. */
s32 cardfs_sector(CardFs *fs, int frame, u32 pos);
int cardfs_free_blocks(CardFs *fs);
int cardfs_next_match(CardFs *fs, const char *pattern, int after, int deleted);
int cardfs_name_match(const char *pattern, const char *name);
const char *cardfs_name(CardFs *fs, int frame);

/* ---- iso.c: ISO 9660 lookup over a sector device ---- */
typedef int (*IsoRead)(void *user, u32 lba, u8 *buf);  /* 0x800 bytes; 0 ok */
/* Finds path ("\DIR\FILE.EXT;1", case-insensitive, ";1" optional, '/' or '\')
   from the root; 0 on success with the extent and size. */
int iso_find(IsoRead read, void *user, u8 *sector_buf, const char *path, u32 *lba,
             u32 *size, int *is_dir);

#endif /* __ASSEMBLER__ */
#endif
