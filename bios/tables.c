/* The A, B and C function tables. The A table is copied to its fixed place at
   RAM 0x200; the B and C tables live in kernel RAM (B(57h) / B(56h) return
   their addresses). Slots without an implementation log their number and
   return 0. */
#include "internal.h"

/* Functions of the other files that only the tables name. */
char *k_strcat(char *d, const char *s);
char *k_strncat(char *d, const char *s, u32 n);
char *k_index(const char *s, int c);
char *k_rindex(const char *s, int c);
char *k_strpbrk(const char *s, const char *set);
u32 k_strspn(const char *s, const char *set);
u32 k_strcspn(const char *s, const char *set);
char *k_strtok(char *s, const char *delims);
char *k_strstr(const char *s, const char *sub);
int k_tolower(int c);
void *k_memmove(void *d, const void *s, u32 n);
void *k_memchr(const void *p, int c, u32 n);
void *k_bcopy(const void *s, void *d, u32 n);
void *k_bzero(void *d, u32 n);
int k_abs(int v);
u32 k_strtoul(const char *s, char **end, int base);
s32 k_atoi(const char *s);
char *k_atob(const char *s, s32 *num);
int k_rand(void);
void k_srand(u32 seed);
void k_qsort(void);
void k_lsearch(void);
void k_bsearch(void);
char *k_gets(char *dst);
s32 k_getc(s32 fd);
s32 k_putc(int c, s32 fd);
s32 k_ioctl(s32 fd, u32 cmd, u32 arg);
s32 k_isatty(s32 fd);
u32 k_erase(const char *name);
u32 k_undelete(const char *name);
u32 k_format_card(const char *name);
u32 k_cd(const char *name);
DirEntry *k_firstfile(const char *pattern, DirEntry *d);
DirEntry *k_nextfile(DirEntry *d);
u32 k_rename(const char *old_name, const char *new_name);
u32 k_get_errno(void);
s32 k_get_error(s32 fd);
void k_set_mem(u32 mb);
u32 k_get_system_info(u32 index);
void k_set_conf(u32 events, u32 tcbs, u32 stack);
void k_install_exception_handlers(void);
void k_cd_remove(void);
void k_bu_init(void);
u32 k_gpu_cw(u32 word);
u32 k_card_write(u32 port, u32 sector, u8 *src);
u32 k_card_read(u32 port, u32 sector, u8 *dst);
u32 k_card_info(u32 port);
u32 k_card_load(u32 port);
u32 k_card_status(u32 slot);
u32 k_card_chan(void);
u32 k_gpu_sync(void);
u32 k_gpu_status(void);
void k_gpu_gp1(u32 word);
u32 k_gpu_cwp(const u32 *src, u32 count);
void k_gpu_linked_list(u32 src);
u32 k_gpu_abort_dma(void);

u32 k_b_table[K_B_COUNT];
u32 k_c_table[K_C_COUNT];

#define F(fn) ((u32)(fn))

static void k_exit(int code) {
    k_printf("kernel: exit(%d)\n", code);
    for (;;) {}
}

static u32 ret_zero(void) { return 0; }
static u32 get_b_table(void) { return (u32)k_b_table; }
static u32 get_c_table(void) { return (u32)k_c_table; }
static s32 get_free_evcb(void) { return k_free_evcb_slot(); }
static s32 get_free_tcb(void) { return k_free_tcb_slot(); }
static void init_rcnt(u32 prio) { k_enqueue_timer_vblank(prio); }
static u32 cd_init(void) { return (u32)k_cd_init(); }
static void init_card(u32 pad_enable) {
    k_pads_enabled = pad_enable != 0;
    k_bu_init();
}
static u32 sys_err(u32 type, u32 code) { k_system_error(type, code); }
static void boot_again(void) { k_boot_disc(); }
static void unresolved(void) { k_system_error('U', 0); }

static const struct {
    u8 n;
    u32 fn;
} a_entries[] = {
    {0x00, F(k_open)}, {0x01, F(k_lseek)}, {0x02, F(k_read)}, {0x03, F(k_write)},
    {0x04, F(k_close)}, {0x05, F(k_ioctl)}, {0x06, F(k_exit)}, {0x07, F(k_isatty)},
    {0x08, F(k_getc)}, {0x09, F(k_putc)}, {0x0A, F(k_todigit)}, {0x0C, F(k_strtoul)},
    {0x0D, F(k_strtol)}, {0x0E, F(k_abs)}, {0x0F, F(k_abs)}, {0x10, F(k_atoi)},
    {0x11, F(k_atoi)}, {0x12, F(k_atob)}, {0x13, F(k_setjmp)}, {0x14, F(k_longjmp)},
    {0x15, F(k_strcat)}, {0x16, F(k_strncat)}, {0x17, F(k_strcmp)}, {0x18, F(k_strncmp)},
    {0x19, F(k_strcpy)}, {0x1A, F(k_strncpy)}, {0x1B, F(k_strlen)}, {0x1C, F(k_index)},
    {0x1D, F(k_rindex)}, {0x1E, F(k_index)}, {0x1F, F(k_rindex)}, {0x20, F(k_strpbrk)},
    {0x21, F(k_strspn)}, {0x22, F(k_strcspn)}, {0x23, F(k_strtok)}, {0x24, F(k_strstr)},
    {0x25, F(k_toupper)}, {0x26, F(k_tolower)}, {0x27, F(k_bcopy)}, {0x28, F(k_bzero)},
    {0x29, F(k_memcmp)}, {0x2A, F(k_memcpy)}, {0x2B, F(k_memset)}, {0x2C, F(k_memmove)},
    {0x2D, F(k_memcmp)}, {0x2E, F(k_memchr)}, {0x2F, F(k_rand)}, {0x30, F(k_srand)},
    {0x31, F(k_qsort)}, {0x33, F(k_malloc)}, {0x34, F(k_free)}, {0x35, F(k_lsearch)},
    {0x36, F(k_bsearch)}, {0x37, F(k_calloc)}, {0x38, F(k_realloc)}, {0x39, F(k_init_heap)},
    {0x3A, F(k_exit)}, {0x3B, F(k_getchar)}, {0x3C, F(k_putchar)}, {0x3D, F(k_gets)},
    {0x3E, F(k_puts)}, {0x3F, F(k_printf)}, {0x40, F(unresolved)}, {0x41, F(k_load_test)},
    {0x42, F(k_load)}, {0x43, F(k_exec)}, {0x44, F(k_flush_cache)},
    {0x45, F(k_install_vectors)}, {0x48, F(k_gpu_gp1)}, {0x49, F(k_gpu_cw)},
    {0x4A, F(k_gpu_cwp)}, {0x4B, F(k_gpu_linked_list)}, {0x4C, F(k_gpu_abort_dma)},
    {0x4D, F(k_gpu_status)}, {0x4E, F(k_gpu_sync)}, {0x51, F(k_load_exec)},
    {0x54, F(cd_init)}, {0x55, F(k_bu_init)}, {0x56, F(k_cd_remove)}, {0x70, F(k_bu_init)},
    {0x71, F(cd_init)}, {0x72, F(k_cd_remove)}, {0x9C, F(k_set_conf)}, {0x9D, F(k_get_conf)},
    {0x9F, F(k_set_mem)}, {0xA0, F(boot_again)}, {0xA1, F(sys_err)}, {0xA4, F(k_cd_get_lbn)},
    {0xA5, F(k_cd_read_sector)}, {0xA6, F(k_cd_get_status)}, {0xAB, F(k_card_info)},
    {0xAC, F(k_card_load)}, {0xAD, F(ret_zero)}, {0xAF, F(ret_zero)}, {0xB4, F(k_get_system_info)},
};

/* Slots the console's kernel documents as "return 0". */
static const u8 a_zero[] = {0x57, 0x58, 0x59, 0x5A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x79,
                            0x7A, 0x7B, 0x7D, 0x7F, 0x80, 0xB0, 0xB1, 0xB3};

static const struct {
    u8 n;
    u32 fn;
} b_entries[] = {
    {0x00, F(k_sys_malloc)}, {0x01, F(k_sys_free)}, {0x02, F(k_init_timer)},
    {0x03, F(k_get_timer)}, {0x04, F(k_enable_timer_irq)}, {0x05, F(k_disable_timer_irq)},
    {0x06, F(k_restart_timer)}, {0x07, F(k_deliver_event)}, {0x08, F(k_open_event)},
    {0x09, F(k_close_event)}, {0x0A, F(k_wait_event)}, {0x0B, F(k_test_event)},
    {0x0C, F(k_enable_event)}, {0x0D, F(k_disable_event)}, {0x0E, F(k_open_thread)},
    {0x0F, F(k_close_thread)}, {0x10, F(k_change_thread)}, {0x12, F(k_init_pad)},
    {0x13, F(k_start_pad)}, {0x14, F(k_stop_pad)}, {0x17, F(k_return_from_exception)},
    {0x18, F(k_reset_entry_int)}, {0x19, F(k_hook_entry_int)}, {0x20, F(k_undeliver_event)},
    {0x32, F(k_open)}, {0x33, F(k_lseek)}, {0x34, F(k_read)}, {0x35, F(k_write)},
    {0x36, F(k_close)}, {0x37, F(k_ioctl)}, {0x38, F(k_exit)}, {0x39, F(k_isatty)},
    {0x3A, F(k_getc)}, {0x3B, F(k_putc)}, {0x3C, F(k_getchar)}, {0x3D, F(k_putchar)},
    {0x3E, F(k_gets)}, {0x3F, F(k_puts)}, {0x40, F(k_cd)}, {0x41, F(k_format_card)},
    {0x42, F(k_firstfile)}, {0x43, F(k_nextfile)}, {0x44, F(k_rename)}, {0x45, F(k_erase)},
    {0x46, F(k_undelete)}, {0x4A, F(init_card)}, {0x4B, F(k_start_pad)},
    {0x4C, F(k_stop_pad)}, {0x4E, F(k_card_write)}, {0x4F, F(k_card_read)},
    {0x50, F(ret_zero)}, {0x54, F(k_get_errno)}, {0x55, F(k_get_error)},
    {0x56, F(get_c_table)}, {0x57, F(get_b_table)}, {0x58, F(k_card_chan)},
    {0x5B, F(k_pad_block)}, {0x5C, F(k_card_status)}, {0x5D, F(k_card_status)},
};

static const struct {
    u8 n;
    u32 fn;
} c_entries[] = {
    {0x00, F(init_rcnt)}, {0x01, F(k_enqueue_syscall_handler)}, {0x02, F(k_sys_enq_int_rp)},
    {0x03, F(k_sys_deq_int_rp)}, {0x04, F(get_free_evcb)}, {0x05, F(get_free_tcb)},
    {0x06, F(k_exception_handler)}, {0x07, F(k_install_exception_handlers)},
    {0x08, F(k_sys_init_memory)}, {0x0A, F(k_change_clear_rcnt)}, {0x0C, F(k_init_def_int)},
    {0x0D, F(k_set_irq_auto_ack)}, {0x0E, F(ret_zero)}, {0x0F, F(ret_zero)},
    {0x10, F(ret_zero)}, {0x11, F(ret_zero)}, {0x12, F(k_install_devices)}, {0x14, F(ret_zero)},
};

void k_install_tables(void) {
    volatile u32 *a = (volatile u32 *)(0x80000000u | K_A_TABLE);
    for (u32 i = 0; i < K_A_COUNT; ++i) a[i] = F(k_unimpl_a);
    for (u32 i = 0; i < sizeof a_zero; ++i) a[a_zero[i]] = F(ret_zero);
    for (u32 i = 0; i < sizeof a_entries / sizeof a_entries[0]; ++i)
        a[a_entries[i].n] = a_entries[i].fn;
    for (u32 i = 0; i < K_B_COUNT; ++i) k_b_table[i] = F(k_unimpl_b);
    for (u32 i = 0; i < sizeof b_entries / sizeof b_entries[0]; ++i)
        k_b_table[b_entries[i].n] = b_entries[i].fn;
    for (u32 i = 0; i < K_C_COUNT; ++i) k_c_table[i] = F(k_unimpl_c);
    for (u32 i = 0; i < sizeof c_entries / sizeof c_entries[0]; ++i)
        k_c_table[c_entries[i].n] = c_entries[i].fn;
}
